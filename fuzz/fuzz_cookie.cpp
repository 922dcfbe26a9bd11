// Cookie headers: every cookie kept obeys the validity rules, and a header written from the kept
// cookies reads back as the same cookies.
#include <cstdint>
#include <string>
#include <vector>

#include "check.hpp"
#include "httpkit/cookie.hpp"
#include "httpkit/http.hpp"

using namespace tavirex::httpkit;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    std::vector<Cookie> cookies;
    parse_cookie_header(in, cookies);

    std::string header;
    std::vector<Cookie> expect;
    for (const auto& c : cookies) {
        if (!is_token(c.name)) fuzzcheck::fail("cookie name is not a token", in);
        if (!valid_cookie_value(c.value)) fuzzcheck::fail("cookie value holds a forbidden byte", in);
        // White space at the ends of a value is lost with the piece's, so such cookies are left out.
        if (!c.value.empty() && (c.value.front() == ' ' || c.value.back() == ' ')) continue;
        if (!header.empty()) header += "; ";
        header += c.name + "=" + c.value;
        expect.push_back(c);
    }
    std::vector<Cookie> again;
    parse_cookie_header(header, again);
    if (again.size() != expect.size()) fuzzcheck::fail("cookies do not read back", header);
    for (std::size_t i = 0; i < again.size(); ++i)
        if (again[i].name != expect[i].name || again[i].value != expect[i].value)
            fuzzcheck::fail("cookie changed on reading back", header);
    return 0;
}
