// Invariants the fuzz targets share.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <boost/json/parse.hpp>

namespace fuzzcheck {

[[noreturn]] inline void fail(const char* what, std::string_view text) {
    std::fprintf(stderr, "invariant broken: %s\n%.*s\n", what, static_cast<int>(text.size()), text.data());
    std::abort();
}

// True when every byte sequence of `s` is well-formed UTF-8 (no surrogates, no overlongs).
inline bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        std::size_t n;
        unsigned cp;
        if (c < 0x80) { ++i; continue; }
        if (c >= 0xC2 && c <= 0xDF) { n = 1; cp = c & 0x1F; }
        else if (c >= 0xE0 && c <= 0xEF) { n = 2; cp = c & 0x0F; }
        else if (c >= 0xF0 && c <= 0xF4) { n = 3; cp = c & 0x07; }
        else return false;
        if (i + n >= s.size()) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            unsigned char d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n + 1;
    }
    return true;
}

// The text is one JSON value, valid UTF-8 throughout.
inline void require_json(std::string_view text) {
    if (!valid_utf8(text)) fail("output is not valid UTF-8", text);
    boost::system::error_code ec;
    // Boost.JSON stops at 32 levels by default; templates may nest 64, and nesting is not what
    // this checks.
    boost::json::parse_options deep;
    deep.max_depth = 1024;
    boost::json::parse(text, ec, {}, deep);
    if (ec) fail("output is not JSON", text);
}

}  // namespace fuzzcheck
