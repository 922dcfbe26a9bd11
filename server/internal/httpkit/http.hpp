// HTTP messages as the handlers see them: a parsed request, a response under construction and
// the header list both share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavirex::httpkit {

// The canonical form of a header name: the first letter and each letter after '-' upper case, the
// rest lower case. A name holding a character that is not a token character is returned unchanged.
std::string canonical_header_key(std::string_view name);
bool iequals(std::string_view a, std::string_view b);
bool is_token(std::string_view s);

// Decodes %XX escapes. Returns false on a malformed escape. '+' is kept as it is.
bool percent_decode(std::string_view in, std::string& out);

std::string_view status_text(int status);

struct Header {
    std::string name;
    std::string value;
};

// An ordered multi-map of header fields with case-insensitive look-up.
class Headers {
public:
    void add(std::string name, std::string value);
    // Replaces every field of that name with one.
    void set(std::string_view name, std::string value);
    void remove(std::string_view name);
    // The first value, or "" when there is none.
    std::string_view get(std::string_view name) const;
    const Header* find(std::string_view name) const;
    bool has(std::string_view name) const { return find(name) != nullptr; }
    std::vector<std::string_view> values(std::string_view name) const;

    auto begin() const { return items_.begin(); }
    auto end() const { return items_.end(); }
    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    void clear() { items_.clear(); }
    void reserve(std::size_t n) { items_.reserve(n); }

private:
    std::vector<Header> items_;
};

struct Request {
    std::string method;
    std::string target;     // as received: path and query
    std::string path;       // percent-decoded path of the target
    std::string raw_path;   // path of the target before decoding
    std::string raw_query;  // text after '?', without it
    unsigned version = 11;  // 10 or 11
    Headers headers;        // names in canonical form
    std::string body;
    // The body was longer than the server-wide cap; `body` is empty and the connection closes
    // after the answer.
    bool body_too_large = false;
};

struct Response {
    int status = 200;
    Headers headers;
    std::string body;
};

}  // namespace tavirex::httpkit
