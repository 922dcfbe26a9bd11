/*
 * Checks the text helpers of the API as plain functions, without a server: ids, bearer tokens,
 * white space, letter case, specialties and loopback addresses. Apart from the trimming checks,
 * which are written out singly, the tests walk a table of input and expected result. The checks
 * are non-fatal and the tables print the input, so one bad row doesn't hide the others. The tests
 * share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "api/text.hpp"

using namespace tavirex::api;

// The whole text has to be a decimal number with at most one sign, so parsing may not stop at the
// first odd character: "1 2" and "1.0" fail instead of giving 1. Both ends of the 64-bit range
// pass, and a value one beyond gives nullopt, without wrapping or clamping.
TEST(ApiText, ParseID) {
    struct Case {
        std::string in;
        std::optional<std::int64_t> want;
    };
    const Case cases[] = {
        {"5", 5},
        {"+5", 5},
        {"-1", -1},
        {"007", 7},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"abc", std::nullopt},
        {"1 2", std::nullopt},
        {" 1", std::nullopt},
        {"1.0", std::nullopt},
        {"0x10", std::nullopt},
        {"++1", std::nullopt},
        {"1e3", std::nullopt},
        {"\xd9\xa1", std::nullopt},  // an Arabic-Indic digit one
    };
    for (const auto& c : cases) EXPECT_EQ(parseID(c.in), c.want) << '"' << c.in << '"';
}

// The prefix is optional, matched in exact case, and needs no blank after it: "Bearerabc" gives
// "abc". Text with another scheme comes back whole, as "Basic abc" does.
TEST(ApiText, BearerToken) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"Bearer", ""},
        {"Bearer   \t ", ""},
        {"Bearer abc", "abc"},
        {"Bearerabc", "abc"},
        {"Bearer \t  abc  ", "abc"},
        {"abc", "abc"},
        {"  abc\t", "abc"},
        {"bearer abc", "bearer abc"},
        {"BEARER abc", "BEARER abc"},
        {"Basic abc", "Basic abc"},
        {"Bearer\xe3\x80\x80" "abc\xc2\xa0", "abc"},  // ideographic space, no-break space
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(bearerToken(in), want) << '"' << in << '"';
}

// White space is judged by code point, not by byte: the ideographic space and the em space are
// three bytes each and go as a whole. Blanks inside the text stay.
TEST(ApiText, TrimSpace) {
    EXPECT_EQ(trimSpace("  a b  "), "a b");
    EXPECT_EQ(trimSpace("\xe3\x80\x80名字\xe2\x80\x83"), "名字");
    EXPECT_EQ(trimSpace(" \t\r\n"), "");
    EXPECT_EQ(trimSpace("\xff "), "\xff");   // an invalid byte is not white space
    EXPECT_EQ(trimSpace(" \x80"), "\x80");
    EXPECT_EQ(trimSpace("a\xc2\x85"), "a");  // U+0085
    EXPECT_EQ(trimSpace("a\xe2\x80\x8b"), "a\xe2\x80\x8b");  // zero-width space is not white space
}

// Letters are mapped one by one without looking at their neighbours, so the last Σ of a word
// becomes σ and not the final form ς. An invalid byte passes through unchanged, and the letters
// around it are still lowered.
TEST(ApiText, LowerUnicode) {
    const std::pair<std::string, std::string> cases[] = {
        {"Alice.Smith@Example.COM", "alice.smith@example.com"},
        {"ÄÖÜ@Müller.DE", "äöü@müller.de"},
        {"ΣΑΣ", "σασ"},
        {"ДОМ", "дом"},
        {"\xc4\xb0", "i"},            // U+0130 maps to a plain i, one letter for one
        {"\xe2\x84\xaa", "k"},        // the Kelvin sign
        {"ＡＢＣ", "ａｂｃ"},            // full-width letters
        {"𐐀", "𐐨"},                   // a letter outside the basic plane
        {"已经小写 abc", "已经小写 abc"},
        {"A\xffZ", "a\xffz"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(lowerUnicode(in), want) << in;
}

// Blanks are joined first and the length is cut afterwards. In the last row 59 letters, three
// blanks and y shrink to 61 characters; the cut keeps 60, the last being the blank, and no second
// trim follows.
TEST(ApiText, TrimSpecialty) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"   ", ""},
        {"  接口  测试 \t   压测  ", "接口 测试 压测"},
        {"one\ttwo   three", "one two three"},
        {"a\xe3\x80\x80" "b\xc2\xa0" "c\n\rd", "a b c d"},
        {std::string(60, 'x'), std::string(60, 'x')},
        {std::string(61, 'x'), std::string(60, 'x')},
        // The cut lands right after a joining space, which stays.
        {std::string(59, 'x') + "   y", std::string(59, 'x') + " "},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(trimSpecialty(in), want) << '"' << in << '"';

    // 61 characters of three bytes each. Keeping 60 of them means 180 bytes, where a limit in
    // bytes would leave 20.
    std::string chinese;
    for (int i = 0; i < 61; ++i) chinese += "测";
    std::string want;
    for (int i = 0; i < 60; ++i) want += "测";
    EXPECT_EQ(trimSpecialty(chinese), want);
}

TEST(ApiText, Loopback) {
    const std::pair<std::string, bool> cases[] = {
        {"127.0.0.1", true},
        {"127.0.0.2", true},
        {"127.255.255.255", true},
        {"::1", true},
        {"::ffff:127.0.0.1", true},
        {"::ffff:127.9.9.9", true},
        {"0:0:0:0:0:0:0:1", true},
        {"128.0.0.1", false},
        {"10.0.0.1", false},
        {"192.168.1.1", false},
        {"::", false},
        {"::2", false},
        {"::ffff:10.0.0.1", false},
        {"::127.0.0.1", false},
        {"fe80::1", false},
        {"", false},
        {"localhost", false},
        {"127.0.0.1.5", false},
    };
    for (const auto& [ip, want] : cases) EXPECT_EQ(isLoopbackAddress(ip), want) << ip;

    EXPECT_TRUE(isLoopbackRequest("127.0.0.1"));
    EXPECT_FALSE(isLoopbackRequest("10.0.0.1"));
    // An unparsable client address falls back to the remote address text.
    EXPECT_TRUE(isLoopbackRequest("", "127.0.0.1:5000"));
    EXPECT_TRUE(isLoopbackRequest("", "[::1]:5000"));
    // Contains colons but no port, so it has to be read as a complete address and not split at the
    // last colon.
    EXPECT_TRUE(isLoopbackRequest("", "::1"));
    EXPECT_TRUE(isLoopbackRequest("", "127.0.0.3"));
    EXPECT_FALSE(isLoopbackRequest("", "10.0.0.1:5000"));
    EXPECT_FALSE(isLoopbackRequest("", ""));
    EXPECT_FALSE(isLoopbackRequest("10.0.0.1", "10.0.0.1:80"));
}
