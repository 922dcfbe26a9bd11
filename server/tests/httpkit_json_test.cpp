// The JSON writer: string escapes, invalid UTF-8, number layout, separators and key order.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <boost/json/parse.hpp>

#include "httpkit/json.hpp"

using namespace tavirex::httpkit;

namespace {

// The append functions add to an existing string; starting from an empty one isolates their
// output.
std::string json_text(std::string_view s) {
    std::string out;
    append_json_string(out, s);
    return out;
}

std::string number(double x) {
    std::string out;
    append_json_number(out, x);
    return out;
}

TEST(JsonString, Escapes) {
    struct {
        // A std::string and not a C string, because one row starts with a NUL byte and needs its
        // explicit length of 5.
        std::string in;
        const char* want;
    } cases[] = {
        {"", R"("")"},
        {"plain text", R"("plain text")"},
        {"a\"b\\c/d", R"("a\"b\\c/d")"},
        {"\n\r\t", R"("\n\r\t")"},
        {std::string("\x00\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
        {"\x7f", "\"\x7f\""},
        {"<script>&amp;</script>", R"("\u003cscript\u003e\u0026amp;\u003c/script\u003e")"},
        {"\xe2\x80\xa8|\xe2\x80\xa9|\xe2\x80\xa7", "\"\\u2028|\\u2029|\xe2\x80\xa7\""},
        {"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80", "\"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\""},
        // Invalid UTF-8 becomes U+FFFD, one per byte that starts no valid sequence.
        {"a\xff" "b", R"("a\ufffdb")"},
        {"\xe2\x82", R"("\ufffd\ufffd")"},
        {"\xc0\xaf", R"("\ufffd\ufffd")"},                        // overlong
        {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},              // surrogate
        {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},    // above U+10FFFF
        {"\xe4\xb8\xad\xe4\xb8", "\"\xe4\xb8\xad\\ufffd\\ufffd\""},  // cut at the end
        {"\x80\xc3\xa9", "\"\\ufffd\xc3\xa9\""},
    };
    for (const auto& c : cases) EXPECT_EQ(json_text(c.in), c.want) << c.in;
}

// Plain notation runs from 1e-6 up to but not including 1e21, with an exponent outside that range.
// The row -9007199254740993.0 expects a final 2 because a double cannot hold that odd number and
// rounds it. NaN and infinity have no JSON form and become null.
TEST(JsonNumber, ShortestFormAndLayout) {
    struct {
        double in;
        const char* want;
    } cases[] = {
        {0, "0"},
        {-0.0, "-0"},
        {1, "1"},
        {-42, "-42"},
        {1.5, "1.5"},
        {0.1, "0.1"},
        {0.1 + 0.2, "0.30000000000000004"},
        {123456789.125, "123456789.125"},
        {100, "100"},
        {12345.678, "12345.678"},
        {1e20, "100000000000000000000"},
        {1.2345e20, "123450000000000000000"},
        {-9007199254740993.0, "-9007199254740992"},
        {123456789012345680000.0, "123456789012345680000"},
        {1e21, "1e+21"},
        {1.5e300, "1.5e+300"},
        {1e-6, "0.000001"},
        {1.25e-6, "0.00000125"},
        {1e-7, "1e-7"},
        {-2.5e-10, "-2.5e-10"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {std::nan(""), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(number(c.in), c.want) << c.want;
}

// Every finite double reads back exactly, in the notation its magnitude calls for.
TEST(JsonNumber, RoundTripsOverRandomBitPatterns) {
    // A fixed non-zero start makes every run use the same numbers. Zero must not be used, since
    // the shifts and XORs below would then yield zero for ever.
    std::uint64_t state = 0x9e3779b97f4a7c15ull;
    for (int i = 0; i < 200000; ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        double x;
        // Copies the bits instead of converting the integer, so tiny, huge and subnormal doubles
        // all turn up.
        std::memcpy(&x, &state, sizeof x);
        // NaN and infinities are written as null and could not be read back as numbers.
        if (!std::isfinite(x)) continue;
        std::string text = number(x);
        // This equality treats 0 and -0 as the same; the sign of zero is checked in the layout
        // table.
        ASSERT_EQ(std::strtod(text.c_str(), nullptr), x) << text;
        double a = std::fabs(x);
        // Both ends must match the writer: 1e-6 itself is plain and 1e21 itself is not. Moving
        // either limit there means moving it here.
        bool plain = a == 0 || (a >= 1e-6 && a < 1e21);
        ASSERT_EQ(text.find('e') == std::string::npos, plain) << text;
        // The exponent carries no leading zero, so 1e-7 is right and 1e-07 would fail.
        if (!plain) { ASSERT_EQ(text.find("e+0"), std::string::npos) << text; }
        if (!plain) { ASSERT_EQ(text.find("e-0"), std::string::npos) << text; }
    }
    // Plain notation carries the same shortest digits, not the exact binary expansion.
    auto significant = [](std::string_view t) {
        // Reduces a number to its bare significant digits, so two notations of it can be compared.
        // "0.00000125" and "1.25e-06" both end up as "125".
        std::string d;
        for (char c : t.substr(0, t.find('e')))
            if (c >= '0' && c <= '9') d.push_back(c);
        // For a text made only of zeros the search finds nothing and the whole string is erased,
        // leaving it empty.
        d.erase(0, d.find_first_not_of('0'));
        while (!d.empty() && d.back() == '0') d.pop_back();
        return d;
    };
    for (int i = 0; i < 100000; ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        // The power of ten runs from -6 to 20.999, which aims at the plain range; random bit
        // patterns seldom land there, as it spans about 90 of some 2046 binary exponents. The
        // lowest bit of the state picks the sign.
        double x = std::pow(10.0, double(state % 27000) / 1000.0 - 6.0) * (state & 1 ? -1 : 1);
        std::string text = number(x);
        char sci[64];
        // Without a precision, to_chars yields the fewest digits that read back exactly, which
        // makes it the reference. It writes no terminator, so the view below takes its length from
        // the returned pointer.
        auto r = std::to_chars(sci, sci + sizeof sci, x, std::chars_format::scientific);
        ASSERT_EQ(significant(text), significant(std::string_view(sci, r.ptr - sci))) << text;
        ASSERT_EQ(std::strtod(text.c_str(), nullptr), x) << text;
    }
}

// Nests empty and filled containers side by side, because the writer has to remember for each open
// level whether a comma is due.
TEST(JsonWriter, SeparatorsInNestedValues) {
    JsonWriter w;
    w.begin_object();
    w.member("a", 1);
    // After the empty object closes, the array that follows still needs a comma, even though
    // nothing was written inside the object.
    w.key("list").begin_array().integer(1).string("x").null().begin_object().end_object().begin_array().end_array();
    w.end_array();
    w.member("ok", true);
    w.key("n").number(2.5);
    // Raw text counts as one finished value, so the next key still gets its comma.
    w.key("raw").raw(R"({"k":[1]})");
    // This is the largest unsigned 64-bit value, which would not fit the signed call.
    w.key("big").uinteger(18446744073709551615ull);
    w.member("min", std::int64_t(std::numeric_limits<std::int64_t>::min()));
    w.end_object();
    EXPECT_EQ(w.take(),
              R"({"a":1,"list":[1,"x",null,{},[]],"ok":true,"n":2.5,"raw":{"k":[1]},)"
              R"("big":18446744073709551615,"min":-9223372036854775808})");
}

// The writer appends to the caller's string and keeps what was there, so the result is read from
// that string and take() is not needed.
TEST(JsonWriter, WritesIntoAnExistingString) {
    std::string out = "data: ";
    JsonWriter w(out);
    w.begin_array().string("<").end_array();
    EXPECT_EQ(out, R"(data: ["\u003c"])");
}

// Sorting applies at every depth and compares bytes: "B" (0x42) comes before "a" (0x61), and the
// accented key, starting with 0xc3, comes last. Of two equal keys the later value survives, and
// numbers are laid out anew, so 1.0 becomes 1.
TEST(JsonWriter, ParsedValuesHaveTheirKeysInByteOrder) {
    struct {
        const char* in;
        const char* want;
    } cases[] = {
        {R"({"b":1,"a":2,"B":3,"\u00e9":4,"aa":5})", "{\"B\":3,\"a\":2,\"aa\":5,\"b\":1,\"\xc3\xa9\":4}"},
        {R"({"z":{"y":1,"x":[{"d":1,"c":2}]}})", R"({"z":{"x":[{"c":2,"d":1}],"y":1}})"},
        {R"({"k":1,"k":2})", R"({"k":2})"},
        {R"([1,-1,1.0,0.5e-7,18446744073709551615,"<&>",true,null])",
         R"([1,-1,1,5e-8,18446744073709551615,"\u003c\u0026\u003e",true,null])"},
        {R"({})", R"({})"},
    };
    for (const auto& c : cases) {
        boost::system::error_code ec;
        auto v = boost::json::parse(c.in, ec);
        ASSERT_FALSE(ec) << c.in;
        JsonWriter w;
        w.value(v);
        EXPECT_EQ(w.take(), c.want) << c.in;
    }
}

// The message goes through the same string escaping as any other text, so quotes and angle
// brackets in it cannot break the object.
TEST(JsonError, OneMember) {
    EXPECT_EQ(json_error("bad \"id\""), R"({"error":"bad \"id\""})");
    EXPECT_EQ(json_error("\xe5\x88\x9b\xe5\xbb\xba\xe5\xa4\xb1\xe8\xb4\xa5\xef\xbc\x9a<x>"),
              "{\"error\":\"\xe5\x88\x9b\xe5\xbb\xba\xe5\xa4\xb1\xe8\xb4\xa5\xef\xbc\x9a\\u003cx\\u003e\"}");
}

// Each byte that belongs to no valid sequence counts as one, in step with the writer's replacement
// rule: "a" followed by a cut-off three-byte character of two bytes gives 3.
TEST(Utf8, CountsCodePointsAndInvalidBytes) {
    struct {
        std::string in;
        std::size_t want;
    } cases[] = {
        {"", 0}, {"abc", 3}, {"\xe4\xb8\xad\xe6\x96\x87", 2}, {"\xf0\x9f\x98\x80", 1}, {"\xff\xfe", 2}, {"a\xe4\xb8", 3},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8_count(c.in), c.want) << c.in;
}

}  // namespace
