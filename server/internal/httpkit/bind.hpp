// Binding a JSON request body to a handler's fields, with the validation rules `required`,
// `email`, `min` and `max`.
//
//   std::string email, password;
//   httpkit::Binder b(ctx.req().body);
//   b.field("email", email, {.required = true, .email = true})
//     .field("password", password, {.required = true, .min = 6});
//   if (!b.ok()) ...  // one failure: empty body, bad JSON, wrong type or a broken rule
//
// Only the first JSON value of the body is read. Member names match case-insensitively, unknown
// members are ignored, a missing member or `null` leaves the field as it was.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

namespace tavirex::httpkit {

struct Rules {
    bool required = false;  // text not empty, number not zero, list present and not null
    bool email = false;
    std::optional<std::int64_t> min;  // characters of a text, value of a number, length of a list
    std::optional<std::int64_t> max;
};

// Parses the first JSON value of `body`; false when there is none or it is malformed.
bool parse_first_json(std::string_view body, boost::json::value& out);

bool valid_email(std::string_view s);

class Binder {
public:
    explicit Binder(std::string_view body);
    explicit Binder(const char* body) : Binder(std::string_view(body)) {}
    explicit Binder(const std::string& body) : Binder(std::string_view(body)) {}
    // Binds the members of an already parsed value (an object, or null for nothing).
    explicit Binder(const boost::json::value& v);

    Binder& field(std::string_view name, std::string& out, Rules r = {});
    Binder& field(std::string_view name, std::int64_t& out, Rules r = {});
    Binder& field(std::string_view name, int& out, Rules r = {});
    Binder& field(std::string_view name, double& out, Rules r = {});
    Binder& field(std::string_view name, bool& out, Rules r = {});
    Binder& field(std::string_view name, std::vector<std::string>& out, Rules r = {});
    Binder& field(std::string_view name, std::map<std::string, std::string>& out, Rules r = {});
    // Any JSON value, left as parsed; `present` says whether the member was there and not null.
    Binder& field(std::string_view name, boost::json::value& out, Rules r = {});

    // Marks the binding failed, for checks a caller makes itself.
    void fail() { ok_ = false; }
    bool ok() const { return ok_; }

private:
    const boost::json::value* member(std::string_view name) const;
    boost::json::value owned_;
    const boost::json::value* root_ = nullptr;
    bool ok_ = true;
};

}  // namespace tavirex::httpkit
