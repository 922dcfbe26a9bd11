// Cookie header parsing and its validity rules.
#include <gtest/gtest.h>

#include "httpkit/cookie.hpp"

using namespace tavirex::httpkit;

// Pins down what is trimmed, unquoted or dropped. A piece that breaks a rule disappears alone,
// without harming its neighbours, and repeated names are all kept.
TEST(CookieHeader, KeepsValidPiecesInOrder) {
    struct Case {
        std::string header;
        std::vector<std::pair<std::string, std::string>> want;
    };
    // In "  a = 1 " the name loses its spaces but the value keeps the one after the equals sign,
    // giving " 1".
    for (const Case& c : std::vector<Case>{
             {"a=1; b=2", {{"a", "1"}, {"b", "2"}}},
             {"  a = 1 ;;; b=2;", {{"a", " 1"}, {"b", "2"}}},
             {"q=\"quoted\"; e=\"\"; lone=\"", {{"q", "quoted"}, {"e", ""}}},
             {"flag; n=", {{"flag", ""}, {"n", ""}}},
             {"sp=a b; eq=a=b", {{"sp", "a b"}, {"eq", "a=b"}}},
             {"bad name=1; (x)=2; =3; ok=4", {{"ok", "4"}}},
             {"bs=a\\b; dq=a\"b; hi=\xc3\xa9; ctl=a\x01; ok=1", {{"ok", "1"}}},
             {"x=1; x=2", {{"x", "1"}, {"x", "2"}}},
             {"", {}},
         }) {
        std::vector<Cookie> got;
        parse_cookie_header(c.header, got);
        std::vector<std::pair<std::string, std::string>> pairs;
        // Flattens each cookie to name and value, so the comparison ignores anything else it
        // carries.
        for (auto& k : got) pairs.emplace_back(k.name, k.value);
        EXPECT_EQ(pairs, c.want) << c.header;
    }
}
