// Form bodies and media types: application/x-www-form-urlencoded text and the parameters of a
// Content-Type or Content-Disposition value.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "httpkit/query.hpp"

namespace tavirex::httpkit {

// A media type with its parameters: the type in lower case, parameter names in lower case,
// values unquoted.
struct MediaType {
    std::string type;
    std::map<std::string, std::string, std::less<>> params;

    std::string_view param(std::string_view name) const {
        auto it = params.find(name);
        return it == params.end() ? std::string_view() : std::string_view(it->second);
    }
};

// Parses "type/subtype; name=value; name=\"quoted\"". False when the type is not a token (or
// token/token) or a parameter is malformed; `out` is then unspecified.
bool parse_media_type(std::string_view value, MediaType& out);

// The lower-case media type of a Content-Type value without its parameters, or "".
std::string media_type_of(std::string_view content_type);

// A URL-encoded form body: the rules of query text ('&' separated, '+' a space, a pair holding
// ';' or a malformed escape is skipped).
inline Query parse_form(std::string_view body) { return parse_query(body); }

// Surrounding ASCII white space removed.
std::string_view trim_space(std::string_view s);

}  // namespace tavirex::httpkit
