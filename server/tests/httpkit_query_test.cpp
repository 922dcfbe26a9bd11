// Form-style query text: parsing (bad pairs dropped, '+' as a space) and encoding (sorted keys,
// everything but the unreserved characters escaped).
#include <gtest/gtest.h>

#include "httpkit/http.hpp"
#include "httpkit/query.hpp"

using namespace tavirex::httpkit;

namespace {

// Only the first equals sign splits a pair, so "a=1=2" gives the value "1=2". A semicolon spoils
// everything up to the next ampersand: "a=1;b=2&c=3" leaves only c.
TEST(ParseQuery, Pairs) {
    struct {
        const char* raw;
        Query want;
    } cases[] = {
        {"", {}},
        {"a=1", {{"a", {"1"}}}},
        {"a=1&a=2&b=3", {{"a", {"1", "2"}}, {"b", {"3"}}}},
        {"b=2&a=1", {{"a", {"1"}}, {"b", {"2"}}}},
        {"a", {{"a", {""}}}},
        {"a=", {{"a", {""}}}},
        {"=v", {{"", {"v"}}}},
        {"a=1=2", {{"a", {"1=2"}}}},
        {"&&a=1&", {{"a", {"1"}}}},
        {"q=hello+world&x=%2B%20%26", {{"q", {"hello world"}}, {"x", {"+ &"}}}},
        {"k%20ey=v", {{"k ey", {"v"}}}},
        {"name=%E4%B8%AD", {{"name", {"\xe4\xb8\xad"}}}},
        // Pairs with a bad escape or a ';' are dropped; the rest stay.
        {"a=%zz&b=1", {{"b", {"1"}}}},
        {"a=%4&b=1", {{"b", {"1"}}}},
        {"a=%&b=1", {{"b", {"1"}}}},
        {"%zz=1&b=1", {{"b", {"1"}}}},
        {"a=1;b=2&c=3", {{"c", {"3"}}}},
        {"a;=1", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_query(c.raw), c.want) << c.raw;
}

// Repeated keys yield the first value. An empty value and a missing key both give an empty string,
// so this call cannot tell them apart.
TEST(ParseQuery, FirstValue) {
    auto q = parse_query("a=1&a=2&e=");
    EXPECT_EQ(query_value(q, "a"), "1");
    EXPECT_EQ(query_value(q, "e"), "");
    EXPECT_EQ(query_value(q, "missing"), "");
}

// Keys are sorted by byte, which puts "B" before "a", but the values of one key keep their order,
// as in "a=1&a=0". A space becomes a plus sign, so a real plus has to be written as %2B.
TEST(EncodeQuery, SortedAndEscaped) {
    struct {
        Query q;
        const char* want;
    } cases[] = {
        {{}, ""},
        {{{"b", {"2"}}, {"a", {"1", "0"}}}, "a=1&a=0&b=2"},
        {{{"B", {"x"}}, {"a", {"y"}}}, "B=x&a=y"},
        {{{"q", {"hello world"}}}, "q=hello+world"},
        {{{"k", {"AZaz09-_.~"}}}, "k=AZaz09-_.~"},
        {{{"k", {"!*'();:@&=+$,/?#[]"}}}, "k=%21%2A%27%28%29%3B%3A%40%26%3D%2B%24%2C%2F%3F%23%5B%5D"},
        {{{"\xe4\xb8\xad", {"\xff"}}}, "%E4%B8%AD=%FF"},
        {{{"e", {""}}}, "e="},
    };
    for (const auto& c : cases) EXPECT_EQ(encode_query(c.q), c.want) << c.want;
}

// Uses the characters that have a meaning in the format, plus an empty key. The text in between is
// "=&a+b=c%26d&a+b=e%3Df&x=%25&x=%2B".
TEST(EncodeQuery, RoundTrips) {
    Query q{{"a b", {"c&d", "e=f"}}, {"x", {"%", "+"}}, {"", {""}}};
    EXPECT_EQ(parse_query(encode_query(q)), q);
}

// The first letter and any letter after a hyphen become upper case and the rest lower case. An
// underscore starts no new word, hence "X_forwarded_for".
TEST(HeaderNames, CanonicalForm) {
    struct {
        const char* in;
        const char* want;
    } cases[] = {
        {"content-type", "Content-Type"},
        {"CONTENT-LENGTH", "Content-Length"},
        {"x-tavx-probe", "X-Tavx-Probe"},
        {"www-authenticate", "Www-Authenticate"},
        {"x_forwarded_for", "X_forwarded_for"},
        {"a--b", "A--B"},
        {"-x", "-X"},
        {"accept", "Accept"},
        {"", ""},
        // A name holding a non-token character is left exactly as it is.
        {"bad name", "bad name"},
        {"x-\xc3\xa9", "x-\xc3\xa9"},
        {"foo:bar", "foo:bar"},
    };
    for (const auto& c : cases) EXPECT_EQ(canonical_header_key(c.in), c.want) << c.in;
}

// Unlike in query text, a plus sign in a path stays a plus. An escaped slash is decoded too,
// whichever case its hex digit has.
TEST(PercentDecode, PathEscapes) {
    struct {
        const char* in;
        bool ok;
        const char* want;
    } cases[] = {
        {"/a%20b", true, "/a b"},
        {"/a+b", true, "/a+b"},
        {"/%2F%2f", true, "///"},
        {"/%E4%B8%AD", true, "/\xe4\xb8\xad"},
        {"/%", false, ""},
        {"/%4", false, ""},
        {"/%g0", false, ""},
    };
    for (const auto& c : cases) {
        std::string out;
        EXPECT_EQ(percent_decode(c.in, out), c.ok) << c.in;
        // The output is compared only after success; the empty strings in the failing rows are
        // fillers.
        if (c.ok) { EXPECT_EQ(out, c.want) << c.in; }
    }
}

}  // namespace
