// The /v1/echo routes over real HTTP against the whole server.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "support/test_server.hpp"

using namespace tavirex;
namespace json = boost::json;

namespace {

// One server serves the whole suite, so a test may not count on a fresh one or leave anything
// behind that another would notice.
class EchoRoutes : public ::testing::Test {
protected:
    // gtest calls this once before the first test of the suite and the counterpart below once
    // after the last, so the pointer is valid in every test body. The suite owns the server and
    // has to delete it itself.
    static void SetUpTestSuite() { srv_ = new test::TestServer(); }
    static void TearDownTestSuite() {
        delete srv_;
        srv_ = nullptr;
    }
    static test::Reply call(std::string_view method, std::string_view target, std::string_view body = {},
                            const std::vector<httpkit::Header>& headers = {}) {
        return test::request(srv_->port(), method, target, body, headers);
    }
    // Throws when the body isn't a JSON object, which fails the test. The result is a value of its
    // own, so it can outlive the reply.
    static json::object answer(const test::Reply& r) { return json::parse(r.body).as_object(); }
    static test::TestServer* srv_;
};
test::TestServer* EchoRoutes::srv_ = nullptr;

// Builds the body by hand so that tests can choose the boundary, the order of parts and repeated
// names. Names and file names are inserted without escaping, so they may not contain quotes.
std::string multipartBody(std::string_view boundary,
                          const std::vector<std::tuple<std::string, std::string, std::string>>& parts) {
    // parts: name, filename ("" for a text field), content
    std::string b;
    for (const auto& [name, filename, content] : parts) {
        b += "--" + std::string(boundary) + "\r\n";
        b += "Content-Disposition: form-data; name=\"" + name + "\"";
        // The file name is what makes a part a file; a text field gets neither it nor a
        // Content-Type.
        if (!filename.empty()) b += "; filename=\"" + filename + "\"\r\nContent-Type: application/octet-stream";
        // The blank line ends the part's headers. The line break after the content belongs to the
        // next boundary and isn't part of the value.
        b += "\r\n\r\n" + content + "\r\n";
    }
    // The two extra dashes mark the end of the whole body.
    b += "--" + std::string(boundary) + "--\r\n";
    return b;
}

}  // namespace

TEST_F(EchoRoutes, GetDescribesTheRequestWithMembersInByteOrder) {
    auto r = call("GET", "/v1/echo/get?a=1&a=2&b=x");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.get("Content-Type"), "application/json; charset=utf-8");
    // A name given twice becomes an array, a single one a plain string. The headers member is
    // empty although an HTTP/1.1 request carries Host, which is left out.
    EXPECT_EQ(r.body, R"({"headers":{},"method":"GET","ok":true,"path":"/v1/echo/get",)"
                      R"("query":{"a":["1","2"],"b":"x"},"service":"tavirex-echo"})");
}

// A plus sign becomes a blank and a name without = gets an empty value. A pair with a broken
// escape or a semicolon is dropped alone, and the pairs around it survive.
TEST_F(EchoRoutes, QueryDecodingAndPathDecoding) {
    auto r = call("GET", "/v1/echo/get?q=a+b%21&empty&bad=%zz&semi=1;2&%E4%BD%A0=%3C");
    auto q = answer(r)["query"].as_object();
    EXPECT_EQ(q["q"], "a b!");
    EXPECT_EQ(q["empty"], "");
    // Asked with contains, because operator[] on a Boost.JSON object would insert a null member
    // for a missing key.
    EXPECT_FALSE(q.contains("bad"));
    EXPECT_FALSE(q.contains("semi"));
    EXPECT_EQ(q["你"], "<");
    EXPECT_NE(r.body.find(R"("\u003c")"), std::string::npos);

    // %65 is the letter e, so the route is matched, and the path reported, after decoding.
    auto p = answer(call("GET", "/v1/%65cho/get"));
    EXPECT_EQ(p["path"], "/v1/echo/get");
}

// Names are merged without regard to case and shown in canonical form. Repeated headers are listed
// in the order sent, and a value with a comma stays one entry.
TEST_F(EchoRoutes, HeadersAreCanonicalTrimmedAndRepeatedOnesListed) {
    auto r = call("GET", "/v1/echo/get", {},
                  {{"x-multi", "one"}, {"X-MULTI", "two, three"}, {"accept", "  text/plain  "}, {"X-Once", "v"}});
    auto h = answer(r)["headers"].as_object();
    EXPECT_FALSE(h.contains("Host"));
    ASSERT_TRUE(h["X-Multi"].is_array());
    EXPECT_EQ(h["X-Multi"].as_array(), (json::array{"one", "two, three"}));
    EXPECT_EQ(h["Accept"], "text/plain");
    EXPECT_EQ(h["X-Once"], "v");
}

