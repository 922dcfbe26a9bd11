// Media types and form bodies. The first line of the input is a Content-Type value, the rest a
// form body. A parsed media type is canonical; a form survives encoding and parsing again.
#include <cstdint>
#include <string>

#include "check.hpp"
#include "httpkit/form.hpp"
#include "httpkit/http.hpp"

using namespace tavirex::httpkit;

// Cuts the input at its first line feed and runs three independent checks: the media type parser
// on the first part, the form parser and encoder on the rest, and trim_space on the whole. A
// refused media type skips only its own checks.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    auto nl = in.find('\n');
    std::string_view content_type = in.substr(0, nl);
    // npos + 1 wraps to 0, so without this test an input with no line feed would also serve whole
    // as the form body.
    std::string_view body = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);

    MediaType mt;
    if (parse_media_type(content_type, mt)) {
        for (char c : mt.type)
            if (c >= 'A' && c <= 'Z') fuzzcheck::fail("media type not lower case", content_type);
        auto slash = mt.type.find('/');
        // With no slash, substr(0, npos) is the whole type, tested as one token. "a/b/c" splits
        // into "a" and "b/c", whose slash no token may hold.
        if (!is_token(mt.type.substr(0, slash)) ||
            (slash != std::string::npos && !is_token(mt.type.substr(slash + 1))))
            fuzzcheck::fail("media type is not a token", content_type);
        if (media_type_of(content_type) != mt.type) fuzzcheck::fail("media_type_of disagrees", content_type);
        for (const auto& [k, v] : mt.params)
            if (!is_token(k)) fuzzcheck::fail("parameter name is not a token", content_type);
    }

    Query form = parse_form(body);
    Query again = parse_form(encode_query(form));
    for (const auto& [k, vs] : form) {
        if (k.empty()) continue;
        auto it = again.find(k);
        if (it == again.end() || it->second != vs) fuzzcheck::fail("form does not survive encoding", body);
    }
    std::string_view t = trim_space(in);
    if (!t.empty() && (t.front() == ' ' || t.back() == ' ' || t.front() == '\t' || t.back() == '\t'))
        fuzzcheck::fail("trim left white space", in);
    return 0;
}
