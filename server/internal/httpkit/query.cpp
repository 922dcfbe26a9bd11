/*
 * Turns raw query text into a map of keys to value lists and back again. Parsing cuts out one pair
 * at a time and decodes its two halves separately, so an escaped '&' or '=' stays data; encoding
 * escapes both halves before joining them. No state is kept between calls.
 */
#include "httpkit/query.hpp"

namespace tavirex::httpkit {
namespace {

int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool unreserved(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '~';
}

}  // namespace

// Clears `out` before reading, so `in` must not view it; on failure `out` keeps the part decoded
// so far.
bool query_unescape(std::string_view in, std::string& out) {
    out.clear();
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%') {
            // Both digits must be present: "%4" fails here, while "%2F" gives 2 * 16 + 15 = 47, a
            // '/'.
            if (i + 2 >= in.size()) return false;
            int h = hexval(in[i + 1]), l = hexval(in[i + 2]);
            if (h < 0 || l < 0) return false;
            out.push_back(char(h * 16 + l));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return true;
}

Query parse_query(std::string_view raw) {
    Query q;
    std::string k, v;
    while (!raw.empty()) {
        auto amp = raw.find('&');
        std::string_view pair = raw.substr(0, amp);
        raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
        if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
        auto eq = pair.find('=');
        std::string_view ks = pair.substr(0, eq);
        // Only the first '=' splits, so "a=b=c" gives "b=c", and a bare "a" gets an empty value.
        std::string_view vs = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
        if (!query_unescape(ks, k) || !query_unescape(vs, v)) continue;
        q[k].push_back(v);
    }
    return q;
}

// The view points into `q` and lasts only as long as that stored value is left unchanged.
std::string_view query_value(const Query& q, std::string_view key) {
    auto it = q.find(key);
    if (it == q.end() || it->second.empty()) return {};
    return it->second.front();
}

std::string query_escape(std::string_view s) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    // Unsigned, so that bytes from 0x80 up give a table index of 8 to 15 rather than a negative
    // one.
    for (unsigned char c : s) {
        if (unreserved(c)) out.push_back(char(c));
        else if (c == ' ') out.push_back('+');
        else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

std::string encode_query(const Query& q) {
    std::string out;
    for (const auto& [k, vs] : q) {
        std::string ek = query_escape(k);
        for (const auto& v : vs) {
            // Even an empty key with an empty value has written '=', so only the first pair goes
            // without '&'.
            if (!out.empty()) out.push_back('&');
            out += ek;
            out.push_back('=');
            out += query_escape(v);
        }
    }
    return out;
}

}  // namespace tavirex::httpkit