// A known path with another method gives 404, not 405, and HEAD isn't answered by the GET route.
TEST_F(EchoRoutes, OtherMethodsOnEchoPathsAreUnmatched) {
    EXPECT_EQ(call("POST", "/v1/echo/get").status, 404);
    EXPECT_EQ(call("GET", "/v1/echo/json").status, 404);
    EXPECT_EQ(call("HEAD", "/v1/echo/get").status, 404);
}

// The body comes back as a string whether or not it is JSON. A byte that isn't valid UTF-8 can't
// stand in a JSON string and turns into U+FFFD. That literal is split because \xffb would be read
// as one escape.
TEST_F(EchoRoutes, JsonEchoesTheRawBody) {
    struct Case {
        std::string body;
        std::string want;
    };
    for (const Case& c : std::vector<Case>{
             {"not json {", "not json {"},
             {"", ""},
             {R"({"a":1})", R"({"a":1})"},
             {std::string("a\xff" "b", 3), "a\xEF\xBF\xBD" "b"},
         }) {
        auto r = call("POST", "/v1/echo/json", c.body, {{"Content-Type", "text/plain"}});
        ASSERT_EQ(r.status, 200) << c.body;
        EXPECT_EQ(answer(r)["bodyRaw"], c.want.c_str()) << c.body;
    }
}

// The media type is compared without regard to case or parameters. Another type isn't an error:
// the answer is still 200, with an empty form.
TEST_F(EchoRoutes, FormParsesOnlyUrlEncodedBodies) {
    struct Case {
        std::string content_type;
        std::string body;
        std::string want;  // the "form" member
    };
    for (const Case& c : std::vector<Case>{
             {"application/x-www-form-urlencoded", "a=1&a=2", R"({"a":["1","2"]})"},
             {"Application/X-WWW-Form-URLEncoded; charset=UTF-8", "x=a+b&y=%41", R"({"x":"a b","y":"A"})"},
             {"application/x-www-form-urlencoded", "ok=1&bad=%g1&semi=a;b&=v", R"({"":"v","ok":"1"})"},
             {"application/json", "a=1&a=2", "{}"},
             {"", "a=1", "{}"},
             {"multipart/form-data; boundary=x", "a=1", "{}"},
         }) {
        std::vector<httpkit::Header> h;
        // An empty type in the table means that the header isn't sent at all.
        if (!c.content_type.empty()) h.push_back({"Content-Type", c.content_type});
        auto r = call("POST", "/v1/echo/form?q=1", c.body, h);
        ASSERT_EQ(r.status, 200) << c.content_type;
        auto body = answer(r);
        EXPECT_EQ(json::serialize(body["form"]), c.want) << c.content_type << " " << c.body;
        // The query is reported apart from the form, so it appears even when the body isn't
        // parsed.
        EXPECT_EQ(body["query"].as_object()["q"], "1");
    }
}

TEST_F(EchoRoutes, FormOverTenMebibytesIsNotParsed) {
    std::string body = "a=1&b=";
    // The prefix takes 6 bytes, so 10,485,754 letters fill the body to exactly 10 MiB, which is
    // still parsed.
    std::string at_limit = body + std::string(10 * 1024 * 1024 - body.size(), 'x');
    auto r = call("POST", "/v1/echo/form", at_limit, {{"Content-Type", "application/x-www-form-urlencoded"}});
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(answer(r)["form"].as_object()["a"], "1");

    auto over = call("POST", "/v1/echo/form", at_limit + "y", {{"Content-Type", "application/x-www-form-urlencoded"}});
    ASSERT_EQ(over.status, 200);
    // One byte more and nothing is parsed: even a=1 from the start is gone, so the form isn't
    // built from a truncated body.
    EXPECT_EQ(json::serialize(answer(over)["form"]), "{}");
}

