/*
 * Turns Cookie header text into name and value pairs. Pairs are appended, so one vector can gather
 * several header fields, and a repeated name stays as separate entries in order.
 */
#include "httpkit/cookie.hpp"

#include "httpkit/form.hpp"
#include "httpkit/http.hpp"

namespace tavirex::httpkit {

bool valid_cookie_value(std::string_view value) {
    for (unsigned char c : value)
        if (c < 0x20 || c >= 0x7f || c == '"' || c == ';' || c == '\\') return false;
    return true;
}

void parse_cookie_header(std::string_view line, std::vector<Cookie>& out) {
    line = trim_space(line);
    while (!line.empty()) {
        auto semi = line.find(';');
        std::string_view piece = trim_space(line.substr(0, semi));
        line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
        if (piece.empty()) continue;
        auto eq = piece.find('=');
        std::string_view name = trim_space(piece.substr(0, eq));
        std::string_view val = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
        if (!is_token(name)) continue;
        // A lone quote is too short to unwrap and is then refused by the value check; "" unwraps
        // to an empty value, which passes.
        if (val.size() > 1 && val.front() == '"' && val.back() == '"') val = val.substr(1, val.size() - 2);
        if (!valid_cookie_value(val)) continue;
        out.push_back(Cookie{std::string(name), std::string(val)});
    }
}

}  // namespace tavirex::httpkit
