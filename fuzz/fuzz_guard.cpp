// The target guard's URL checks. Whatever the text, the checks answer with one of their messages;
// an accepted URL is plain printable ASCII, names an http(s) or ws(s) host, and is accepted again
// with the same host when checked a second time (so every redirect hop sees what the first did).
#include <cstdint>
#include <string>

#include "check.hpp"
#include "proxy/guard.hpp"

using namespace tavirex::proxy;

namespace {

void require_printable(std::string_view s, std::string_view in) {
    for (unsigned char c : s)
        if (c <= 0x20 || c >= 0x7f) fuzzcheck::fail("accepted URL holds a raw byte", in);
}

bool known_error(const std::string& e) {
    return e.starts_with("invalid url: ") || e == "only http/https schemes are allowed" ||
           e == "url host is required" || e == "blocked metadata host" || e == "blocked metadata address";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);

    URLCheck http = ValidateURL(in);
    if (!http) {
        if (!known_error(http.error)) fuzzcheck::fail("unknown refusal", http.error);
    } else {
        const auto& u = *http.url;
        if (u.scheme() != "http" && u.scheme() != "https") fuzzcheck::fail("accepted a foreign scheme", in);
        if (u.host().empty()) fuzzcheck::fail("accepted an empty host", in);
        require_printable(u.buffer(), in);
        URLCheck again = ValidateURL(u.buffer());
        if (!again || again.url->host() != u.host()) fuzzcheck::fail("accepted URL is refused or changes host", in);
    }

    WSURLCheck ws = ValidateWSURL(in);
    if (ws) {
        const auto& u = *ws.url;
        if (u.scheme() != "ws" && u.scheme() != "wss") fuzzcheck::fail("tunnel URL with a foreign scheme", in);
        if (u.host().empty()) fuzzcheck::fail("tunnel URL with an empty host", in);
        require_printable(u.buffer(), in);
        WSURLCheck again = ValidateWSURL(u.buffer());
        // The URL library may respell an odd path when the scheme is replaced; the host must hold.
        if (!again || again.url->host() != u.host()) fuzzcheck::fail("tunnel URL is refused or changes host", in);
    } else if (ws.error().empty()) {
        fuzzcheck::fail("tunnel refusal without a message", in);
    }

    std::string m = normalizeMethod(in);
    static constexpr std::string_view allowed[] = {"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD", "OPTIONS"};
    bool ok = false;
    for (auto a : allowed) ok = ok || m == a;
    if (!ok) fuzzcheck::fail("method outside the list", m);
    return 0;
}
