/*
 * Splits header values such as type;name=value into a lower-cased type and its parameters, or
 * takes the type alone without validating it. Trimming returns a view into the caller's text, so
 * that text must outlive the view. When the full parse returns false, its output may hold a
 * partial result.
 */
#include "httpkit/form.hpp"

#include "httpkit/http.hpp"

namespace tavirex::httpkit {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c + 32);
    return out;
}

std::size_t token_len(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && is_token(s.substr(i, 1))) ++i;
    return i;
}

}  // namespace

std::string_view trim_space(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

bool parse_media_type(std::string_view value, MediaType& out) {
    out.type.clear();
    out.params.clear();
    auto semi = value.find(';');
    std::string_view type = trim_space(value.substr(0, semi));
    auto slash = type.find('/');
    if (!is_token(type.substr(0, slash))) return false;
    // The slash is optional, so a bare word such as form-data passes as a type.
    if (slash != std::string_view::npos && !is_token(type.substr(slash + 1))) return false;
    out.type = lower_ascii(type);
    if (semi == std::string_view::npos) return true;

    // The semicolon stays in front so that each round of the loop can demand one before the next
    // parameter.
    std::string_view rest = value.substr(semi);
    for (;;) {
        rest = trim_space(rest);
        if (rest.empty()) return true;
        if (rest.front() != ';') return false;
        rest = trim_space(rest.substr(1));
        if (rest.empty()) return true;  // a trailing ';'
        std::size_t n = token_len(rest);
        if (n == 0 || n >= rest.size() || rest[n] != '=') return false;
        std::string name = lower_ascii(rest.substr(0, n));
        rest.remove_prefix(n + 1);
        std::string val;
        if (!rest.empty() && rest.front() == '"') {
            std::size_t i = 1;
            bool closed = false;
            for (; i < rest.size(); ++i) {
                char c = rest[i];
                // A backslash takes the next byte as it is, so a\"b inside quotes yields a"b and
                // the escaped quote does not close the value.
                if (c == '\\' && i + 1 < rest.size()) {
                    val.push_back(rest[++i]);
                } else if (c == '"') {
                    closed = true;
                    ++i;
                    break;
                } else {
                    val.push_back(c);
                }
            }
            if (!closed) return false;
            rest.remove_prefix(i);
        } else {
            std::size_t m = token_len(rest);
            // An unquoted value needs at least one token byte: a= fails, while a="" gives an empty
            // value.
            if (m == 0) return false;
            val = std::string(rest.substr(0, m));
            rest.remove_prefix(m);
        }
        // A repeated parameter makes the value ambiguous.
        if (!out.params.emplace(std::move(name), std::move(val)).second) return false;
    }
}

std::string media_type_of(std::string_view content_type) {
    // Without a semicolon the whole value is taken, and an empty one gives an empty string.
    auto semi = content_type.find(';');
    return lower_ascii(trim_space(content_type.substr(0, semi)));
}

}  // namespace tavirex::httpkit