TEST_F(EchoRoutes, UnusedBodiesAreDrainedSoTheConnectionCarriesOn) {
    // The route doesn't parse text/plain, but the five bytes have to be read off the connection
    // all the same. If they stayed, the next request line would begin with "helloGET".
    std::string first =
        "POST /v1/echo/form HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello";
    std::string second = "GET /v1/echo/get?n=2 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    // Both requests go out in one piece, so the second reply proves that the server found where
    // the first body ended.
    std::string out = test::raw_exchange(srv_->port(), first + second);
    EXPECT_NE(out.find(R"("form":{})"), std::string::npos) << out;
    EXPECT_NE(out.find(R"("query":{"n":"2"})"), std::string::npos) << out;
}

// The 3 MiB upload is left out of the form, the repeated title becomes a list, and a line break
// inside a value survives. The members are in byte order, so note comes before title although it
// was sent last.
TEST_F(EchoRoutes, MultipartEchoesTextFieldsOnly) {
    std::string body = multipartBody("XyZ", {{"title", "", "hello world"},
                                             {"upload", "a.bin", std::string(3 * 1024 * 1024, '\0')},
                                             {"title", "", "second"},
                                             {"note", "", "line1\r\nline2"}});
    auto r = call("POST", "/v1/echo/multipart", body, {{"Content-Type", "multipart/form-data; boundary=XyZ"}});
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(json::serialize(answer(r)["form"]), R"({"note":"line1\r\nline2","title":["hello world","second"]})");
}

// The field stands after the 20 MiB file, so the reader has to get past the file to find it. The
// boundary is also accepted in quotes.
TEST_F(EchoRoutes, MultipartFileLargerThanTheMemoryLimitIsSkipped) {
    std::string body = multipartBody("b0und", {{"upload", "big.bin", std::string(20 * 1024 * 1024, 'f')},
                                               {"field", "", "kept"}});
    auto r = call("POST", "/v1/echo/multipart", body, {{"Content-Type", "multipart/form-data; boundary=\"b0und\""}});
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(json::serialize(answer(r)["form"]), R"({"field":"kept"})");
}

// A body that can't be read gives the same 200 with an empty form as one of the wrong type; the
// caller gets no error.
TEST_F(EchoRoutes, MultipartFailuresGiveAnEmptyForm) {
    std::string good = multipartBody("B", {{"a", "", "1"}});
    struct Case {
        std::string name, content_type, body;
    };
    // Cutting 8 bytes removes the 7 of the closing line "--B--" with its line break, plus one from
    // the break before it. Field a was already complete in front of that, yet it is dropped along
    // with the rest.
    for (const Case& c : std::vector<Case>{
             {"no boundary", "multipart/form-data", good},
             {"other type", "application/x-www-form-urlencoded; boundary=B", good},
             {"no content type", "", good},
             {"truncated", "multipart/form-data; boundary=B", good.substr(0, good.size() - 8)},
             {"text over 8 MiB", "multipart/form-data; boundary=B",
              multipartBody("B", {{"a", "", std::string(8 * 1024 * 1024, 't')}})},
         }) {
        std::vector<httpkit::Header> h;
        if (!c.content_type.empty()) h.push_back({"Content-Type", c.content_type});
        auto r = call("POST", "/v1/echo/multipart", c.body, h);
        ASSERT_EQ(r.status, 200) << c.name;
        EXPECT_EQ(json::serialize(answer(r)["form"]), "{}") << c.name;
    }
}

TEST_F(EchoRoutes, HeadersRouteReportsTheProbe) {
    // The member is present even without the header, as an empty string. When the header is
    // repeated it holds the first value, while the headers member lists both.
    EXPECT_EQ(answer(call("GET", "/v1/echo/headers"))["xTavxProbe"], "");
    auto r = answer(call("GET", "/v1/echo/headers", {}, {{"X-Tavx-Probe", "p1"}, {"X-Tavx-Probe", "p2"}}));
    EXPECT_EQ(r["xTavxProbe"], "p1");
    EXPECT_EQ(r["headers"].as_object()["X-Tavx-Probe"].as_array().size(), 2u);
}

