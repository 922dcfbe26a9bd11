// Query text: parsing never fails, encoding is canonical: encoding what was parsed and parsing it
// again gives the same pairs.
#include <cstdint>
#include <string>

#include "check.hpp"
#include "httpkit/query.hpp"

using namespace tavirex::httpkit;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    Query q = parse_query(in);
    std::string enc = encode_query(q);
    for (char c : enc) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '_' || c == '.' || c == '~' || c == '%' || c == '+' || c == '=' || c == '&';
        if (!plain) fuzzcheck::fail("encoded query holds a raw byte", enc);
    }
    Query again = parse_query(enc);
    // Empty keys with no '=' may vanish; every non-empty key must survive with its values.
    for (auto& [k, vs] : q) {
        if (k.empty()) continue;
        auto it = again.find(k);
        if (it == again.end() || it->second != vs) fuzzcheck::fail("query does not survive encoding", in);
    }
    std::string back;
    if (query_unescape(query_escape(in), back) && back != in) fuzzcheck::fail("escape does not round-trip", in);
    return 0;
}
