// Form-style query text: parsing and encoding.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tavirex::httpkit {

// Keys in ascending byte order, values in the order they appeared.
using Query = std::map<std::string, std::vector<std::string>, std::less<>>;

// Splits on '&'; a pair holding ';' or a malformed percent escape is dropped; '+' is a space.
Query parse_query(std::string_view raw);
// The first value of `key`, or "".
std::string_view query_value(const Query& q, std::string_view key);

// Decodes one query component; false on a malformed escape.
bool query_unescape(std::string_view in, std::string& out);
// Escapes everything but A-Z a-z 0-9 - _ . ~, and writes a space as '+'.
std::string query_escape(std::string_view s);
// Keys sorted by bytes, each value in order: k=v&k=w&x=y.
std::string encode_query(const Query& q);

}  // namespace tavirex::httpkit
