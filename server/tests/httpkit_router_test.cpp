// The router over real HTTP: exact methods and paths, parameters, catch-alls, groups, the
// trailing-slash redirect before any middleware, no 405, the unmatched-request handler.
#include <gtest/gtest.h>

#include <stdexcept>

#include "support/test_server.hpp"

using namespace tavirex;
using httpkit::Context;
using httpkit::Router;

namespace {

// Takes the text by value so that it lives in the coroutine's own frame. The lambdas below return
// this awaitable without awaiting it, so a reference to their temporary string would dangle by the
// time the body runs.
boost::asio::awaitable<void> say(Context& ctx, std::string text) {
    ctx.text(200, std::move(text));
    co_return;
}

// Marks every answer that went through the router-wide middleware.
boost::asio::awaitable<void> mark(Context& ctx) {
    // Set before control passes on, so the header is in place whatever the handler then answers.
    ctx.res().headers.set("X-Mw", "1");
    co_await ctx.next();
}

// The shared route table for the HTTP tests. Some patterns overlap on purpose: "/users/new" also
// fits "/users/:id", and the table of cases shows that the literal segment wins.
void routes(Router& r) {
    r.use(mark);
    r.get("/health", [](Context& c) { return say(c, "health"); });
    r.get("/users/new", [](Context& c) { return say(c, "new"); });
    r.get("/users/:id", [](Context& c) { return say(c, "user:" + std::string(c.param("id"))); });
    r.get("/users/:id/posts", [](Context& c) { return say(c, "posts:" + std::string(c.param("id"))); });
    r.get("/files/*path", [](Context& c) { return say(c, "files:" + std::string(c.param("path"))); });
    // The pattern holds the raw UTF-8 bytes, while the request carries %C3%A9; they meet because
    // matching uses the decoded path.
    r.get("/caf\xc3\xa9", [](Context& c) { return say(c, "cafe"); });
    r.post("/v1/proxy/http", [](Context& c) { return say(c, "relay"); });
    // Accepts any method, even PROPFIND, and echoes it, so the test sees which one arrived.
    r.group("/mock").any("/:wsid/*path", [](Context& c) {
        return say(c, "mock:" + std::string(c.param("wsid")) + "|" + std::string(c.param("path")) + "|" +
                          c.req().method);
    });
    auto api = r.group("/api");
    api.use([](Context& c) -> boost::asio::awaitable<void> {
        c.res().headers.set("X-Group", "api");
        co_await c.next();
    });
    api.get("/me", [](Context& c) { return say(c, "me"); });
    // Prefixes add up over nested groups, so this answers at "/api/teams/:id".
    api.group("/teams").del("/:id", [](Context& c) { return say(c, "team:" + std::string(c.param("id"))); });
}

struct Case {
    const char* method;
    const char* target;
    int status;
    // A null pointer here means the body is not compared, which differs from an empty string,
    // which must match.
    const char* body;
    const char* location;  // nullptr: no Location header
    bool middleware;       // the router-wide middleware ran
};

// A redirect needs a route for the same method at the other form of the path: POST to
// "/v1/proxy/http/" gets 307, PUT gets 404. "/files" gains a slash because its catch-all starts
// with one. "/users/a%2Fb" decodes to an extra segment and matches nothing, and "/users/" has no
// id to bind.
const Case kCases[] = {
    {"GET", "/health", 200, "health", nullptr, true},
    {"GET", "/health?x=1", 200, "health", nullptr, true},
    {"HEAD", "/health", 404, "", nullptr, true},
    {"POST", "/health", 404, "404 page not found", nullptr, true},
    {"GET", "/Health", 404, "404 page not found", nullptr, true},
    {"GET", "//health", 404, "404 page not found", nullptr, true},
    {"GET", "/x/../health", 404, "404 page not found", nullptr, true},
    {"GET", "/health/?x=1&y=2", 301, "<a href=\"/health?x=1&y=2\">Moved Permanently</a>.\n\n", "/health?x=1&y=2", false},
    {"POST", "/v1/proxy/http/", 307, "", "/v1/proxy/http", false},
    {"PUT", "/v1/proxy/http/", 404, "404 page not found", nullptr, true},
    {"GET", "/v1/proxy/http", 404, "404 page not found", nullptr, true},
    {"GET", "/users/new", 200, "new", nullptr, true},
    {"GET", "/users/42", 200, "user:42", nullptr, true},
    {"GET", "/users/42/posts", 200, "posts:42", nullptr, true},
    {"GET", "/users/new/posts", 200, "posts:new", nullptr, true},
    {"GET", "/users/42/", 301, nullptr, "/users/42", false},
    {"GET", "/users/42/posts/", 301, nullptr, "/users/42/posts", false},
    {"GET", "/users/", 404, "404 page not found", nullptr, true},
    {"GET", "/users/a%2Fb", 404, "404 page not found", nullptr, true},
    {"GET", "/users/a%20b", 200, "user:a b", nullptr, true},
    {"GET", "/caf%C3%A9", 200, "cafe", nullptr, true},
    {"GET", "/files/a/b/c.txt", 200, "files:/a/b/c.txt", nullptr, true},
    {"GET", "/files/", 200, "files:/", nullptr, true},
    {"GET", "/files", 301, nullptr, "/files/", false},
    {"DELETE", "/mock/ws1/users/7", 200, "mock:ws1|/users/7|DELETE", nullptr, true},
    {"PROPFIND", "/mock/ws1/x", 200, "mock:ws1|/x|PROPFIND", nullptr, true},
    {"GET", "/mock/ws1/", 200, "mock:ws1|/|GET", nullptr, true},
    {"GET", "/mock/ws1", 301, nullptr, "/mock/ws1/", false},
    {"GET", "/api/me", 200, "me", nullptr, true},
    {"DELETE", "/api/teams/9", 200, "team:9", nullptr, true},
    {"GET", "/api/teams/9", 404, "404 page not found", nullptr, true},
};

class RouterOverHttp : public testing::Test {
protected:
    // One server is started for the whole suite and shared by its tests, so the routes must keep
    // no state between requests.
    static void SetUpTestSuite() { srv_ = new test::TestServer(routes); }
    static void TearDownTestSuite() {
        delete srv_;
        // Cleared so that no stale pointer remains once the server is gone.
        srv_ = nullptr;
    }
    static test::TestServer* srv_;
};
// A static member that is not inline needs this one definition outside the class.
test::TestServer* RouterOverHttp::srv_ = nullptr;

TEST_F(RouterOverHttp, Table) {
    for (const auto& c : kCases) {
        std::string target = c.target;
        SCOPED_TRACE(std::string(c.method) + " " + target);
        auto r = test::request(srv_->port(), c.method, target);
        EXPECT_EQ(r.status, c.status);
        if (c.body) { EXPECT_EQ(r.body, c.body); }
        if (c.location) EXPECT_EQ(r.headers.get("Location"), c.location);
        else EXPECT_FALSE(r.headers.has("Location"));
        // Checked in both directions: redirects must lack the header, and 404 answers must carry
        // it, since the middleware runs for unmatched requests too.
        EXPECT_EQ(r.headers.has("X-Mw"), c.middleware);
        if (c.status == 404) { EXPECT_EQ(r.headers.get("Content-Type"), "text/plain; charset=utf-8"); }
    }
}

// The three requests cover a route inside the group, one outside it, and a path that merely shares
// the prefix.
TEST_F(RouterOverHttp, GroupMiddlewareStaysInItsGroup) {
    EXPECT_EQ(test::request(srv_->port(), "GET", "/api/me").headers.get("X-Group"), "api");
    EXPECT_FALSE(test::request(srv_->port(), "GET", "/health").headers.has("X-Group"));
    // An unmatched path under the group's prefix is not the group's.
    EXPECT_FALSE(test::request(srv_->port(), "GET", "/api/nothing").headers.has("X-Group"));
}

TEST_F(RouterOverHttp, MalformedEscapeInThePathIs400) {
    for (const char* target : {"/%zz", "/health%", "/users/%4"}) {
        SCOPED_TRACE(target);
        // The request is spelled out byte by byte, so the broken escape reaches the server exactly
        // as written.
        auto raw = test::raw_exchange(srv_->port(), std::string("GET ") + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_TRUE(raw.starts_with("HTTP/1.1 400 Bad Request\r\n")) << raw;
        // After a malformed path the server also announces that it will close the connection.
        EXPECT_NE(raw.find("Connection: close"), std::string::npos);
    }
}

// Installs a fallback on top of the shared routes. It answers 200, so a 404 here would mean it did
// not run, and the X-Mw header proves that the middleware came first.
TEST(RouterUnmatched, HandlerRunsBehindTheMiddlewareForEveryUnmatchedRequest) {
    test::TestServer srv([](Router& r) {
        routes(r);
        r.no_route([](Context& c) -> boost::asio::awaitable<void> {
            // The path printed is the decoded one, which is why "/a%20b" comes back as "/a b".
            c.text(200, "fallback:" + c.req().method + " " + c.req().path);
            co_return;
        });
    });
    struct {
        const char* method;
        const char* target;
        const char* body;
    } cases[] = {
        {"GET", "/nothing/here", "fallback:GET /nothing/here"},
        {"POST", "/health", "fallback:POST /health"},
        {"GET", "/a%20b", "fallback:GET /a b"},
    };
    for (const auto& c : cases) {
        auto r = test::request(srv.port(), c.method, c.target);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.headers.get("X-Mw"), "1");
    }
    // The redirect still comes first.
    EXPECT_EQ(test::request(srv.port(), "GET", "/health/").status, 301);
}

// Two patterns clash when they differ only in the name of a parameter or catch-all, because no
// request could tell them apart. Such mistakes are reported at registration and not at the first
// request.
TEST(RouterRegistration, RejectsAmbiguousRoutes) {
    auto h = [](Context& c) { return say(c, ""); };
    struct {
        const char* first;
        const char* second;
    } clashes[] = {
        {"/a/b", "/a/b"},
        {"/a/:id", "/a/:name"},
        {"/a/*rest", "/a/*other"},
    };
    for (const auto& c : clashes) {
        // Each pair gets its own router, so only its two patterns can cause the exception.
        Router r;
        r.get(c.first, h);
        EXPECT_THROW(r.get(c.second, h), std::logic_error) << c.first << " / " << c.second;
    }
    Router r;
    // A catch-all takes the rest of the path, so nothing may follow it.
    EXPECT_THROW(r.get("/a/*rest/b", h), std::logic_error);
    // The same path under another method is a different route.
    r.get("/a", h);
    EXPECT_NO_THROW(r.post("/a", h));
    // Freezing ends registration: from here even a new path that clashes with nothing is refused.
    r.freeze();
    EXPECT_THROW(r.get("/late", h), std::logic_error);
}

// Calls the matcher directly, without a server, to look at the chosen pattern and the bound
// parameters.
TEST(RouterMatch, ParametersAndPrecedence) {
    Router r;
    auto h = [](Context& c) { return say(c, ""); };
    r.get("/users/new", h);
    r.get("/users/:id", h);
    r.get("/users/:id/files/*path", h);
    // The same list is reused for all the matches below, so each call must also clear what the one
    // before it left.
    httpkit::Context::Params p;
    auto* route = r.match("GET", "/users/new", p);
    ASSERT_NE(route, nullptr);
    EXPECT_EQ(route->pattern, "/users/new");
    EXPECT_TRUE(p.empty());

    route = r.match("GET", "/users/7/files/a/b", p);
    ASSERT_NE(route, nullptr);
    EXPECT_EQ(route->pattern, "/users/:id/files/*path");
    // Stops the test on a wrong count, because the next lines index both entries.
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0].first, "id");
    EXPECT_EQ(p[0].second, "7");
    EXPECT_EQ(p[1].first, "path");
    // The catch-all value keeps its leading slash, whereas an ordinary parameter holds just its
    // segment.
    EXPECT_EQ(p[1].second, "/a/b");

    // A failed deeper attempt leaves no parameters behind.
    EXPECT_EQ(r.match("GET", "/users/7/other", p), nullptr);
    // The path fits "/users/:id" as far as the 7 and then fails at "other", so the id bound on the
    // way has to be taken back.
    EXPECT_TRUE(p.empty());
    // A GET route does not answer HEAD, in line with the 404 in the HTTP table.
    EXPECT_EQ(r.match("HEAD", "/users/7", p), nullptr);
}

}  // namespace
