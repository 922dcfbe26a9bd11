/*
 * Checks the mock engine from its small parsing and formatting helpers up to whole answers.
 * Results that need no random draw are compared as exact text in tables; random ones are drawn
 * many times and judged by predicates that describe their shape. GenerateJSON takes a whole
 * template, Generate takes one string and gives text, and walkGenerate takes a parsed value and
 * shows which JSON type comes out. They draw from a shared random source, so tests that compare
 * runs call seedRandom before each run. The table in layoutCases also feeds the comparison of
 * compiled templates with GenerateJSON.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <set>

#include "httpkit/json.hpp"
#include "mocksrv/engine.hpp"

namespace tavirex::mocksrv {
namespace {

using Kind = JsonValue::Kind;

// ---------------------------------------------------------------------------------------------
// Templates whose answer does not depend on the random source.

struct TemplateCase {
    const char* name;
    std::string in;
    // Compared byte for byte, so blanks, line breaks and key order count.
    std::string out;
};

// Text that is neither JSON nor a lone placeholder comes back unchanged, blanks included. Text
// that parses is written anew with sorted keys and a two-space indent, so [1.0, 2e3] gives 1 and
// 2000 on lines of their own. Rows must not depend on a draw, because the layout test does not
// seed the random source. The literal "a\xFF" "b" is split because a hex escape takes in the hex
// digits that follow it, and b is one.
const std::vector<TemplateCase>& layoutCases() {
    // A number written in the template is held as a double, so 9007199254740993 comes out ending
    // in 2. A whole number made by a placeholder keeps its 64 bits, as the @integer row with the
    // smallest signed value shows.
    static const std::vector<TemplateCase> cases = {
        {"empty", "", ""},
        {"blanks kept", "  \n\t ", "  \n\t "},
        {"plain text", "hello", "hello"},
        {"broken json kept untrimmed", " {", " {"},
        {"trailing garbage", "{} x", "{} x"},
        {"two values", "1 2", "1 2"},
        {"single quotes are not json", "{'a':1}", "{'a':1}"},
        {"leading zero", "[01]", "[01]"},
        {"plus sign", "[+1]", "[+1]"},
        {"bare fraction", "[.5]", "[.5]"},
        {"trailing comma", "[1,]", "[1,]"},
        {"control char in string", "[\"a\x01\"]", "[\"a\x01\"]"},
        {"bad escape", R"J(["\x"])J", R"J(["\x"])J"},
        {"number overflow", "[1e400]", "[1e400]"},
        {"keys sorted", R"J({"b": 1, "a": 2})J", "{\n  \"a\": 2,\n  \"b\": 1\n}"},
        {"numbers as doubles", "[1.0, 2e3]", "[\n  1,\n  2000\n]"},
        {"exponent rule", "[1e21, 0.0000001, 1e-6, 123456789012345678901234, -0]",
         "[\n  1e+21,\n  1e-7,\n  0.000001,\n  1.2345678901234569e+23,\n  -0\n]"},
        {"beyond 2^53", "[9007199254740993]", "[\n  9007199254740992\n]"},
        {"underflow is zero", "[1e-400]", "[\n  0\n]"},
        {"html escapes", R"J({"s":"<b>&</b>"})J", "{\n  \"s\": \"\\u003cb\\u003e\\u0026\\u003c/b\\u003e\"\n}"},
        {"separators", "[\"\xE2\x80\xA8\xE2\x80\xA9\"]", "[\n  \"\\u2028\\u2029\"\n]"},
        // Broken bytes are decoded to U+FFFD, which is then written as the character itself.
        {"invalid utf8", "[\"a\xFF" "b\"]", "[\n  \"a\xEF\xBF\xBD" "b\"\n]"},
        {"escapes decoded and rewritten", R"J(["\u0041\/\n\t\"\\\b"])J", "[\n  \"A/\\n\\t\\\"\\\\\\u0008\"\n]"},
        {"surrogate pair", R"J(["\ud83d\ude00"])J", "[\n  \"\xF0\x9F\x98\x80\"\n]"},
        {"lone surrogate", R"J(["\ud800x"])J", "[\n  \"\xEF\xBF\xBDx\"\n]"},
        {"empty containers", R"J({"a":{},"b":[]})J", "{\n  \"a\": {},\n  \"b\": []\n}"},
        {"nested", R"J({"a":[1,{"c":null,"b":true}]})J",
         "{\n  \"a\": [\n    1,\n    {\n      \"b\": true,\n      \"c\": null\n    }\n  ]\n}"},
        {"later duplicate wins", R"J({"a":1,"b":2,"a":3})J", "{\n  \"a\": 3,\n  \"b\": 2\n}"},
        {"scalar documents", "  \"x\"  ", "\"x\""},
        {"null document", "null", "null"},
        {"outer blanks dropped", " \n[ ]\n ", "[]"},
        {"placeholder with fixed result", R"J({"b":"x","a":"@integer(5, 5)"})J", "{\n  \"a\": 5,\n  \"b\": \"x\"\n}"},
        {"unknown name trimmed", R"J([" @foo ", "@c-name", "@name1"])J",
         "[\n  \"@foo\",\n  \"@c-name\",\n  \"@name1\"\n]"},
        {"non-placeholder strings untouched", R"J([" x ", "Hello @cname", "@", "@1a"])J",
         "[\n  \" x \",\n  \"Hello @cname\",\n  \"@\",\n  \"@1a\"\n]"},
        {"keys never replaced", R"J({"@cname":"@pick(k)"})J", "{\n  \"@cname\": \"k\"\n}"},
        {"pick conversions", R"J(["@pick(007)","@pick(true)","@pick(1.5)","@pick(1e5)","@pick(-3)","@pick(+4)"])J",
         "[\n  7,\n  true,\n  1.5,\n  \"1e5\",\n  -3,\n  4\n]"},
        {"pick keeps near-misses as strings", R"J(["@pick(True)","@pick(1.5.5)","@pick(99999999999999999999)"])J",
         "[\n  \"True\",\n  \"1.5.5\",\n  \"99999999999999999999\"\n]"},
        {"pick float forms", R"J(["@pick(.5)","@pick(5.)","@pick(-2.50e1)","@pick(1.5e999)"])J",
         "[\n  0.5,\n  5,\n  -25,\n  \"1.5e999\"\n]"},
        {"integer range", R"J(["@integer(-9223372036854775808, -9223372036854775808)"])J",
         "[\n  -9223372036854775808\n]"},
        {"empty range uses min", R"J(["@integer(10, 1)", "@natural(2000)", "@float(7, 3)"])J",
         "[\n  10,\n  2000,\n  7\n]"},
        {"float fixed decimals", R"J(["@float(3, 3, 4)", "@float(3, 3, 0)", "@float(3, 3, -1)"])J",
         "[\n  3,\n  3,\n  3\n]"},
        {"negative length", R"J(["@string(lower, -3)"])J", "[\n  \"\"\n]"},
        {"cparagraph of none", R"J(["@cparagraph(0)", "@cparagraph(-4)"])J", "[\n  \"\",\n  \"\"\n]"},
        {"single placeholder not encoded", "  @pick(12)\n", "12"},
        {"single unknown placeholder trimmed", " @foo ", "@foo"},
        {"placeholder case-insensitive", "@PICK(Ab)", "Ab"},
    };
    return cases;
}

TEST(MockEngine, GenerateJSONLayoutTable) {
    for (const auto& c : layoutCases()) {
        // Adds the row's name to a failure message; without it the rows could not be told apart,
        // as they share one check.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(GenerateJSON(c.in), c.out);
    }
}

// The limit itself is still accepted: the accepted text is laid out over several lines and so
// differs from its input, while one level more is handed back byte for byte.
TEST(MockEngine, NestingBeyondTheLimitIsSentUnchanged) {
    std::string ok(kMaxTemplateDepth, '['), deep(kMaxTemplateDepth + 1, '[');
    ok += std::string(kMaxTemplateDepth, ']');
    deep += std::string(kMaxTemplateDepth + 1, ']');
    EXPECT_NE(GenerateJSON(ok), ok);
    EXPECT_EQ(GenerateJSON(deep), deep);
}

// The seed makes the draws below repeatable, including the single ones after the loop.
TEST(MockEngine, FloatWithDecimalsIsRoundedToThem) {
    seedRandom(7);
    for (int k = 0; k < 200; ++k) {
        std::string s = Generate("@float(1, 2, 3)");
        // The text keeps its three decimals even when they are zeros. 2.000 is allowed because a
        // draw such as 1.9996 rounds up to the upper bound.
        ASSERT_THAT(s, ::testing::MatchesRegex("1\\.[0-9]{3}|2\\.000")) << s;
        // With -1 for the decimals the result is expected to stay strictly below the upper bound,
        // unlike the rounded form above, which may touch it.
        std::string neg = Generate("@float(-5, -4, -1)");
        double d = std::stod(neg);
        EXPECT_GE(d, -5);
        EXPECT_LT(d, -4);
    }
    // Bounds that are not whole numbers fall back to 0 and 100; zero decimals give an integer.
    JsonValue v = walkGenerate(JsonValue::makeString("@float(1.5, 2.5)"));
    // Stops here on another kind, because the number field read below has a meaning just for
    // Kind::Number.
    ASSERT_EQ(v.kind, Kind::Number);
    EXPECT_GE(v.number, 0);
    EXPECT_LT(v.number, 100);
    // The kind follows from the generated text: without a decimal point it reads as a whole
    // number.
    EXPECT_EQ(walkGenerate(JsonValue::makeString("@float(0, 100, 0)")).kind, Kind::Integer);
}

// ---------------------------------------------------------------------------------------------
// The pure helpers.

TEST(MockEngine, ParseArgsTable) {
    using V = std::vector<std::string>;
    // A comma closes a piece even when it is empty, but the text after the last comma counts just
    // when something is left: "a," gives one piece, ",a" gives two, and "''" gives none. Either
    // quote character protects commas, may open in the middle of a piece, and is dropped from the
    // result, so ab'c,d'ef becomes abc,def. Trimming comes after the quotes are removed, which is
    // why ' padded ' loses its blanks. An unclosed quote runs to the end.
    const std::pair<const char*, V> cases[] = {
        {"", V{}},
        {"   ", V{}},
        {"a", V{"a"}},
        {" a , b ", V{"a", "b"}},
        {"a,,b", V{"a", "", "b"}},
        {"a,", V{"a"}},
        {",", V{""}},
        {",a", V{"", "a"}},
        {"'x, y', z", V{"x, y", "z"}},
        {"\"a'b\",c", V{"a'b", "c"}},
        {"ab'c,d'ef", V{"abc,def"}},
        {"' padded '", V{"padded"}},
        {"'open, to the end", V{"open, to the end"}},
        {"''", V{}},
        {"'',x", V{"", "x"}},
        {"lower, 4, 8", V{"lower", "4", "8"}},
    };
    for (const auto& [in, want] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(parseArgs(in), want);
    }
}

// The fallback 99 occurs in none of the arguments, so getting 99 can only mean that the argument
// was refused or absent.
TEST(MockEngine, ArgIntTable) {
    const std::vector<std::string> args = {"12", "-7", "+3", "", "2.5", "abc", "9223372036854775807",
                                           "9223372036854775808", "-9223372036854775808", "1e3", "0x10", "007"};
    // Index 6 is the largest signed 64-bit value and is read; index 7 is one more and falls back
    // instead of wrapping or being clamped. Forms such as 2.5, 1e3 and 0x10 are refused as a whole
    // rather than read up to the first odd character, and 007 is decimal 7. Indexes 12 and 1000
    // lie past the twelve arguments and must not be read from the list.
    const std::pair<std::size_t, std::int64_t> cases[] = {
        {0, 12}, {1, -7}, {2, 3}, {3, 99}, {4, 99}, {5, 99}, {6, INT64_MAX}, {7, 99}, {8, INT64_MIN},
        {9, 99}, {10, 99}, {11, 7}, {12, 99}, {1000, 99},
    };
    for (const auto& [i, want] : cases) {
        SCOPED_TRACE(i);
        EXPECT_EQ(argInt(args, i, 99), want);
    }
}

TEST(MockEngine, ArgLayoutNeedsADateLetter) {
    // Only the first argument is looked at, so YYYY in second place does not help. One Y, m or H
    // anywhere in it is enough to take it as a layout; lower-case y and d, or a capital S, are
    // not.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{}, "DEF"}, {{"yyyy"}, "DEF"}, {{"Y"}, "Y"}, {{"xxmxx"}, "xxmxx"}, {{"ab", "YYYY"}, "DEF"},
        {{"HH"}, "HH"}, {{"d"}, "DEF"}, {{"S"}, "DEF"},
    };
    for (const auto& [args, want] : cases) EXPECT_EQ(argLayout(args, "DEF"), want);
}

TEST(MockEngine, FormatDateTable) {
    std::tm t{};
    // std::tm counts years from 1900 and months from 0, hence the subtraction here and the 1
    // below.
    t.tm_year = 2024 - 1900;
    t.tm_mon = 1;  // February
    t.tm_mday = 9;
    t.tm_hour = 7;
    t.tm_min = 5;
    t.tm_sec = 3;
    // Tokens are replaced from left to right, the longest first, and what is left over stays as
    // written: YYYYY is YYYY plus a plain Y, giving 2024Y, and YYY is YY plus Y, giving 24Y. MM is
    // the month and mm the minute, so case matters; hh, dd and yyyy are not tokens. A single H is
    // plain text too.
    const std::pair<const char*, const char*> cases[] = {
        {"YYYY-MM-DD HH:mm:ss", "2024-02-09 07:05:03"},
        {"YYYY年MM月DD日", "2024年02月09日"},
        {"YY", "24"},
        {"YYYYY", "2024Y"},
        {"YYY", "24Y"},
        {"MMM", "02M"},
        {"mm:ss", "05:03"},
        {"hh dd yyyy", "hh dd yyyy"},
        {"YYYYMMDD", "20240209"},
        {"", ""},
        {"H", "H"},
    };
    for (const auto& [layout, want] : cases) {
        SCOPED_TRACE(layout);
        EXPECT_EQ(formatDate(layout, t), want);
    }
    // Year 5 is stored as -1895. Both year tokens pad with zeros, to four and two digits.
    t.tm_year = 5 - 1900;
    EXPECT_EQ(formatDate("YYYY YY", t), "0005 05");
}

TEST(MockEngine, PlaceholderPatternTable) {
    struct Case {
        const char* in;
        bool match;
        const char* name;
        // Empty both for a missing argument list and for empty parentheses: @cname and @a() look
        // the same here.
        const char* args;
    };
    // A name starts with an ASCII letter and goes on with letters, digits, _ or -. The argument
    // list runs from the first parenthesis to the one that ends the text, so @a(x) (y) has the
    // single argument text "x) (y". Anything after that last parenthesis, or a line feed inside
    // it, makes the whole text an ordinary string, while a carriage return is accepted.
    const Case cases[] = {
        {"@cname", true, "cname", ""},
        {"@c_name-x9", true, "c_name-x9", ""},
        {"@a()", true, "a", ""},
        {"@a(1, 2)", true, "a", "1, 2"},
        {"@a((x))", true, "a", "(x)"},
        {"@a(x) (y)", true, "a", "x) (y"},
        {"@a(\r)", true, "a", "\r"},
        {"@a(x\ny)", false, "", ""},
        {"@a(", false, "", ""},
        {"@a)", false, "", ""},
        {"@a(x)y", false, "", ""},
        {"@a x", false, "", ""},
        {"@1a", false, "", ""},
        {"@_a", false, "", ""},
        {"@", false, "", ""},
        {"a@b", false, "", ""},
        {"@名字", false, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto ph = matchPlaceholder(c.in);
        ASSERT_EQ(ph.has_value(), c.match);
        // Rows that must not match end here, as there is no name or argument text to read from an
        // empty result.
        if (!ph) continue;
        EXPECT_EQ(ph->name, c.name);
        EXPECT_EQ(ph->args, c.args);
    }
}

TEST(MockEngine, TrimSpaceTakesUnicodeBlanks) {
    EXPECT_EQ(trimSpace(" \t\r\n\v\f x \n"), "x");
    EXPECT_EQ(trimSpace("\xE3\x80\x80" "x" "\xC2\xA0"), "x");  // U+3000 and U+00A0
    // The blanks here are U+2003 in front and U+2028 behind, each three bytes long, so trimming
    // has to take whole characters rather than single bytes.
    EXPECT_EQ(trimSpace("\xE2\x80\x83@cname\xE2\x80\xA8"), "@cname");
    EXPECT_EQ(trimSpace("  "), "");
    EXPECT_EQ(trimSpace("\xE3\x80"), "\xE3\x80");  // a broken sequence is not a blank
}

// The kind is decided by the text a placeholder produced, not by its name: @date gives a string
// with dashes, but @date(YYYYMMDD) gives eight digits and so an integer. The kinds hold for
// whatever value is drawn, so no seed is needed.
TEST(MockEngine, WalkGenerateConversions) {
    struct Case {
        const char* in;
        Kind kind;
    };
    // An @id has 18 digits and so fits a signed 64-bit integer, whose largest value has 19. 1e5
    // stays a string although JSON would accept it as a number; blanks around a placeholder do not
    // stop it from being recognised.
    const Case cases[] = {
        {"@pick(12)", Kind::Integer},       {"@pick(-0)", Kind::Integer},     {"@pick(0.5)", Kind::Number},
        {"@pick(1e5)", Kind::String},       {"@pick(false)", Kind::Bool},     {"@pick(abc)", Kind::String},
        {"@zip", Kind::Integer},            {"@timestamp", Kind::Integer},    {"@id", Kind::Integer},
        {"@phone", Kind::Integer},          {"@bool", Kind::Bool},            {"@date(YYYYMMDD)", Kind::Integer},
        {"@date", Kind::String},            {"@uuid", Kind::String},          {"@cname", Kind::String},
        {"  @integer(3, 3)  ", Kind::Integer}, {"x", Kind::String},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(walkGenerate(JsonValue::makeString(c.in)).kind, c.kind);
    }
    // Values other than strings hold no placeholder and must pass through unchanged.
    JsonValue num;
    num.kind = Kind::Number;
    num.number = 1.5;
    EXPECT_EQ(walkGenerate(num).number, 1.5);
}

TEST(MockEngine, RandHelpers) {
    seedRandom(1);
    // A count of zero or less, or an empty alphabet, gives empty text; there is nothing to draw
    // from in the last case.
    EXPECT_EQ(randFrom("ab", 0), "");
    EXPECT_EQ(randFrom("ab", -2), "");
    EXPECT_EQ(randFrom("", 3), "");
    // With 400 draws from two letters, missing one of them by chance is practically impossible, so
    // the two find checks show that both ends of the alphabet are reached.
    std::string s = randFrom("ab", 400);
    EXPECT_EQ(s.size(), 400u);
    EXPECT_THAT(s, ::testing::MatchesRegex("[ab]+"));
    EXPECT_NE(s.find('a'), std::string::npos);
    EXPECT_NE(s.find('b'), std::string::npos);
    const std::string_view list[] = {"甲", "乙"};
    std::string r = randRunes(list, 3);
    // Three picks of three UTF-8 bytes each: the count is in characters, not bytes.
    EXPECT_EQ(r.size(), 9u);
    EXPECT_EQ(randRunes(list, -1), "");
}

TEST(MockEngine, SeededGeneratorRepeats) {
    seedRandom(42);
    std::string a = GenerateJSON(R"J({"n":"@cname","i":"@integer","u":"@uuid"})J");
    // Seeding again restarts the sequence, which must then give the same answer. The uuid in the
    // template makes an equal answer under seed 43 as good as impossible.
    seedRandom(42);
    EXPECT_EQ(GenerateJSON(R"J({"n":"@cname","i":"@integer","u":"@uuid"})J"), a);
    seedRandom(43);
    EXPECT_NE(GenerateJSON(R"J({"n":"@cname","i":"@integer","u":"@uuid"})J"), a);
}

// ---------------------------------------------------------------------------------------------
// The shape of every placeholder, over many draws.

const std::string kSurnames =
    "赵钱孙李周吴郑王冯陈蒋沈韩杨朱秦许何吕张孔曹严华金魏陶姜谢邹柏水窦章云苏潘葛范彭鲁马苗凤花方任袁柳史唐薛雷贺倪汤";
// Used by runsFrom as a set of characters, so repeats such as 芳 do no harm. A character that the
// engine can draw but that is absent here makes the shape checks fail, so the pools have to be
// kept in step.
const std::string kGivens =
    "伟芳娜秀英敏静丽强磊军洋勇艳杰娟涛明超秀兰霞平刚华民玉萍红娥玲芬芳燕春菊学成嘉昊泽宇欣怡思远志坚建国子涵梓萱浩然雨桐";

// Cuts text into UTF-8 characters so that the tests can count and compare them as such, since
// size() on the string counts bytes.
std::vector<std::string> runes(const std::string& s) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n = httpkit::utf8_seq_len(s, i);
        // A length of 0 is taken as one byte; without this the loop would not move on.
        if (n == 0) n = 1;
        out.push_back(s.substr(i, n));
        i += n;
    }
    return out;
}

// The text consists of `min` to `max` characters taken from `pool`, followed by `suffix`.
bool runsFrom(const std::string& s, const std::string& pool, std::size_t min, std::size_t max,
              const std::string& suffix = "") {
    // The length is tested first because the unsigned subtraction would wrap for a text shorter
    // than the suffix.
    if (s.size() < suffix.size() || s.compare(s.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
    auto rs = runes(s.substr(0, s.size() - suffix.size()));
    // The suffix is already cut off and does not count: a @csentence of 8 to 16 characters has its
    // full stop on top of that.
    if (rs.size() < min || rs.size() > max) return false;
    // Searching for the bytes of a whole character is sound, as UTF-8 cannot match one in the
    // middle of another.
    for (const auto& r : rs)
        if (pool.find(r) == std::string::npos) return false;
    return true;
}

const std::vector<std::string> kProvinces = {
    "北京市", "上海市", "天津市", "重庆市", "河北省", "山西省", "辽宁省", "吉林省", "黑龙江省",
    "江苏省", "浙江省", "安徽省", "福建省", "江西省", "山东省", "河南省", "湖北省", "湖南省",
    "广东省", "海南省", "四川省", "贵州省", "云南省", "陕西省", "甘肃省", "青海省", "台湾省",
    "内蒙古自治区", "广西壮族自治区", "西藏自治区", "宁夏回族自治区", "新疆维吾尔自治区",
    "香港特别行政区", "澳门特别行政区"};
// Entries stand without 市, which callers of concatOf pass as the tail; the provinces above carry
// their full ending.
const std::vector<std::string> kCities = {
    "广州", "深圳", "杭州", "成都", "武汉", "西安", "南京", "苏州", "长沙", "郑州", "青岛",
    "大连", "厦门", "宁波", "无锡", "佛山", "东莞", "沈阳", "哈尔滨", "石家庄", "太原", "合肥",
    "福州", "南昌", "济南", "昆明", "贵阳", "兰州", "西宁", "南宁", "呼和浩特", "乌鲁木齐"};
const std::vector<std::string> kCounties = {
    "朝阳区", "海淀区", "浦东新区", "南山区", "福田区", "天河区", "西湖区", "锦江区", "雁塔区",
    "玄武区", "工业园区", "香洲区", "东湖区", "岳麓区", "金水区", "市南区", "和平区", "河东区"};

bool oneOf(const std::string& s, const std::vector<std::string>& list) {
    return std::find(list.begin(), list.end(), s) != list.end();
}
// Splits `s` as an entry of each list in turn, then `tail`; any split that works.
bool concatOf(const std::string& s, const std::vector<const std::vector<std::string>*>& lists, std::size_t k,
              const std::string& tail) {
    // All lists are used up, so what remains must be the tail exactly. For {&kProvinces, &kCities}
    // and 广东省深圳市, removing 广东省 and then 深圳 leaves 市.
    if (k == lists.size()) return s == tail;
    // If an entry fits but the rest does not, the loop goes on with the next entry, so one entry
    // being the start of another causes no false refusal.
    for (const auto& e : *lists[k])
        if (s.compare(0, e.size(), e) == 0 && concatOf(s.substr(e.size()), lists, k + 1, tail)) return true;
    return false;
}

// regex_match must cover the whole text, so patterns need no anchors. It works on bytes here; a
// Chinese character in a pattern is a fixed run of bytes and must not be repeated or put in
// brackets directly.
bool matches(const std::string& s, const char* re) { return std::regex_match(s, std::regex(re)); }

bool validId(const std::string& s) {
    // Has to come first: it makes sure that the substr and stoi calls below find digits at their
    // positions and cannot throw.
    if (!matches(s, "[0-9]{18}")) return false;
    // Six digits of region, then four of year, two of month, two of day and three of sequence, 17
    // in all; the eighteenth just has to be a digit.
    int region = std::stoi(s.substr(0, 6)), year = std::stoi(s.substr(6, 4)), month = std::stoi(s.substr(10, 2)),
        day = std::stoi(s.substr(12, 2)), seq = std::stoi(s.substr(14, 3));
    // Days stop at 28, which exists in every month, so no month length or leap year has to be
    // considered.
    return region >= 110000 && region <= 659000 && year >= 1960 && year <= 2005 && month >= 1 && month <= 12 &&
           day >= 1 && day <= 28 && seq >= 100 && seq <= 999;
}
bool validIp(const std::string& s) {
    std::smatch m;
    static const std::regex re("([0-9]+)\\.([0-9]+)\\.([0-9]+)\\.([0-9]+)");
    if (!std::regex_match(s, m, re)) return false;
    int a = std::stoi(m[1]), b = std::stoi(m[2]), c = std::stoi(m[3]), d = std::stoi(m[4]);
    // The outer parts leave out 0 and 255, the inner ones allow them. The pattern admits no sign,
    // so the inner parts need no lower check.
    return a >= 1 && a <= 254 && b <= 255 && c <= 255 && d >= 1 && d <= 254;
}
bool inRange(const std::string& s, std::int64_t lo, std::int64_t hi) {
    // stoll would read 12 from "12ab" and ignore the rest, so the whole text is checked before the
    // conversion.
    if (!matches(s, "-?[0-9]+")) return false;
    std::int64_t v = std::stoll(s);
    return v >= lo && v <= hi;
}

struct ShapeCase {
    const char* expr;
    // Judges one generated text. std::function lets a row hold a plain function such as validId or
    // a lambda with captures.
    std::function<bool(const std::string&)> ok;
};

// Draws each expression 150 times and stops at the first text of the wrong shape, printing it. The
// names are collected on the way to prove that the table is complete.
TEST(MockEngine, EveryPlaceholderHasItsShape) {
    const std::string phone =
        "(130|131|132|133|135|136|137|138|139|150|151|152|155|156|157|158|159|170|176|177|178|180|181|182|183|185|"
        "186|187|188|189|199)[0-9]{8}";
    // Describes digits and separators, not valid dates. Some lambdas below capture these two by
    // reference, which works because the table is used up within this function.
    const std::string date = "[0-9]{4}-[0-9]{2}-[0-9]{2}", time = "[0-9]{2}:[0-9]{2}:[0-9]{2}";
    // Several rows pin down fallbacks. @integer(200) has a lower bound above the default upper one
    // and gives 200. @string(8) names no known pool, so it draws five characters from the mixed
    // one, and LOWER is unknown too, as pool names are case-sensitive. @image(64X48) needs a small
    // x and gets a random size. @city(yes) adds no province, since the argument has to be true.
    const ShapeCase cases[] = {
        {"@id", validId},
        {"@ip", validIp},
        {"@url", [](auto& s) {
             return matches(s, "https?://(www\\.example\\.com|api\\.example\\.com|static\\.example\\.com|example\\.org)/"
                               "[a-z]{3,8}");
         }},
        {"@email", [](auto& s) {
             // The number before the @ runs from 1 to 99 without a leading zero.
             return matches(s, "[a-z]{4,9}([1-9]|[1-9][0-9])@(qq\\.com|163\\.com|gmail\\.com|outlook\\.com|example\\.com)");
         }},
        {"@domain", [](auto& s) { return matches(s, "[a-z]{4,10}\\.(com|cn|net|org|io)"); }},
        {"@image", [](auto& s) {
             return matches(s, "https://picsum\\.photos/seed/[a-z0-9]{8}/[2-8]00/[2-8]00");
         }},
        {"@image(64x48)", [](auto& s) { return matches(s, "https://picsum\\.photos/seed/[a-z0-9]{8}/64/48"); }},
        {"@image(64X48)", [](auto& s) { return matches(s, "https://picsum\\.photos/seed/[a-z0-9]{8}/[2-8]00/[2-8]00"); }},
        {"@phone", [phone](auto& s) { return matches(s, phone.c_str()); }},
        {"@mobile", [phone](auto& s) { return matches(s, phone.c_str()); }},
        {"@tel", [phone](auto& s) { return matches(s, phone.c_str()); }},
        {"@zip", [](auto& s) { return matches(s, "[0-9]{6}"); }},
        {"@zipcode", [](auto& s) { return matches(s, "[0-9]{6}"); }},
        {"@uuid", [](auto& s) { return matches(s, "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"); }},
        {"@guid", [](auto& s) { return matches(s, "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"); }},
        {"@bool", [](auto& s) { return s == "true" || s == "false"; }},
        {"@boolean", [](auto& s) { return s == "true" || s == "false"; }},
        {"@pick", [](auto& s) { return s == "A"; }},
        {"@pick('a,b', c)", [](auto& s) { return s == "a,b" || s == "c"; }},
        {"@integer", [](auto& s) { return inRange(s, 0, 100); }},
        {"@integer(-3, 3)", [](auto& s) { return inRange(s, -3, 3); }},
        {"@integer(200)", [](auto& s) { return s == "200"; }},
        {"@natural", [](auto& s) { return inRange(s, 1, 1000); }},
        {"@natural(5, 6)", [](auto& s) { return inRange(s, 5, 6); }},
        {"@float", [](auto& s) { return matches(s, "[0-9]{1,3}\\.[0-9]{2}") && std::stod(s) <= 100; }},
        {"@string", [](auto& s) { return matches(s, "[a-zA-Z0-9]{5}"); }},
        {"@string(8)", [](auto& s) { return matches(s, "[a-zA-Z0-9]{5}"); }},
        {"@string(lower, 4, 8)", [](auto& s) { return matches(s, "[a-z]{4,8}"); }},
        {"@string(upper, 3)", [](auto& s) { return matches(s, "[A-Z]{3}"); }},
        {"@string(number, 2, 3)", [](auto& s) { return matches(s, "[0-9]{2,3}"); }},
        {"@string(LOWER, 3)", [](auto& s) { return matches(s, "[a-zA-Z0-9]{3}"); }},
        {"@character", [](auto& s) { return matches(s, "[a-zA-Z0-9]"); }},
        {"@now", [&](auto& s) { return matches(s, (date + " " + time).c_str()); }},
        {"@datetime", [&](auto& s) { return matches(s, (date + " " + time).c_str()); }},
        {"@date", [&](auto& s) { return matches(s, date.c_str()); }},
        {"@date(yyyy)", [&](auto& s) { return matches(s, date.c_str()); }},
        {"@date(YYYY年MM月DD日)", [](auto& s) { return matches(s, "[0-9]{4}年[0-9]{2}月[0-9]{2}日"); }},
        {"@time", [&](auto& s) { return matches(s, time.c_str()); }},
        {"@time(mm:ss)", [](auto& s) { return matches(s, "[0-5][0-9]:[0-5][0-9]"); }},
        {"@timestamp", [](auto& s) { return matches(s, "1[0-9]{12}"); }},
        {"@cfirst", [](auto& s) { return runsFrom(s, kSurnames, 1, 1); }},
        {"@clast", [](auto& s) { return runsFrom(s, kGivens, 1, 2); }},
        {"@cname", [](auto& s) {
             auto rs = runes(s);
             // The size check guards rs[0]. The surname is then cut off by its byte length,
             // leaving one or two given-name characters.
             return rs.size() >= 2 && kSurnames.find(rs[0]) != std::string::npos &&
                    runsFrom(s.substr(rs[0].size()), kGivens, 1, 2);
         }},
        {"@CName", [](auto& s) { return runes(s).size() >= 2; }},
        {"@cword", [](auto& s) { return runsFrom(s, kGivens, 3, 3); }},
        {"@word(2, 4)", [](auto& s) { return runsFrom(s, kGivens, 2, 4); }},
        {"@cword(5, 2)", [](auto& s) { return runsFrom(s, kGivens, 5, 5); }},
        {"@ctitle", [](auto& s) { return runsFrom(s, kGivens, 4, 8); }},
        {"@ctitlex(10)", [](auto& s) { return runsFrom(s, kGivens, 10, 10); }},
        {"@csentence", [](auto& s) { return runsFrom(s, kGivens, 8, 16, "。"); }},
        {"@csentence(20)", [](auto& s) { return runsFrom(s, kGivens, 20, 20, "。"); }},
        {"@cparagraph", [](auto& s) {
             auto rs = runes(s);
             // Two sentences, the last character being a full stop. Without the two full stops,
             // the bounds of 22 and 42 leave 20 to 40 characters of text. The count of two also
             // makes sure that rs is not empty when back() is called.
             return std::count(rs.begin(), rs.end(), "。") == 2 && rs.back() == "。" && rs.size() >= 22 &&
                    rs.size() <= 42;
         }},
        {"@province", [](auto& s) { return oneOf(s, kProvinces); }},
        {"@city", [](auto& s) { return concatOf(s, {&kCities}, 0, "市"); }},
        {"@city(yes)", [](auto& s) { return concatOf(s, {&kCities}, 0, "市"); }},
        {"@city(true)", [](auto& s) { return concatOf(s, {&kProvinces, &kCities}, 0, "市"); }},
        {"@county", [](auto& s) { return oneOf(s, kCounties); }},
        {"@county(true)", [](auto& s) {
             // Tries each county as the ending and needs province, city and 市 before it: 广东省深圳市南山区
             // ends in 南山区 and leaves 广东省深圳市.
             for (const auto& c : kCounties)
                 if (s.size() > c.size() && s.compare(s.size() - c.size(), c.size(), c) == 0 &&
                     concatOf(s.substr(0, s.size() - c.size()), {&kProvinces, &kCities}, 0, "市"))
                     return true;
             return false;
         }},
    };
    seedRandom(2024);
    std::set<std::string> names;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expr);
        auto ph = matchPlaceholder(c.expr);
        ASSERT_TRUE(ph);
        std::string lower(ph->name);
        // The cast is needed because tolower is undefined for a negative char. Lower case makes
        // @CName and @cname count as one name.
        for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        names.insert(lower);
        std::set<std::string> seen;
        for (int k = 0; k < 150; ++k) {
            std::string s = Generate(c.expr);
            ASSERT_TRUE(c.ok(s)) << s;
            seen.insert(s);
        }
        if (std::string_view(c.expr) == "@cname") {
            // Guards against a generator that is stuck on a few values, which the shape check
            // alone would accept.
            EXPECT_GE(seen.size(), 100u) << "names vary";
        }
    }
    // A new placeholder needs a row above and a higher count here; variants of one name with other
    // arguments do not change it.
    EXPECT_EQ(names.size(), 38u) << "every name of the placeholder table is exercised";
}

TEST(MockEngine, DrawsReachBothEndsOfTheirRanges) {
    seedRandom(5);
    std::set<std::string> ints, bools, lens;
    for (int k = 0; k < 2000; ++k) {
        ints.insert(Generate("@integer(1, 3)"));
        bools.insert(Generate("@bool"));
        lens.insert(std::to_string(runes(Generate("@clast")).size()));
    }
    // Equal sets show two things: both bounds are included, and nothing outside them appears. With
    // 2000 draws a missing value is no accident.
    EXPECT_EQ(ints, (std::set<std::string>{"1", "2", "3"}));
    EXPECT_EQ(bools, (std::set<std::string>{"false", "true"}));
    EXPECT_EQ(lens, (std::set<std::string>{"1", "2"}));
    // The full signed range draws without overflow.
    for (int k = 0; k < 100; ++k)
        EXPECT_TRUE(matches(Generate("@integer(-9223372036854775808, 9223372036854775807)"), "-?[0-9]+"));
}

// ---------------------------------------------------------------------------------------------
// Bounds on what one template can make.

TEST(MockEngine, PlaceholderOutputIsBounded) {
    seedRandom(9);
    EXPECT_EQ(runes(Generate("@cword(100000000)")).size(), kMaxPlaceholderChars);
    // Even the lower bound of 20000 lies above the cap, so the drawn length does not matter and
    // the size is exact. The upper bound would not fit in 32 bits.
    EXPECT_EQ(Generate("@string(lower, 20000, 90000000000)").size(), kMaxPlaceholderChars);
    auto para = runes(Generate("@cparagraph(1000000)"));
    EXPECT_EQ(std::count(para.begin(), para.end(), "。"), kMaxParagraphSentences);
    EXPECT_LE(Generate("@float(0, 1, 1000000000)").size(), kMaxPlaceholderChars);
    // Text copied from the arguments is cut as well, not just text that is drawn.
    std::string longPick = "@pick(" + std::string(20000, 'x') + ")";
    EXPECT_EQ(Generate(longPick).size(), kMaxPlaceholderChars);
    // A long pick of Chinese text is cut on a character boundary.
    std::string han;
    for (int k = 0; k < 12000; ++k) han += "中";
    // 12000 characters go in as 36000 bytes. The cap counts characters, so the result has three
    // bytes for each one kept.
    EXPECT_EQ(Generate("@pick(" + han + ")").size(), kMaxPlaceholderChars * 3);
}

TEST(MockEngine, BodyOutputIsBounded) {
    // Each placeholder makes 10,000 characters of three bytes; the body stops generating after
    // 1 MiB and the later placeholders give empty text.
    std::string tmpl = "[";
    // 60 strings of 30000 bytes would make 1800000 bytes, well beyond the limit of 1048576.
    for (int k = 0; k < 60; ++k) tmpl += std::string(k ? "," : "") + "\"@cword(10000)\"";
    tmpl += "]";
    auto v = parseJSON(tmpl);
    ASSERT_TRUE(v);
    // Walks the parsed value directly so that the bytes of the strings can be added up without
    // quotes and layout.
    JsonValue out = walkGenerate(*v);
    std::size_t total = 0, empty = 0;
    for (const auto& e : out.array) {
        total += e.string.size();
        if (e.string.empty()) ++empty;
    }
    EXPECT_GE(total, kMaxBodyGenerated);
    // The placeholder that crosses the limit is still written in full, so the excess stays below
    // the 30000 bytes of one string.
    EXPECT_LT(total, kMaxBodyGenerated + 30000);
    // The division rounds up to the number of strings filled: (1048576 + 29999) / 30000 is 35, and
    // 35 strings make 1050000 bytes. The other 25 of the 60 are empty.
    EXPECT_EQ(empty, 60 - (kMaxBodyGenerated + 29999) / 30000);
    std::string body = GenerateJSON(tmpl);
    // The allowance covers one string of excess plus the quotes, commas and indentation of the
    // layout.
    EXPECT_LT(body.size(), kMaxBodyGenerated + 40000);
    EXPECT_NE(body.find("\"\""), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// A template compiled once and rendered per request answers what GenerateJSON answers.

TEST(MockEngine, CompiledTemplateRendersWhatGenerateJSONGives) {
    std::vector<std::string> templates;
    // Includes the texts that are not valid JSON, which the compiled form has to give back
    // unchanged as well.
    for (const auto& c : layoutCases()) templates.push_back(c.in);
    // Every placeholder name, with and without arguments, in objects, arrays and alone.
    const char* names[] = {"id", "ip", "url", "email", "domain", "image", "phone", "mobile", "tel", "zip", "zipcode",
                           "uuid", "guid", "bool", "boolean", "pick", "integer", "natural", "float", "string",
                           "character", "cfirst", "clast", "cname",
                           "cword", "word", "ctitle", "ctitlex", "csentence", "cparagraph", "province", "city",
                           "county"};
    std::string all = "{", list = "[";
    for (const char* n : names) {
        // The blanks around the placeholder make the compiled form trim as well; the list below
        // has it without blanks. A size above 1 means that an entry already follows the opening
        // bracket, so a comma is due.
        all += std::string(all.size() > 1 ? "," : "") + "\"k_" + n + "\": \" @" + n + " \"";
        list += std::string(list.size() > 1 ? "," : "") + "\"@" + n + "\"";
        templates.push_back(std::string("@") + n);
    }
    templates.push_back(all + "}");
    templates.push_back(list + "]");
    // Mixes nesting, plain values, a repeated key and quoted arguments. Keys are written in sorted
    // order rather than template order, so a compiled form that drew in another order would give
    // other values.
    templates.push_back(R"J({"user":{"id":"@id","name":"@cname","age":"@integer(18, 60)","vip":"@bool",
        "avatar":"@image(100x100)","city":"@city(true)","address":"@county(true)",
        "orderId":"@string(number, 12)","title":"@ctitle(4, 8)",
        "amount":"@float(10, 500, 2)","status":"@pick(paid, shipped, done)","remark":"@csentence(8, 16)",
        "tags":["@cword(2)", 1.5, null, true, {"b":"@natural(1, 9)","a":"x"}],"b":1,"b":"@pick(\"q, r\")"},
        "float":"@float(-1, 1)","guid":"@guid","s":"@string(upper, 3, 9)"})J");
    // Past the body's bound the later placeholders give empty text.
    std::string big = "[";
    for (int k = 0; k < 60; ++k) big += std::string(k ? "," : "") + "\"@cword(10000)\"";
    templates.push_back(big + "]");
    // The deepest nesting that is still accepted, with a placeholder at the bottom to show that it
    // is replaced there.
    std::string deep(kMaxTemplateDepth, '[');
    templates.push_back(deep + "\"@integer\"" + std::string(kMaxTemplateDepth, ']'));

    for (const std::string& t : templates) {
        auto compiled = compileTemplate(t);
        ASSERT_TRUE(compiled);
        for (std::uint64_t seed : {1u, 2u, 77u}) {
            // Both ways start from the same seed and so see the same random sequence; without the
            // second call the render would go on where GenerateJSON stopped.
            seedRandom(seed);
            std::string want = GenerateJSON(t);
            seedRandom(seed);
            std::string got = renderTemplate(*compiled);
            ASSERT_EQ(got, want) << "template: " << t.substr(0, 200) << " seed " << seed;
            // And the draws that follow are the same too: no more, no fewer were taken.
            std::string after = Generate("@string(number, 20)");
            // Replays the GenerateJSON run to get the reference for the next draw. A render that
            // took one draw too many could still give equal text, but the 20 digits drawn after it
            // would differ.
            seedRandom(seed);
            (void)GenerateJSON(t);
            EXPECT_EQ(Generate("@string(number, 20)"), after) << t.substr(0, 200);
        }
    }

    // The clock's placeholders read the time on each call: equal unless the clock moved between
    // the two, so a few tries.
    for (const char* t : {"@now", R"J({"a":"@datetime","b":"@date(YYYY/MM/DD)","c":"@time(HH-mm)"})J",
                          R"J(["@timestamp", "@integer"])J"}) {
        auto compiled = compileTemplate(t);
        bool same = false;
        for (int attempt = 0; attempt < 50 && !same; ++attempt) {
            seedRandom(3);
            std::string want = GenerateJSON(t);
            // With the seed restored, the @integer in the last template draws the same value, so
            // only the clock can make the two texts differ and a further try can succeed.
            seedRandom(3);
            same = renderTemplate(*compiled) == want;
        }
        EXPECT_TRUE(same) << t;
    }
}

}  // namespace
}  // namespace tavirex::mocksrv
