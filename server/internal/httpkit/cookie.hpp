// Cookie header parsing.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavirex::httpkit {

struct Cookie {
    std::string name;
    std::string value;
};

// The cookies of one Cookie header value, in order. Pieces are split at ';' and trimmed; the name
// is the trimmed text before the first '=' and must be a token; the value (one pair of enclosing
// double quotes removed) may hold only printable ASCII other than '"', ';' and '\'. Pieces that
// break a rule are skipped.
void parse_cookie_header(std::string_view value, std::vector<Cookie>& out);

// Whether a cookie value (quotes already removed) holds only permitted bytes.
bool valid_cookie_value(std::string_view value);

}  // namespace tavirex::httpkit
