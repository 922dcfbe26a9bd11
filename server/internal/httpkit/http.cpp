/*
 * Checks and rewrites header names, decodes percent escapes, names status codes and keeps the
 * ordered header list. Case folding covers ASCII letters alone and ignores the locale, so other
 * bytes pass through unchanged. Look-ups in Headers compare names with iequals over items_, and
 * the views and pointers they return refer to items_, so they last only until the list is changed.
 */
#include "httpkit/http.hpp"

namespace tavirex::httpkit {
namespace {

// The characters an HTTP token may hold; separators such as ':' and space, control bytes and bytes
// from 0x80 up are refused.
constexpr bool token_table(unsigned char c) {
    if (c >= 'a' && c <= 'z') return true;
    if (c >= 'A' && c <= 'Z') return true;
    if (c >= '0' && c <= '9') return true;
    switch (c) {
        case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
        case '-': case '.': case '^': case '_': case '`': case '|': case '~':
            return true;
        default:
            return false;
    }
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; }
char upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 32) : c; }

int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

bool is_token(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s)
        if (!token_table(c)) return false;
    return true;
}

// The whole name is checked before a letter changes, so a bad character cannot leave it half
// converted. After that each '-' raises the next letter: "x-request-ID" becomes "X-Request-Id".
std::string canonical_header_key(std::string_view name) {
    std::string out(name);
    for (unsigned char c : name)
        if (!token_table(c)) return out;
    bool up = true;
    for (char& c : out) {
        c = up ? upper(c) : lower(c);
        up = c == '-';
    }
    return out;
}

bool iequals(std::string_view a, std::string_view b) {
    // Settling the lengths first keeps b[i] in range below.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// `out` is cleared first, so `in` must not view it; after a false return it holds the part decoded
// so far. "%41" gives 4 * 16 + 1 = 65, which is 'A'.
bool percent_decode(std::string_view in, std::string& out) {
    out.clear();
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c != '%') {
            out.push_back(c);
            continue;
        }
        // Both digits must be there: for "%4", i + 2 equals the size and the escape is refused
        // before in[2] is read.
        if (i + 2 >= in.size()) return false;
        int h = hexval(in[i + 1]), l = hexval(in[i + 2]);
        if (h < 0 || l < 0) return false;
        out.push_back(char(h * 16 + l));
        i += 2;
    }
    return true;
}

std::string_view status_text(int s) {
    switch (s) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 204: return "No Content";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 413: return "Request Entity Too Large";
        case 416: return "Requested Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 422: return "Unprocessable Entity";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        // A code with no phrase here gives empty text rather than an error.
        default: return "";
    }
}

// Earlier fields of the same name stay, and the name is stored in the case it was given.
void Headers::add(std::string name, std::string value) {
    items_.push_back({std::move(name), std::move(value)});
}

// The new field goes to the end of the list, not to the place of the one it replaces. `name` is
// read again after the removal, so it must not point into this list.
void Headers::set(std::string_view name, std::string value) {
    remove(name);
    items_.push_back({std::string(name), std::move(value)});
}

void Headers::remove(std::string_view name) {
    std::erase_if(items_, [&](const Header& h) { return iequals(h.name, name); });
}

const Header* Headers::find(std::string_view name) const {
    for (const auto& h : items_)
        if (iequals(h.name, name)) return &h;
    return nullptr;
}

// A missing field and one with an empty value look the same here; find or has tells them apart.
std::string_view Headers::get(std::string_view name) const {
    const Header* h = find(name);
    return h ? std::string_view(h->value) : std::string_view();
}

std::vector<std::string_view> Headers::values(std::string_view name) const {
    std::vector<std::string_view> out;
    for (const auto& h : items_)
        if (iequals(h.name, name)) out.emplace_back(h.value);
    return out;
}

}  // namespace tavirex::httpkit
