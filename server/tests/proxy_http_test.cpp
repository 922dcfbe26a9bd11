// POST /v1/proxy/http over real sockets against peers inside the test.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "support/relay_client.hpp"
#include "support/test_server.hpp"
#include "support/upstream.hpp"

namespace tavirex::test {
namespace {
namespace json = boost::json;

// Exercises the relay end to end: a JSON request description is posted to a server under test, the
// relay sends the described request to a listener owned by the test, and the relayed result is
// compared with what that listener saw or sent. The fixture supplies a server and a helper that
// posts a description and checks the envelope of the answer; cases that need malformed input or
// exact text post it themselves. Upstream handlers run while the test waits for its answer and
// pick a behaviour from the request path. The later tests build their own server, because they
// need a shared I/O context or particular environment variables first.
std::string desc(json::object o) { return json::serialize(o); }

// GoogleTest builds a new fixture object for each test, so every TEST_F here starts with its own
// server.
class ProxyHTTP : public ::testing::Test {
protected:
    // As a fixture member it exists before the test body runs and outlives the upstreams declared
    // inside that body.
    TestServer srv;

    // Posts one description and returns the parsed answer. The checks are EXPECT because the
    // ASSERT macros return without a value and cannot be used in a function that returns one;
    // after a mismatch the body is therefore still parsed.
    json::object call(const json::object& s, int expect_status = 200) {
        Reply r = relay(srv.port(), desc(s));
        EXPECT_EQ(r.status, expect_status) << r.body;
        EXPECT_EQ(r.headers.get("Content-Type"), "application/json; charset=utf-8");
        return parse_json(r.body).as_object();
    }
};

// An upstream that answers 200 "ok" and records what it got.
Upstream::Handler answer_ok = [](const UpstreamRequest&, UpstreamReply& r) { r.respond(200, "ok"); };

// Separates three outcomes of reading the description: empty input gives EOF, a readable value
// with missing fields gives one line per field, and malformed or wrongly typed input gives some
// decoder message.
TEST_F(ProxyHTTP, BindingFailures) {
    struct Case {
        const char* body;
        // A null pointer is a third state: the body must bind, so no 400 is expected.
        const char* detail;  // "" when any decoder message will do
    };
    const std::string method_line =
        "Key: 'HttpSpec.Method' Error:Field validation for 'Method' failed on the 'required' tag";
    const std::string url_line = "Key: 'HttpSpec.URL' Error:Field validation for 'URL' failed on the 'required' tag";
    // When both fields are missing the messages are joined by a newline, Method before URL.
    const std::string both = method_line + "\n" + url_line;
    // An empty method counts as missing just like an absent one, and null behaves like {}. The row
    // with METHOD in capitals reports only the URL, which shows that member names match regardless
    // of case.
    const Case cases[] = {
        {"", "EOF"},
        {"  \n", "EOF"},
        {"{}", both.c_str()},
        {"null", both.c_str()},
        {R"({"method":"","url":"http://x/"})", method_line.c_str()},
        {R"({"METHOD":"GET"})", url_line.c_str()},
        {R"({"method":"GET","url":"http://x/"} trailing garbage is not read)", nullptr},
        {R"({"method":"GET",)", ""},
        {R"({"method":1,"url":"http://x/"})", ""},
        {R"({"method":"GET","url":"http://x/","timeoutMs":1.5})", ""},
        {R"({"method":"GET","url":"http://x/","headers":{"a":1}})", ""},
        {R"({"method":"GET","url":"http://x/","body":"raw"})", ""},
        {"[1,2]", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // The body goes out as written, without passing through desc, since several rows are not
        // JSON at all.
        Reply r = relay(srv.port(), c.body);
        // This test has to come before the dereference of detail further down, because the pointer
        // is null for this row.
        if (!c.detail) {
            // A whole value followed by anything else binds; the target then fails to connect.
            EXPECT_NE(r.status, 400);
            continue;
        }
        // A fatal check, so an answer that is not the expected refusal is not searched for members
        // it lacks.
        ASSERT_EQ(r.status, 400);
        auto o = parse_json(r.body).as_object();
        EXPECT_EQ(o.at("error"), "invalid HttpSpec");
        // Looks at the first character only: a non-empty string demands an exact match, an empty
        // one just some text.
        if (*c.detail) EXPECT_EQ(o.at("detail"), c.detail);
        else EXPECT_FALSE(o.at("detail").as_string().empty());
    }
}

// Targets refused from the URL text alone end in 400 before any exchange, unlike failures on the
// way to the upstream, which other tests expect as 502.
TEST_F(ProxyHTTP, GuardRefusalsAreBadRequestsWithoutDetail) {
    // The second row needs both case folding and removal of the trailing dot to match. The third
    // is the same IPv4 address wrapped in IPv6, and it is reported as an address instead of a
    // host.
    const std::pair<const char*, const char*> cases[] = {
        {"http://169.254.169.254/latest/meta-data", "blocked metadata host"},
        {"http://Metadata.Google.Internal./", "blocked metadata host"},
        {"http://[::ffff:169.254.169.254]/", "blocked metadata address"},
        {"ftp://example.com/", "only http/https schemes are allowed"},
        {"http:///x", "url host is required"},
    };
    for (const auto& [url, msg] : cases) {
        SCOPED_TRACE(url);
        auto o = call({{"method", "GET"}, {"url", url}}, 400);
        // Comparing the serialized objects makes an additional member, such as detail, fail the
        // case.
        EXPECT_EQ(json::serialize(o), json::serialize(json::object{{"error", msg}}));
    }
    // Only the prefix is compared, because the remainder carries the reason for the parse failure.
    auto o = call({{"method", "GET"}, {"url", "http://exa mple.com/"}}, 400);
    EXPECT_TRUE(o.at("error").as_string().starts_with("invalid url: "));
}

// Each case pairs a description with the request line, body and content type the upstream must
// receive. All cases share one upstream, so the loop measures how many requests each of them adds.
TEST_F(ProxyHTTP, BuildsTheUpstreamRequest) {
    Upstream up(answer_ok);
    struct Case {
        json::object desc;
        std::string method;
        std::string target;
        // An engaged but empty string differs from nullopt: it requires Content-Length: 0, as the
        // PUT case shows.
        std::optional<std::string> body;  // nullopt: no body and no Content-Length
        std::string content_type;        // "" when none must be sent
    };
    // Fills in the two required members; the cases add query, headers or body to the returned
    // object.
    auto base = [&](const char* method, std::string path) {
        return json::object{{"method", method}, {"url", up.url(path)}};
    };
    std::vector<Case> cases;
    // A method the relay does not accept is sent as GET.
    cases.push_back({base("fetch", "/a"), "GET", "/a", std::nullopt, ""});
    // A method of blanks passes the required check, since it is not empty, and then falls back to
    // GET.
    cases.push_back({base("   ", "/a"), "GET", "/a", std::nullopt, ""});
    // Surrounding blanks are trimmed and the rest is put in capitals.
    cases.push_back({base(" delete ", "/a"), "DELETE", "/a", std::nullopt, ""});
    {
        auto s = base("get", "/q?b=2&a=1");
        // The extra parameter is merged with those in the URL and the result is ordered by name,
        // so b=2&a=1 plus c=3 becomes a=1&b=2&c=3.
        s["query"] = {{"c", "3"}};
        cases.push_back({s, "GET", "/q?a=1&b=2&c=3", std::nullopt, ""});
    }
    {
        auto s = base("get", "/q?b=2&a=1&a=0");
        // A name given in query replaces every value it had in the URL: a=1 and a=0 both give way
        // to a=9, while b stays.
        s["query"] = {{"a", "9"}};
        cases.push_back({s, "GET", "/q?a=9&b=2", std::nullopt, ""});
    }
    // The query is decoded and written again even when nothing is added. %20 comes back as a plus
    // sign, the pairs with a broken escape or a semicolon are dropped, and a bare y gains an
    // equals sign.
    cases.push_back({base("GET", "/q?x=a%20b&bad=%zz&semi=a;b&y"), "GET", "/q?x=a+b&y=", std::nullopt, ""});
    {
        auto s = base("GET", "/j");
        // The body is withheld for GET, yet the json mode still sets the content type.
        s["body"] = {{"mode", "json"}, {"raw", "{\"a\":1}"}};
        cases.push_back({s, "GET", "/j", std::nullopt, "application/json"});
    }
    {
        auto s = base("HEAD", "/h");
        // HEAD withholds the body as well, and raw mode brings no content type.
        s["body"] = {{"mode", "raw"}, {"raw", "x"}};
        cases.push_back({s, "HEAD", "/h", std::nullopt, ""});
    }
    {
        auto s = base("POST", "/p");
        s["body"] = {{"mode", "json"}, {"raw", "{\"a\":1}"}};
        // A content type given by the client, in whatever case, wins over the one json mode would
        // set.
        s["headers"] = {{"content-TYPE", "text/x-mine"}};
        cases.push_back({s, "POST", "/p", "{\"a\":1}", "text/x-mine"});
    }
    {
        auto s = base("POST", "/p");
        // Without a field from the client, json mode supplies application/json.
        s["body"] = {{"mode", "json"}, {"raw", "[1]"}};
        cases.push_back({s, "POST", "/p", "[1]", "application/json"});
    }
    {
        auto s = base("DELETE", "/d");
        // Text mode sends the body and leaves the content type unset. DELETE, unlike GET, carries
        // its body.
        s["body"] = {{"mode", "text"}, {"raw", "bye"}};
        cases.push_back({s, "DELETE", "/d", "bye", ""});
    }
    {
        auto s = base("OPTIONS", "/o");
        // An empty mode still sends raw; only the mode none in a later case suppresses it.
        s["body"] = {{"mode", ""}, {"raw", "hi"}};
        cases.push_back({s, "OPTIONS", "/o", "hi", ""});
    }
    {
        auto s = base("PUT", "/e");
        // An empty raw is still a body, so the upstream must see a declared length of zero.
        s["body"] = {{"mode", "raw"}, {"raw", ""}};
        cases.push_back({s, "PUT", "/e", "", ""});
    }
    {
        auto s = base("POST", "/n");
        // With mode none the raw text is ignored even for POST.
        s["body"] = {{"mode", "none"}, {"raw", "ignored"}};
        cases.push_back({s, "POST", "/n", std::nullopt, ""});
    }
    {
        auto s = base("POST", "/hop");
        s["body"] = {{"mode", "raw"}, {"raw", "12345"}};
        // These fields belong to the connection and not to the message, so the relay must set or
        // omit them itself. The loop below expects the upstream's own Host and a length of 5, the
        // real size of 12345, in place of 99.
        s["headers"] = {{"host", "evil.example"},     {"CONTENT-LENGTH", "99"}, {"Connection", "close"},
                        {"transfer-encoding", "gzip"}, {"TE", "trailers"},      {"Upgrade", "h2c"}};
        cases.push_back({s, "POST", "/hop", "12345", ""});
    }

    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(json::serialize(c.desc));
        // The upstream keeps the requests of earlier cases, so the count before the call is the
        // baseline.
        auto before = up.requests().size();
        auto o = call(c.desc);
        EXPECT_EQ(o.at("status"), 200);
        // Held in a local so that the reference taken from back() below stays valid while it is
        // checked.
        auto reqs = up.requests();
        // Exactly one more request: a retry would fail here, and so would an answer produced
        // without contacting the upstream. It also guarantees that back() has an element.
        ASSERT_EQ(reqs.size(), before + 1);
        const auto& got = reqs.back();
        EXPECT_EQ(got.method, c.method);
        EXPECT_EQ(got.target, c.target);
        EXPECT_EQ(got.headers.get("Host"), "127.0.0.1:" + std::to_string(up.port()));
        // One value only, so the client's host field in the /hop case was replaced and not added
        // beside the right one.
        EXPECT_EQ(got.headers.values("Host").size(), 1u);
        if (c.body) {
            EXPECT_EQ(got.body, *c.body);
            EXPECT_EQ(got.headers.get("Content-Length"), std::to_string(c.body->size()));
        } else {
            EXPECT_TRUE(got.body.empty());
            // A request without a body may leave the length out or declare zero; any other
            // declared length fails.
            EXPECT_FALSE(got.has_length && got.headers.get("Content-Length") != "0");
        }
        EXPECT_EQ(got.headers.get("Content-Type"), c.content_type);
        EXPECT_FALSE(got.headers.has("Transfer-Encoding"));
        EXPECT_FALSE(got.headers.has("Expect"));
        EXPECT_FALSE(got.headers.has("Upgrade"));
        EXPECT_FALSE(got.headers.has("Te"));
    }
}

// Sends three requests and reads them back by position: no fields given, several given, and a
// Range. The index into reqs below is the order of these calls.
TEST_F(ProxyHTTP, ClientFieldsAndDefaults) {
    Upstream up(answer_ok);
    call({{"method", "GET"}, {"url", up.url("/d")}});
    call({{"method", "GET"},
          {"url", up.url("/h")},
          {"headers", {{"user-agent", "mine/2"}, {"x-multi-word", "v"}, {"accept", "text/plain"}, {"X-Empty", ""}}}});
    call({{"method", "GET"}, {"url", up.url("/r")}, {"headers", {{"Range", "bytes=0-1"}}}});
    auto reqs = up.requests();
    // Fatal, because the checks that follow index the list directly.
    ASSERT_EQ(reqs.size(), 3u);
    // Defaults: the relay's own agent, gzip asked for, nothing else of the client library's.
    EXPECT_FALSE(reqs[0].headers.get("User-Agent").empty());
    EXPECT_EQ(reqs[0].headers.get("Accept-Encoding"), "gzip");
    EXPECT_FALSE(reqs[0].headers.has("Accept"));
    EXPECT_FALSE(reqs[0].headers.has("Cookie"));
    // Given fields in canonical form, one value each.
    EXPECT_EQ(reqs[1].headers.get("User-Agent"), "mine/2");
    // The client's agent must replace the default one instead of being sent next to it.
    EXPECT_EQ(reqs[1].headers.values("User-Agent").size(), 1u);
    EXPECT_EQ(reqs[1].headers.get("Accept"), "text/plain");
    bool canonical = false, empty = false;
    // Walks the fields to compare names with ==, so the spelling on the wire counts: x-multi-word
    // in lower case would not match.
    for (const auto& h : reqs[1].headers) {
        canonical |= h.name == "X-Multi-Word";
        // A field with an empty value has to arrive as a field, not be dropped as if it were
        // absent.
        empty |= h.name == "X-Empty" && h.value.empty();
    }
    EXPECT_TRUE(canonical);
    EXPECT_TRUE(empty);
    // A Range of the client's own turns the automatic gzip off.
    EXPECT_FALSE(reqs[2].headers.has("Accept-Encoding"));
}

// A field value with a line break or a name with a space passes binding, so the result is 502 and
// not 400.
TEST_F(ProxyHTTP, FieldsThatCannotBeSentFailTheExchange) {
    Upstream up(answer_ok);
    // The first value would end its line and begin a field of its own if it were written out
    // unchanged.
    for (auto headers : {json::object{{"X-Bad", "a\r\nInjected: 1"}}, json::object{{"Bad Name", "v"}}}) {
        auto o = call({{"method", "GET"}, {"url", up.url()}, {"headers", headers}}, 502);
        EXPECT_EQ(o.at("error"), "upstream request failed");
        EXPECT_FALSE(o.at("detail").as_string().empty());
    }
    // The refusal happens before anything is sent: the upstream has not recorded a single request.
    EXPECT_TRUE(up.requests().empty());
}

// Covers how an upstream answer becomes the JSON result. An error status from the upstream is a
// normal result, so the relay itself answers 200 even for the 404 and 500 paths.
TEST_F(ProxyHTTP, ResultCarriesStatusHeadersBodyAndSize) {
    Upstream up([](const UpstreamRequest& req, UpstreamReply& r) {
        if (req.target == "/404") r.respond(404, "nope", {{"X-A", "1"}});
        else if (req.target == "/500") r.respond(500, "");
        else if (req.target == "/cookies")
            r.respond(200, "c", {{"Set-Cookie", "a=1"}, {"set-cookie", "b=2"}, {"X-Case", "v"}});
        else if (req.target == "/bare") {
            // There is neither a length nor chunking here, so the body ends when the connection
            // closes; without close() the reader could not tell that it is complete.
            r.write("HTTP/1.0 200 OK\r\n\r\nbare body");
            r.close();
        } else if (req.target == "/chunked") {
            // Chunks of 5 and 6 bytes, which must come out as one body of 11 with the framing
            // removed.
            r.write("HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
        } else if (req.target == "/utf8") {
            // Holds two bytes that are invalid in UTF-8, one complete three-byte character, and
            // another character cut off after two bytes.
            r.respond(200, std::string("ok \xff\xfe \xe4\xb8\xad \xe4\xb8 end"));
        }
    });
    auto o = call({{"method", "GET"}, {"url", up.url("/404")}});
    EXPECT_EQ(o.at("status"), 404);
    EXPECT_EQ(o.at("body"), "nope");
    EXPECT_EQ(o.at("size"), 4);
    // Header names are lower case in the result, whatever the upstream sent.
    EXPECT_EQ(o.at("headers").at("x-a"), "1");
    EXPECT_EQ(o.at("headers").at("content-length"), "4");
    EXPECT_GE(o.at("timeMs").as_int64(), 0);
    // Members in field order.
    std::string text = relay(srv.port(), desc({{"method", "GET"}, {"url", up.url("/500")}})).body;
    // The raw text is examined because a lookup in the parsed object says nothing about member
    // order.
    EXPECT_TRUE(text.starts_with("{\"status\":500,\"headers\":{")) << text;
    EXPECT_NE(text.find("},\"body\":\"\",\"timeMs\":"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with(",\"size\":0}")) << text;

    o = call({{"method", "GET"}, {"url", up.url("/cookies")}});
    // Repeated fields are joined with a comma in order of arrival, even though the two names
    // differ in case.
    EXPECT_EQ(o.at("headers").at("set-cookie"), "a=1, b=2");
    EXPECT_EQ(o.at("headers").at("x-case"), "v");

    text = relay(srv.port(), desc({{"method", "GET"}, {"url", up.url("/bare")}})).body;
    o = parse_json(text).as_object();
    EXPECT_EQ(o.at("status"), 200);
    EXPECT_TRUE(o.at("headers").as_object().empty());
    // An answer without fields gives an empty object in the text, not null and not a missing
    // member.
    EXPECT_NE(text.find("\"headers\":{}"), std::string::npos);
    EXPECT_EQ(o.at("body"), "bare body");

    o = call({{"method", "GET"}, {"url", up.url("/chunked")}});
    EXPECT_EQ(o.at("status"), 201);
    EXPECT_EQ(o.at("body"), "hello world");
    EXPECT_EQ(o.at("size"), 11);
    EXPECT_FALSE(o.at("headers").as_object().contains("transfer-encoding"));

    o = call({{"method", "GET"}, {"url", up.url("/utf8")}});
    // Each invalid byte becomes its own replacement character, so the cut-off pair yields two,
    // while the complete character passes unchanged.
    EXPECT_EQ(o.at("body"), "ok \xef\xbf\xbd\xef\xbf\xbd \xe4\xb8\xad \xef\xbf\xbd\xef\xbf\xbd end");
    // The size counts bytes as received: 3 + 2 + 1 + 3 + 1 + 2 + 4 = 16. The repaired text is
    // longer, at 24 bytes.
    EXPECT_EQ(o.at("size"), 16);
}

// Pins the boundary from both sides: the limit itself passes whole, one byte more turns the entire
// answer into an error.
TEST_F(ProxyHTTP, TenMebibytesAndNotOneByteMore) {
    // 10 * 1024 * 1024.
    const std::size_t limit = 10485760;
    Upstream up([&](const UpstreamRequest& req, UpstreamReply& r) {
        // Any path other than /exact and /over, here /huge, gets 64 MiB.
        std::size_t n = req.target == "/exact" ? limit : req.target == "/over" ? limit + 1 : 64u << 20;
        std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n";
        // A failed write means the relay has hung up, which can happen in the cases over the
        // limit, so the handler just stops.
        if (!r.write(head)) return;
        std::string block(1 << 16, 'a');
        for (std::size_t sent = 0; sent < n;) {
            // The last piece is cut to what remains. 10485760 is exactly 160 blocks of 65536, so
            // /over ends with a piece of one byte.
            std::size_t k = std::min(block.size(), n - sent);
            if (!r.write(std::string_view(block).substr(0, k))) return;
            sent += k;
        }
    });
    auto o = call({{"method", "GET"}, {"url", up.url("/exact")}});
    EXPECT_EQ(o.at("size"), static_cast<std::int64_t>(limit));
    EXPECT_EQ(o.at("body").as_string().size(), limit);
    for (const char* path : {"/over", "/huge"}) {
        o = call({{"method", "GET"}, {"url", up.url(path)}}, 502);
        // The text is exact: no detail member and no truncated body.
        EXPECT_EQ(json::serialize(o), R"({"error":"upstream response exceeds 10 MiB limit"})");
    }
}

// The upstream compresses whenever it is asked to, so the difference between the two calls lies in
// who asked: the relay on its own, or the client.
TEST_F(ProxyHTTP, GzipIsAskedForAndDecodedOnlyWhenTheClientLeftItOpen) {
    const std::string plain = "hello, compressed world";
    const std::string gz = gzip_stored(plain);
    Upstream up([&](const UpstreamRequest& req, UpstreamReply& r) {
        if (req.headers.get("Accept-Encoding").find("gzip") != std::string_view::npos)
            r.respond(200, gz, {{"Content-Encoding", "gzip"}, {"Content-Type", "text/plain"}});
        else
            r.respond(200, plain, {{"Content-Type", "text/plain"}});
    });
    auto o = call({{"method", "GET"}, {"url", up.url()}});
    EXPECT_EQ(o.at("body").as_string(), plain);
    // The size is that of the decoded text, not of the bytes on the wire.
    EXPECT_EQ(o.at("size"), static_cast<std::int64_t>(plain.size()));
    // Both fields described the compressed form, so they must disappear once the body is decoded.
    EXPECT_FALSE(o.at("headers").as_object().contains("content-encoding"));
    EXPECT_FALSE(o.at("headers").as_object().contains("content-length"));
    EXPECT_EQ(o.at("headers").at("content-type"), "text/plain");

    // The client's own Accept-Encoding: the bytes come through exactly as sent.
    o = call({{"method", "GET"}, {"url", up.url()}, {"headers", {{"accept-encoding", "gzip"}}}});
    // The size is now the compressed one, so nothing was decoded, and the two fields that describe
    // it stay.
    EXPECT_EQ(o.at("size"), static_cast<std::int64_t>(gz.size()));
    EXPECT_EQ(o.at("headers").at("content-encoding"), "gzip");
    EXPECT_EQ(o.at("headers").at("content-length").as_string(), std::to_string(gz.size()));
}

// Checks what the last hop receives, how many hops are allowed, and what happens without a
// Location. The handler's paths encode the wanted behaviour, so a test chooses it through the URL.
TEST_F(ProxyHTTP, RedirectsFollowTheStandardRules) {
    Upstream up([](const UpstreamRequest& req, UpstreamReply& r) {
        std::string_view t = req.target;
        if (t.starts_with("/r/")) {
            // /r/CODE/rest redirects to /rest with CODE.
            int code = std::stoi(std::string(t.substr(3, 3)));
            // For /r/301/final the code is the three characters from index 3, and the text from
            // index 6, /final, becomes the new location.
            r.respond(code, "moved", {{"Location", std::string(t.substr(6))}});
        } else if (t.starts_with("/loop/")) {
            int n = std::stoi(std::string(t.substr(6)));
            // Each answer points to the next number, so this chain ends only when the relay gives
            // up.
            r.respond(302, "", {{"Location", "/loop/" + std::to_string(n + 1)}});
        } else if (t.starts_with("/chain/")) {
            int n = std::stoi(std::string(t.substr(7)));
            // Numbers 0 to 9 redirect and 10 answers, which makes exactly ten redirects.
            if (n < 10) r.respond(307, "", {{"Location", "/chain/" + std::to_string(n + 1)}});
            else r.respond(200, "after ten");
        } else if (t == "/nolocation") {
            r.respond(302, "stay");
        } else {
            // Echoes method and body, so the final answer shows what survived the redirects.
            r.respond(200, req.method + " " + req.body);
        }
    });
    struct Case {
        const char* method;
        int code;
        const char* expect;  // final body: method and body seen by the last hop
    };
    // After 301, 302 and 303 the method turns to GET and the body is dropped, leaving "GET " with
    // its trailing blank. 307 and 308 repeat both method and body.
    const Case cases[] = {
        {"POST", 301, "GET "}, {"POST", 302, "GET "}, {"POST", 303, "GET "}, {"PUT", 303, "GET "},
        {"POST", 307, "POST payload"}, {"PUT", 308, "PUT payload"}, {"DELETE", 302, "GET "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.code) + " " + c.method);
        auto o = call({{"method", c.method},
                       {"url", up.url("/r/" + std::to_string(c.code) + "/final")},
                       {"body", {{"mode", "raw"}, {"raw", "payload"}}}});
        EXPECT_EQ(o.at("status"), 200);
        EXPECT_EQ(o.at("body"), c.expect);
    }
    // HEAD stays HEAD under every code. A HEAD answer has no body to echo the method, so the
    // recorded request is inspected instead.
    for (int code : {301, 302, 303, 307, 308}) {
        SCOPED_TRACE(code);
        call({{"method", "HEAD"}, {"url", up.url("/r/" + std::to_string(code) + "/final")}});
        EXPECT_EQ(up.requests().back().method, "HEAD");
        EXPECT_EQ(up.requests().back().target, "/final");
    }

    auto o = call({{"method", "GET"}, {"url", up.url("/chain/0")}});
    // Ten redirects are still within the limit.
    EXPECT_EQ(o.at("body"), "after ten");

    auto before = up.requests().size();
    o = call({{"method", "GET"}, {"url", up.url("/loop/0")}}, 502);
    EXPECT_EQ(o.at("error"), "upstream request failed");
    EXPECT_NE(o.at("detail").as_string().find("10 redirects"), std::string::npos);
    // The first request plus ten followed redirects, /loop/0 to /loop/10; the redirect returned by
    // the eleventh is not followed.
    EXPECT_EQ(up.requests().size() - before, 11u);

    // With nowhere to go, the 302 is handed back as the result, body included.
    o = call({{"method", "GET"}, {"url", up.url("/nolocation")}});
    EXPECT_EQ(o.at("status"), 302);
    EXPECT_EQ(o.at("body"), "stay");
}

// Authorization must survive a redirect to the same host name and be dropped for another one,
// while ordinary fields travel in both cases.
TEST_F(ProxyHTTP, CredentialsStayWithTheirHost) {
    // Declared before the other upstream, whose handler refers to it, and so destroyed after it.
    Upstream final_hop([](const UpstreamRequest& req, UpstreamReply& r) {
        r.respond(200, std::string(req.headers.get("Authorization")) + "|" + std::string(req.headers.get("X-Keep")));
    });
    Upstream first([&](const UpstreamRequest& req, UpstreamReply& r) {
        // Same port space, another host name: localhost instead of 127.0.0.1.
        if (req.target == "/same") r.respond(302, "", {{"Location", final_hop.url("/")}});
        else r.respond(302, "", {{"Location", "http://localhost:" + std::to_string(final_hop.port()) + "/"}});
    });
    json::object headers{{"Authorization", "Bearer t"}, {"X-Keep", "k"}};
    auto o = call({{"method", "GET"}, {"url", first.url("/same")}, {"headers", headers}});
    EXPECT_EQ(o.at("body"), "Bearer t|k");
    o = call({{"method", "GET"}, {"url", first.url("/other")}, {"headers", headers}});
    // The same listener reached as localhost counts as another host: the token is gone and X-Keep
    // remains.
    EXPECT_EQ(o.at("body"), "|k");
}

// The error text depends on when the exchange breaks: before the response head it is a failed
// request, after it an unreadable response.
TEST_F(ProxyHTTP, SendFailuresAndTimeouts) {
    Upstream slow([](const UpstreamRequest& req, UpstreamReply& r) {
        if (req.target == "/slow-head") {
            r.wait(std::chrono::seconds(5));
            r.respond(200, "late");
        } else {
            // Announces 100 bytes and sends 7, so the head is complete while the body cannot be.
            r.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial");
            if (req.target == "/cut") r.close();
            else r.wait(std::chrono::seconds(5));
        }
    });
    // One millisecond against a head held back for five seconds, so the time-out strikes before
    // any answer.
    auto o = call({{"method", "GET"}, {"url", slow.url("/slow-head")}, {"timeoutMs", 1}}, 502);
    EXPECT_EQ(o.at("error"), "upstream request failed");
    EXPECT_FALSE(o.at("detail").as_string().empty());

    // 300 ms is enough for the head to arrive over loopback and far less than the five-second
    // pause in the body.
    o = call({{"method", "GET"}, {"url", slow.url("/slow-body")}, {"timeoutMs", 300}}, 502);
    EXPECT_EQ(o.at("error"), "cannot read upstream response");
    EXPECT_FALSE(o.at("detail").as_string().empty());

    o = call({{"method", "GET"}, {"url", slow.url("/cut")}}, 502);
    EXPECT_EQ(o.at("error"), "cannot read upstream response");

    // A port nobody listens on, so the connection itself is refused.
    std::uint16_t closed = free_port();
    o = call({{"method", "GET"}, {"url", "http://127.0.0.1:" + std::to_string(closed) + "/"}}, 502);
    EXPECT_EQ(o.at("error"), "upstream request failed");
}

// The upstream holds its answer while the client goes away; the relay must then drop the upstream
// connection, which the handler notices as a wait that returns false.
TEST_F(ProxyHTTP, AClientThatLeavesCancelsTheUpstreamExchange) {
    // The handler refers to the object it is being passed to. It runs only once a request arrives,
    // after construction has finished.
    Upstream slow([&](const UpstreamRequest&, UpstreamReply& r) {
        if (!r.wait(std::chrono::seconds(20))) slow.note_peer_gone();
    });
    std::string body = desc({{"method", "GET"}, {"url", slow.url("/hang")}});
    // Written by hand because the exchange below has to be abandoned before an answer exists.
    std::string raw = "POST /v1/proxy/http HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\n\r\n" + body;
    raw_exchange(srv.port(), raw, std::chrono::milliseconds(300));
    // Polls for about ten seconds at most, well under the twenty the handler would otherwise hold.
    for (int i = 0; i < 500 && slow.peer_gone() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(slow.peer_gone(), 1);
}

// Three complete requests go out back to back on one connection, and each must get its own answer.
TEST_F(ProxyHTTP, KeepAliveAndPipelinedRequestsStillWork) {
    Upstream up(answer_ok);
    std::string body = desc({{"method", "GET"}, {"url", up.url("/k")}});
    std::string one = "POST /v1/proxy/http HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\n\r\n" + body;
    std::string out = raw_exchange(srv.port(), one + one + one, std::chrono::milliseconds(1500));
    std::size_t answers = 0;
    // Counts status lines. The relayed body is just ok, so it adds no matches of its own.
    for (auto p = out.find("HTTP/1.1 200"); p != std::string::npos; p = out.find("HTTP/1.1 200", p + 1)) ++answers;
    EXPECT_EQ(answers, 3u) << out;
}

// The server also runs on one I/O context shared by several threads: the relay's passes then
// run on a strand of that context, beside the connections' strands on the same threads.
TEST(ProxyHTTPSharedContext, ConcurrentRelaysOnAContextOfSeveralThreads) {
    // The database setting is in place before the router is built, and as earlier locals both
    // helpers outlive it.
    TempDir dir;
    ScopedEnv db("TAVIREX_DB", dir.file("shared.db"));
    boost::asio::io_context ioc;
    auto app = server::NewRouter(ioc);
    // Held by pointers so that server and router can be released explicitly once the threads have
    // ended.
    auto srv = std::make_unique<httpkit::Server>(ioc, app->router);
    boost::system::error_code ec;
    // Port 0 lets the system choose a free one, which port() reports afterwards.
    srv->listen("127.0.0.1:0", ec);
    ASSERT_FALSE(ec);
    // Started before the threads enter run(), which would return at once on a context without
    // work.
    srv->start();
    // From here until the joins the test body must not return early, so it has no ASSERT:
    // destroying a std::thread that is still joinable terminates the program.
    std::vector<std::thread> io;
    for (int i = 0; i < 3; ++i) io.emplace_back([&] { ioc.run(); });

    // Echoes the path, which is unique to each request, so an answer delivered to the wrong client
    // can be told apart.
    Upstream up([](const UpstreamRequest& q, UpstreamReply& r) { r.respond(200, q.target); });
    std::atomic<int> right{0};
    std::vector<std::thread> clients;
    // The client number is captured by value, since the loop goes on changing it while the threads
    // run.
    for (int c = 0; c < 6; ++c)
        clients.emplace_back([&, c] {
            for (int i = 0; i < 15; ++i) {
                std::string path = "/c" + std::to_string(c) + "/" + std::to_string(i);
                Reply r = relay(srv->port(), desc({{"method", "GET"}, {"url", up.url(path)}}));
                if (r.status == 200 && parse_json(r.body).as_object().at("body").as_string() == path) ++right;
            }
        });
    for (auto& t : clients) t.join();
    // 6 clients with 15 requests each.
    EXPECT_EQ(right.load(), 90);

    // The order matters: stop the context, wait until no thread runs its handlers, then release
    // the server before the application whose router it was given.
    ioc.stop();
    for (auto& t : io) t.join();
    srv.reset();
    app.reset();
}

// The upstream here plays the proxy. Plain http reaches it as an ordinary request with an absolute
// target, https as a CONNECT.
TEST(ProxyHTTPProxies, EnvironmentProxiesInEitherCase) {
    // The proxy sees the absolute target; the name in it is never resolved here.
    Upstream proxy([](const UpstreamRequest& req, UpstreamReply& r) {
        // Refusing the tunnel is enough to see that the proxy was asked, without needing TLS.
        if (req.method == "CONNECT") r.respond(403, "");
        else r.respond(200, "via proxy " + req.target);
    });
    const std::string addr = "http://127.0.0.1:" + std::to_string(proxy.port());
    for (const char* var : {"HTTP_PROXY", "http_proxy"}) {
        SCOPED_TRACE(var);
        // Blanks both spellings and the exclusion lists, so settings of the machine running the
        // test do not take part. The variable under test is set afterwards and, as the later
        // object, undone first.
        ScopedEnv a("HTTP_PROXY", ""), b("http_proxy", ""), c("NO_PROXY", ""), d("no_proxy", "");
        ScopedEnv set(var, addr);
        // Started only after the variables are in place, anew for each spelling.
        TestServer srv;
        Reply r = relay(srv.port(), desc({{"method", "GET"}, {"url", "http://upstream.invalid/x?b=1"}}));
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(parse_json(r.body).at("body"), "via proxy http://upstream.invalid/x?b=1");
    }
    for (const char* var : {"HTTPS_PROXY", "https_proxy"}) {
        SCOPED_TRACE(var);
        ScopedEnv a("HTTPS_PROXY", ""), b("https_proxy", "");
        ScopedEnv set(var, addr);
        TestServer srv;
        auto before = proxy.requests().size();
        Reply r = relay(srv.port(), desc({{"method", "GET"}, {"url", "https://upstream.invalid/"}}));
        // The refused tunnel surfaces as a failed exchange.
        EXPECT_EQ(r.status, 502);
        auto reqs = proxy.requests();
        ASSERT_EQ(reqs.size(), before + 1);
        EXPECT_EQ(reqs.back().method, "CONNECT");
        // CONNECT needs an explicit port, so the https default of 443 is filled in.
        EXPECT_EQ(reqs.back().target, "upstream.invalid:443");
    }
    {
        // Loopback targets never go through the proxy.
        ScopedEnv set("HTTP_PROXY", addr);
        Upstream direct(answer_ok);
        TestServer srv;
        auto before = proxy.requests().size();
        Reply r = relay(srv.port(), desc({{"method", "GET"}, {"url", direct.url("/")}}));
        EXPECT_EQ(parse_json(r.body).at("body"), "ok");
        // An unchanged count shows that the answer came straight from the direct upstream.
        EXPECT_EQ(proxy.requests().size(), before);
    }
}

}  // namespace
}  // namespace tavirex::test
