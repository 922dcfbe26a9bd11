// Request binding: the first JSON value, member names without regard to case, type checks,
// null and missing members, and the rules required, email, min and max.
#include <gtest/gtest.h>

#include <tuple>

#include <boost/json/serialize.hpp>

#include "httpkit/bind.hpp"

using namespace tavirex::httpkit;

namespace {

// The fields of a typical request record, bound with a representative set of rules.
struct Record {
    // Starts non-empty, and age starts at 7, so a field left alone by null or a missing member can
    // be told from one overwritten with an empty value.
    std::string name = "keep";
    std::string email;
    std::int64_t age = 7;
    int small = 0;
    double ratio = 0;
    bool admin = false;
    std::vector<std::string> tags;
    std::map<std::string, std::string> headers;
    boost::json::value extra;

    // Runs every field through one Binder in a single chain and reports only the final state.
    // Email carries no rule here, so bodies without it still bind, and a body that breaks any one
    // rule or type makes the whole call return false.
    bool bind(std::string_view body) {
        Binder b(body);
        // The bounds mean something different per type: characters for name, the value itself for
        // age, and the number of entries for tags. So "a" fails min 2, 151 fails max 150, and a
        // list of four fails max 3.
        b.field("name", name, {.min = 2, .max = 5})
            .field("email", email)
            .field("age", age, {.min = 0, .max = 150})
            .field("small", small)
            .field("ratio", ratio)
            .field("admin", admin)
            .field("tags", tags, {.max = 3})
            .field("headers", headers)
            .field("extra", extra);
        return b.ok();
    }
};

// Each row lists only the members worth checking; a field the body does not set is expected at its
// starting value from Record, such as "keep" or 7.
TEST(Bind, AcceptsAndFills) {
    struct {
        const char* body;
        std::string name;
        std::int64_t age;
        bool admin;
        std::size_t tags;
    } cases[] = {
        {R"({"name":"ann","age":30,"admin":true,"tags":["a","b"]})", "ann", 30, true, 2},
        // Case-insensitive names; unknown members ignored.
        {R"({"NAME":"bob","Age":1,"unknown":{"deep":[1,2]}})", "bob", 1, false, 0},
        // An exact match wins over a case-insensitive one, wherever it stands.
        {R"({"NAME":"upper","name":"low"})", "low", 7, false, 0},
        {R"({"name":"low","NAME":"upper"})", "low", 7, false, 0},
        // null and missing members leave the fields as they were.
        {R"({"name":null,"age":null,"tags":null})", "keep", 7, false, 0},
        {R"({})", "keep", 7, false, 0},
        {"null", "keep", 7, false, 0},
        // Only the first JSON value counts; what follows it is not read.
        {R"({"name":"one"} {"name":"two"})", "one", 7, false, 0},
        {R"({"name":"one"}garbage)", "one", 7, false, 0},
        // Counting characters, not bytes: five Chinese characters are within max 5.
        {"{\"name\":\"\xe4\xb8\x80\xe4\xba\x8c\xe4\xb8\x89\xe5\x9b\x9b\xe4\xba\x94\"}",
         "\xe4\xb8\x80\xe4\xba\x8c\xe4\xb8\x89\xe5\x9b\x9b\xe4\xba\x94", 7, false, 0},
        {R"({"age":0})", "keep", 0, false, 0},
        {R"({"age":150,"tags":["a",null,"c"]})", "keep", 150, false, 3},
        {"  \n{\"age\":-0}", "keep", 0, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // A new Record per row is essential, because null and missing members leave fields
        // untouched and a value from the row before would otherwise show through.
        Record r;
        // A failed assertion here ends the whole test, so later rows do not run; the trace set
        // above names the body that stopped it.
        ASSERT_TRUE(r.bind(c.body));
        EXPECT_EQ(r.name, c.name);
        EXPECT_EQ(r.age, c.age);
        EXPECT_EQ(r.admin, c.admin);
        // Only the size is compared. In ["a",null,"c"] the null still takes up a place, so the
        // list has 3 entries and just fits the max of 3.
        EXPECT_EQ(r.tags.size(), c.tags);
    }
}

// Checks the verdict only and says nothing about what the fields hold after a refusal. Notable
// rows: 1e2 is refused for an integer although its value is 100, 9223372036854775808 is one above
// the largest signed 64-bit value, and 2147483648 is one above the largest 32-bit int.
TEST(Bind, Refuses) {
    const char* cases[] = {
        "",
        "   ",
        "{",
        R"({"name":"ann",)",
        "[]",
        R"("text")",
        "42",
        // Wrong JSON types.
        R"({"name":5})",
        R"({"name":true})",
        R"({"age":"30"})",
        R"({"age":30.5})",
        R"({"age":1e2})",
        R"({"age":9223372036854775808})",
        R"({"small":2147483648})",
        R"({"ratio":"1.5"})",
        R"({"admin":1})",
        R"({"tags":"a"})",
        R"({"tags":[1]})",
        R"({"headers":[]})",
        R"({"headers":{"a":1}})",
        // Broken rules.
        R"({"name":"a"})",
        R"({"name":"abcdef"})",
        R"({"age":-1})",
        R"({"age":151})",
        R"({"tags":["a","b","c","d"]})",
    };
    // Uses EXPECT and prints the body, so one wrongly accepted input does not hide the others.
    for (const char* body : cases) {
        Record r;
        EXPECT_FALSE(r.bind(body)) << body;
    }
}

// Covers the conversions that are allowed, then the edges of the 64-bit range. An integer literal
// may fill a double, although a fractional number may not fill an integer.
TEST(Bind, NumbersAndValues) {
    Record r;
    ASSERT_TRUE(r.bind(R"({"ratio":3,"small":-5,"headers":{"X-A":"1","b":null},"extra":{"k":[1,"x"]}})"));
    EXPECT_EQ(r.ratio, 3.0);
    EXPECT_EQ(r.small, -5);
    // A null inside the map keeps its key and yields an empty string, whereas a number in the same
    // place makes the bind fail.
    EXPECT_EQ(r.headers, (std::map<std::string, std::string>{{"X-A", "1"}, {"b", ""}}));
    // A field of type boost::json::value takes any JSON as it stands; serializing it again gives a
    // compact text that is easy to compare.
    EXPECT_EQ(boost::json::serialize(r.extra), R"({"k":[1,"x"]})");

    // The whole signed 64-bit range, and not one beyond it.
    for (auto [body, ok, want] : {std::tuple{R"({"n":9223372036854775807})", true, INT64_MAX},
                                  std::tuple{R"({"n":-9223372036854775808})", true, INT64_MIN},
                                  std::tuple{R"({"n":9223372036854775808})", false, std::int64_t(0)},
                                  std::tuple{R"({"n":-9223372036854775809})", false, std::int64_t(0)}}) {
        std::int64_t n = 0;
        Binder b(body);
        b.field("n", n);
        // The verdict is checked for every row, but n only for accepted ones, so the 0 in the
        // refused rows is a filler and not an expected result.
        EXPECT_EQ(b.ok(), ok) << body;
        if (ok) { EXPECT_EQ(n, want); }
    }
}

// The first row passes, and each later row spoils exactly one member of it. What counts as zero
// depends on the type: 0 fails for the integer n but passes for the JSON value v, and an empty
// list passes while a null or missing one fails.
TEST(Bind, RequiredMeansPresentAndNotZero) {
    struct {
        const char* body;
        bool ok;
    } cases[] = {
        {R"({"s":"x","n":1,"b":true,"l":[],"v":0})", true},
        {R"({"s":"","n":1,"b":true,"l":[],"v":0})", false},
        {R"({"s":"x","n":0,"b":true,"l":[],"v":0})", false},
        {R"({"s":"x","n":1,"b":false,"l":[],"v":0})", false},
        {R"({"s":"x","n":1,"b":true,"v":0})", false},
        {R"({"s":"x","n":1,"b":true,"l":null,"v":0})", false},
        {R"({"s":"x","n":1,"b":true,"l":[]})", false},
        {R"({"s":"x","n":1,"b":true,"l":[],"v":null})", false},
    };
    for (const auto& c : cases) {
        // The targets are declared inside the loop so that every row starts from empty values and
        // nothing bound by an earlier row can satisfy a later one.
        std::string s;
        std::int64_t n = 0;
        bool b = false;
        std::vector<std::string> l;
        boost::json::value v;
        Binder bind(c.body);
        bind.field("s", s, {.required = true})
            .field("n", n, {.required = true})
            .field("b", b, {.required = true})
            .field("l", l, {.required = true})
            .field("v", v, {.required = true});
        EXPECT_EQ(bind.ok(), c.ok) << c.body;
    }
}

// Runs each address through valid_email directly and then through a Binder with the email rule, so
// the two must agree. The domain needs a dot, which is why user@localhost fails, while non-ASCII
// letters are accepted before the @.
TEST(Bind, EmailRule) {
    struct {
        const char* email;
        bool ok;
    } cases[] = {
        {"user@example.com", true},
        {"first.last+tag@sub.example.org", true},
        {"a@b.co", true},
        {"\"quoted name\"@example.com", true},
        {"\xe7\x94\xa8\xe6\x88\xb7@example.com", true},
        {"", false},
        {"plain", false},
        {"@example.com", false},
        {"user@", false},
        {"user@localhost", false},
        {"user@@example.com", false},
        {".user@example.com", false},
        {"user.@example.com", false},
        {"us..er@example.com", false},
        {"user@-example.com", false},
        {"user@example..com", false},
        {"user@example.c0m1", false},
        {"us er@example.com", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(valid_email(c.email), c.ok) << c.email;
        std::string field;
        // The address is pasted into the JSON text without escaping, which works as long as a row
        // holds no quote or backslash. A new row with either would test the JSON parser instead of
        // the rule.
        Binder b(std::string("{\"email\":\"") + c.email + "\"}");
        // Required is not set, yet the row with an empty address still expects a failure: a
        // present but empty string breaks the email rule by itself.
        b.field("email", field, {.email = true});
        // A quoted local part holds quotes that the JSON text above does not escape.
        if (std::string_view(c.email).find('"') == std::string_view::npos) { EXPECT_EQ(b.ok(), c.ok) << c.email; }
    }
}

// The first member is a number bound to a string, so it fails; the second is perfectly valid,
// which makes its unchanged value proof that the chain stopped.
TEST(Bind, AFailedFieldStopsTheRest) {
    std::string a = "a0", b = "b0";
    Binder bind(R"({"a":1,"b":"set"})");
    bind.field("a", a).field("b", b);
    EXPECT_FALSE(bind.ok());
    // Had the second call still bound its member, this would read "set".
    EXPECT_EQ(b, "b0");
}

// A number has no closing character, so its end is known only once the input is known to be over.
// "12" must therefore be accepted as complete, while "-" and "nul" are beginnings of values that
// never finish.
TEST(ParseFirstJson, NumberAtTheEndOfTheInput) {
    boost::json::value v;
    ASSERT_TRUE(parse_first_json("12", v));
    EXPECT_EQ(v.as_int64(), 12);
    ASSERT_TRUE(parse_first_json("[1] [2]", v));
    EXPECT_EQ(boost::json::serialize(v), "[1]");
    EXPECT_FALSE(parse_first_json("-", v));
    EXPECT_FALSE(parse_first_json("nul", v));
}

}  // namespace