// The X-Tavx-Cookie header replaces Cookie instead of adding to it. In Cookie, quotes around a
// value are removed, a name without = gets an empty value, and names with blanks or values with a
// quote, backslash or non-ASCII byte are dropped singly; a later header wins. The override is
// split by other rules: an empty name is kept, "noeq" is dropped, and "a=b=c" splits at the first
// =.
TEST_F(EchoRoutes, CookiesFollowTheValidityRulesAndTheOverride) {
    struct Case {
        std::vector<httpkit::Header> headers;
        std::string want;
    };
    for (const Case& c : std::vector<Case>{
             {{{"Cookie", "k=1"}, {"X-Tavx-Cookie", "k=2; m = 3"}}, R"({"k":"2","m":"3"})"},
             {{{"Cookie", "a=1; b=\"quoted\"; c=; d"}}, R"({"a":"1","b":"quoted","c":"","d":""})"},
             {{{"Cookie", "bad name=1; ok=2; q=a\"b; s=x\\y; t=\xc3\xa9"}}, R"({"ok":"2"})"},
             {{{"Cookie", "x=1"}, {"Cookie", "x=2; y=3"}}, R"({"x":"2","y":"3"})"},
             {{{"X-Tavx-Cookie", " =e ; noeq ; ;a=b=c;"}}, R"({"":"e","a":"b=c"})"},
             {{}, "{}"},
         }) {
        auto r = call("GET", "/v1/echo/cookies", {}, c.headers);
        ASSERT_EQ(r.status, 200);
        EXPECT_EQ(json::serialize(answer(r)["cookies"]), c.want);
    }
}

TEST_F(EchoRoutes, BearerAcceptsAnyNonEmptyToken) {
    auto ok = call("GET", "/v1/echo/bearer", {}, {{"Authorization", "Bearer  abc.def "}});
    ASSERT_EQ(ok.status, 200);
    auto a = answer(ok);
    EXPECT_EQ(a["authenticated"], true);
    EXPECT_EQ(a["token"], "abc.def");
    EXPECT_EQ(a["service"], "tavirex-echo");

    // The scheme is matched in exact case and needs a token after it. The empty entry stands for a
    // request without the header.
    for (std::string value : {"Bearer", "Bearer ", "bearer abc", "BEARER abc", "Basic abc", ""}) {
        std::vector<httpkit::Header> h;
        if (!value.empty()) h.push_back({"Authorization", value});
        auto r = call("GET", "/v1/echo/bearer", {}, h);
        EXPECT_EQ(r.status, 401) << value;
        EXPECT_EQ(r.body, R"({"error":"missing bearer","ok":false})") << value;
        // Unlike the basic route, this one refuses without a challenge header.
        EXPECT_FALSE(r.headers.has("WWW-Authenticate")) << value;
    }
}

// The scheme is checked before the credentials. Without "Basic" in exact case and something after
// it, the answer is "missing basic" with a challenge; text that isn't padded base64 gives "bad
// basic" without one. Decoded text without a colon counts as the user name in full, and ":pw"
// gives an empty user.
TEST_F(EchoRoutes, BasicReportsTheUserAndRefusesExactly) {
    struct Case {
        std::string authorization;
        int status;
        // The expected user name for a 200, otherwise the complete reply body.
        std::string user_or_body;
        bool challenge;
    };
    for (const Case& c : std::vector<Case>{
             {"Basic YWxpY2U6c2VjcmV0", 200, "alice", false},          // alice:secret
             {"Basic  YWxpY2U6c2VjcmV0  ", 200, "alice", false},
             {"Basic bm9jb2xvbg==", 200, "nocolon", false},             // nocolon
             {"Basic OnB3", 200, "", false},                            // :pw
             {"Basic !!!", 401, R"({"error":"bad basic","ok":false})", false},
             {"Basic bm9jb2xvbg", 401, R"({"error":"bad basic","ok":false})", false},  // padding missing
             {"Basic", 401, R"({"error":"missing basic","ok":false})", true},
             {"basic YWxpY2U6c2VjcmV0", 401, R"({"error":"missing basic","ok":false})", true},
             {"", 401, R"({"error":"missing basic","ok":false})", true},
         }) {
        std::vector<httpkit::Header> h;
        if (!c.authorization.empty()) h.push_back({"Authorization", c.authorization});
        auto r = call("GET", "/v1/echo/basic", {}, h);
        ASSERT_EQ(r.status, c.status) << c.authorization;
        if (c.status == 200) {
            auto a = answer(r);
            EXPECT_EQ(a["user"], c.user_or_body.c_str());
            EXPECT_EQ(a["authenticated"], true);
            // The password is part of what was decoded, but the reply must not repeat it.
            EXPECT_FALSE(a.contains("password"));
        } else {
            EXPECT_EQ(r.body, c.user_or_body) << c.authorization;
        }
        // An absent header reads as an empty string here, so this one comparison also checks that
        // no challenge is sent where none is expected.
        EXPECT_EQ(r.headers.get("WWW-Authenticate"), c.challenge ? "Basic realm=\"tavirex\"" : "")
            << c.authorization;
    }
}
