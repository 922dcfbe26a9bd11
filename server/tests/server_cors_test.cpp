// localhostCORS on the assembled server: the six local origins, the echoed value, pre-flights
// answered 204 on every path, and nothing for other origins.
#include <gtest/gtest.h>

#include "server/middleware.hpp"
#include "support/test_server.hpp"

using namespace tavirex;

namespace {

constexpr const char* kAllowHeaders = "Content-Type, Authorization, Cookie, X-Tavx-Probe, X-Tavx-Cookie";
constexpr const char* kAllowMethods = "GET, POST, PUT, DELETE, OPTIONS";

class Cors : public testing::Test {
protected:
    static void SetUpTestSuite() { srv_ = new test::TestServer(); }
    static void TearDownTestSuite() {
        delete srv_;
        srv_ = nullptr;
    }
    static test::TestServer* srv_;
};
test::TestServer* Cors::srv_ = nullptr;

// Exactly the four headers with the echoed origin, or none of them.
void expect_cors(const test::Reply& r, const char* origin) {
    const char* names[] = {"Access-Control-Allow-Origin", "Vary", "Access-Control-Allow-Headers",
                           "Access-Control-Allow-Methods"};
    if (!origin) {
        for (const char* n : names) EXPECT_FALSE(r.headers.has(n)) << n;
        return;
    }
    EXPECT_EQ(r.headers.values("Access-Control-Allow-Origin").size(), 1u);
    EXPECT_EQ(r.headers.get("Access-Control-Allow-Origin"), origin);
    EXPECT_EQ(r.headers.get("Vary"), "Origin");
    EXPECT_EQ(r.headers.get("Access-Control-Allow-Headers"), kAllowHeaders);
    EXPECT_EQ(r.headers.get("Access-Control-Allow-Methods"), kAllowMethods);
}

TEST_F(Cors, Table) {
    struct {
        const char* method;
        const char* path;
        const char* origin;  // nullptr: no Origin header
        int status;
        const char* echoed;  // nullptr: no CORS headers
    } cases[] = {
        {"GET", "/health", "http://localhost:5173", 200, "http://localhost:5173"},
        {"GET", "/health", "http://127.0.0.1:5173", 200, "http://127.0.0.1:5173"},
        {"GET", "/health", "http://localhost:1420", 200, "http://localhost:1420"},
        {"GET", "/health", "http://127.0.0.1:1420", 200, "http://127.0.0.1:1420"},
        {"GET", "/health", "tauri://localhost", 200, "tauri://localhost"},
        {"GET", "/health", "http://tauri.localhost", 200, "http://tauri.localhost"},
        // One trailing slash is ignored for the look-up and kept in the answer.
        {"GET", "/health", "http://localhost:5173/", 200, "http://localhost:5173/"},
        {"GET", "/health", "http://localhost:5173//", 200, nullptr},
        {"GET", "/health", "http://localhost:3000", 200, nullptr},
        {"GET", "/health", "HTTP://LOCALHOST:5173", 200, nullptr},
        {"GET", "/health", "http://Localhost:5173", 200, nullptr},
        {"GET", "/health", "https://localhost:5173", 200, nullptr},
        {"GET", "/health", "http://localhost:5173.evil.example", 200, nullptr},
        {"GET", "/health", "*", 200, nullptr},
        {"GET", "/health", "null", 200, nullptr},
        {"GET", "/health", nullptr, 200, nullptr},
        // Pre-flights end at 204 on every path, with or without a route, for every origin.
        {"OPTIONS", "/api/auth/login", "http://localhost:5173", 204, "http://localhost:5173"},
        {"OPTIONS", "/no/route/at/all", "tauri://localhost", 204, "tauri://localhost"},
        {"OPTIONS", "/health", "http://localhost:3000", 204, nullptr},
        {"OPTIONS", "/api/auth/login", nullptr, 204, nullptr},
        {"OPTIONS", "/v1/proxy/http", "http://localhost:1420", 204, "http://localhost:1420"},
        // Unmatched requests carry the headers too; the trailing-slash redirect does not.
        {"GET", "/no/route", "http://localhost:5173", 404, "http://localhost:5173"},
        {"POST", "/health", "http://localhost:5173", 404, "http://localhost:5173"},
        {"GET", "/health/", "http://localhost:5173", 301, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path + " from " + (c.origin ? c.origin : "(none)"));
        std::vector<httpkit::Header> h;
        if (c.origin) h.push_back({"Origin", c.origin});
        auto r = test::request(srv_->port(), c.method, c.path, "", h);
        EXPECT_EQ(r.status, c.status);
        expect_cors(r, c.echoed);
        if (c.status == 204) {
            EXPECT_EQ(r.body, "");
            EXPECT_FALSE(r.headers.has("Content-Type"));
        }
        for (const char* never : {"Access-Control-Allow-Credentials", "Access-Control-Max-Age",
                                  "Access-Control-Expose-Headers"})
            EXPECT_FALSE(r.headers.has(never)) << never;
    }
}

TEST_F(Cors, PreflightAskingForPatchGetsTheSameList) {
    auto r = test::request(srv_->port(), "OPTIONS", "/api/teams/1", "",
                           {{"Origin", "http://localhost:5173"},
                            {"Access-Control-Request-Method", "PATCH"},
                            {"Access-Control-Request-Headers", "X-Other"}});
    EXPECT_EQ(r.status, 204);
    expect_cors(r, "http://localhost:5173");
}

TEST_F(Cors, OnlyTheFirstOriginCounts) {
    auto r = test::request(srv_->port(), "GET", "/health", "",
                           {{"Origin", "http://localhost:3000"}, {"Origin", "http://localhost:5173"}});
    expect_cors(r, nullptr);
    r = test::request(srv_->port(), "GET", "/health", "",
                      {{"Origin", "http://localhost:5173"}, {"Origin", "http://localhost:3000"}});
    expect_cors(r, "http://localhost:5173");
}

TEST_F(Cors, HealthAnswer) {
    auto r = test::request(srv_->port(), "GET", "/health");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"ok":true,"service":"tavirex"})");
    EXPECT_EQ(r.headers.get("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(test::request(srv_->port(), "HEAD", "/health").status, 404);
}

// A page from a foreign origin cannot make the server change anything or reach out: the browser
// would send such a simple request without a pre-flight. Other clients send no Origin.
TEST_F(Cors, ForeignPagesCannotWrite) {
    const std::string self = "http://127.0.0.1:" + std::to_string(srv_->port());
    struct {
        const char* method;
        const char* path;
        std::string origin;  // "" : no Origin header
        int status;
    } cases[] = {
        {"POST", "/api/auth/register", "http://localhost:3000", 403},
        {"PUT", "/api/mock/local", "http://localhost:3000", 403},
        {"DELETE", "/api/mock/local", "https://evil.example", 403},
        {"POST", "/v1/proxy/http", "https://evil.example", 403},
        {"POST", "/v1/proxy/http/stream", "null", 403},
        {"POST", "/v1/proxy/ws/connect", "http://localhost:5174", 403},
        // Allowed origins, the server's own pages and clients without an Origin go on to the route.
        {"POST", "/api/auth/register", "http://localhost:5173", 400},
        {"POST", "/api/auth/register", "tauri://localhost", 400},
        {"POST", "/api/auth/register", self, 400},
        {"POST", "/api/auth/register", "", 400},
        {"POST", "/v1/proxy/http", "", 400},
        // Reading routes, the echo service and the public mock endpoints are served as before.
        {"GET", "/api/me", "http://localhost:3000", 401},
        {"POST", "/v1/echo/json", "http://localhost:3000", 200},
        {"POST", "/mock/none/x", "http://localhost:3000", 404},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path + " from " + (c.origin.empty() ? "(none)" : c.origin));
        std::vector<httpkit::Header> h;
        if (!c.origin.empty()) h.push_back({"Origin", c.origin});
        auto r = test::request(srv_->port(), c.method, c.path, "", h);
        EXPECT_EQ(r.status, c.status) << r.body;
        if (c.status == 403) {
            EXPECT_EQ(r.body, R"({"error":"origin not allowed"})");
            expect_cors(r, nullptr);
        }
    }
}

TEST(AllowedOrigin, Lookup) {
    EXPECT_TRUE(server::allowedOrigin("http://127.0.0.1:1420/"));
    EXPECT_FALSE(server::allowedOrigin(""));
    EXPECT_FALSE(server::allowedOrigin("/"));
    EXPECT_FALSE(server::allowedOrigin(" http://localhost:5173"));
}

}  // namespace
