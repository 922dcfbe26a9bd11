// Media types and URL-encoded form bodies.
#include <gtest/gtest.h>

#include "httpkit/form.hpp"

using namespace tavirex::httpkit;

// Type and parameter names come out in lower case, but parameter values keep theirs, so "UTF-8"
// stays as written.
TEST(MediaType, ParsesTypeAndParameters) {
    MediaType mt;
    ASSERT_TRUE(parse_media_type(" Text/HTML ; Charset=\"UTF-8\" ; q=0.5;", mt));
    EXPECT_EQ(mt.type, "text/html");
    EXPECT_EQ(mt.param("charset"), "UTF-8");
    EXPECT_EQ(mt.param("q"), "0.5");
    EXPECT_EQ(mt.param("missing"), "");

    // The C++ literal stands for x="quo\"ted\\"; each backslash inside the quotes is removed and
    // the character after it kept.
    ASSERT_TRUE(parse_media_type("a/b; x=\"quo\\\"ted\\\\\"", mt));
    EXPECT_EQ(mt.param("x"), "quo\"ted\\");

    for (std::string bad : {"", "a b/c", "text/", "/html", "text/html; =v", "text/html; x", "text/html; x=\"open",
                            "text/html junk", "text/html; x=1 y=2"})
        EXPECT_FALSE(parse_media_type(bad, mt)) << bad;
}

// Gives the lower-cased type alone, and an empty string for empty input.
TEST(MediaType, TypeWithoutParameters) {
    EXPECT_EQ(media_type_of("Application/X-WWW-Form-Urlencoded; charset=utf-8"), "application/x-www-form-urlencoded");
    EXPECT_EQ(media_type_of("  text/plain  "), "text/plain");
    EXPECT_EQ(media_type_of(""), "");
}

// The cut-off escape and the pair with a semicolon vanish, the empty piece between two ampersands
// adds nothing, and a pair without a name is stored under the empty key.
TEST(Form, FollowsTheQueryRules) {
    Query f = parse_form("a=1&a=2&b=x+y&c=%41&bad=%4&semi=a;b&&novalue&=empty");
    Query want{{"a", {"1", "2"}}, {"b", {"x y"}}, {"c", {"A"}}, {"novalue", {""}}, {"", {"empty"}}};
    EXPECT_EQ(f, want);
}

TEST(Form, TrimSpace) {
    EXPECT_EQ(trim_space(" \t a b \r\n"), "a b");
    EXPECT_EQ(trim_space("   "), "");
}
