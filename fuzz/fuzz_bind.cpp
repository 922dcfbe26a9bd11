// Request binding: any body either binds or fails cleanly; what binds keeps its rules.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "check.hpp"
#include "httpkit/bind.hpp"
#include "httpkit/json.hpp"

using namespace tavirex::httpkit;

// Feeds the raw input to one Binder as a request body, with nine fields of different types, so
// that each conversion meets arbitrary text. A body that does not bind ends the run quietly. For
// one that binds, the rules are measured again outside the Binder, then most of the values go
// through JsonWriter and the result must parse.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);

    std::string name, email;
    std::int64_t count = 0;
    int small = 0;
    double ratio = 0;
    bool flag = false;
    std::vector<std::string> tags;
    std::map<std::string, std::string> headers;
    boost::json::value any;
    Binder b(body);
    b.field("name", name, {.required = true, .min = 1, .max = 8})
        .field("email", email, {.email = true})
        .field("count", count, {.min = 0, .max = 1000})
        .field("small", small)
        .field("ratio", ratio)
        .field("flag", flag)
        .field("tags", tags, {.max = 4})
        .field("headers", headers)
        .field("any", any);
    if (b.ok()) {
        // Counted with utf8_count, not size(): eight two-byte characters take 16 bytes and still
        // fit the limit of 8.
        std::size_t n = utf8_count(name);
        if (n < 1 || n > 8) fuzzcheck::fail("name length rule not kept", body);
        if (count < 0 || count > 1000) fuzzcheck::fail("count range rule not kept", body);
        if (tags.size() > 4) fuzzcheck::fail("tags length rule not kept", body);
        // The field is not required, so an empty address is exempt from the format check.
        if (!email.empty() && !valid_email(email)) fuzzcheck::fail("email rule not kept", body);
        // Whatever was bound writes back as valid JSON.
        JsonWriter w;
        w.begin_object().member("name", name).member("email", email).key("count").integer(count);
        w.key("ratio").number(ratio).key("any").value(any).key("tags").begin_array();
        for (auto& t : tags) w.string(t);
        w.end_array().key("headers").begin_object();
        for (auto& [k, v] : headers) w.member(k, v);
        w.end_object().end_object();
        fuzzcheck::require_json(w.str());
    }
    return 0;
}
