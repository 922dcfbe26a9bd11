// The mock routes over real HTTP, on a router holding only them, with an in-memory store and a
// clock the tests move.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

#include "mocksrv/server.hpp"
#include "support/test_server.hpp"

namespace tavirex::mocksrv {
namespace {

using test::Reply;
using test::TestServer;

// Store kept in two maps. Its look-ups have three outcomes that the routes answer differently:
// failed gives 500, none gives 404, and found goes on towards the answer.
class FakeStore final : public storeAPI {
public:
    // Guards both maps, which the test thread fills while the server looks things up. The
    // coroutines may hold it because they have no co_await between locking and returning.
    std::mutex mu;
    std::map<std::string, std::int64_t> tokens;
    // Keyed by the exact workspace, method and path. Nothing is normalised here, so a match
    // depends on what the server passes in.
    std::map<std::tuple<std::int64_t, std::string, std::string>, Endpoint> endpoints;
    bool failResolve = false, failFind = false;
    std::atomic<int> resolves{0};

    void publish(std::int64_t ws, Endpoint e) {
        std::lock_guard lock(mu);
        // std::move is just a cast, so the key is copied from e before the assignment empties it.
        // Publishing the same method and path again replaces the endpoint.
        endpoints[{ws, e.Method, e.Path}] = std::move(e);
    }

    boost::asio::awaitable<Lookup<Endpoint>> FindMockEndpoint(std::int64_t ws, std::string method,
                                                              std::string path) override {
        std::lock_guard lock(mu);
        if (failFind) co_return Lookup<Endpoint>::failed("disk I/O error");
        auto it = endpoints.find({ws, method, path});
        if (it == endpoints.end()) co_return Lookup<Endpoint>::none();
        co_return Lookup<Endpoint>::found(it->second);
    }
    boost::asio::awaitable<std::optional<std::string>> ReplaceMockEndpoints(std::int64_t,
                                                                            std::vector<Endpoint>) override {
        co_return std::nullopt;
    }
    boost::asio::awaitable<Lookup<std::int64_t>> ResolveMockToken(std::string token) override {
        ++resolves;
        std::lock_guard lock(mu);
        if (failResolve) co_return Lookup<std::int64_t>::failed("database is locked");
        auto it = tokens.find(token);
        if (it == tokens.end()) co_return Lookup<std::int64_t>::none();
        co_return Lookup<std::int64_t>::found(it->second);
    }
};

// The body comes third here but fifth in Endpoint, which lets the tests leave out what follows it.
// A status of 0 and an empty content type are answered as 200 and application/json.
Endpoint ep(std::string method, std::string path, std::string body, std::int64_t status = 0,
            std::string contentType = "", std::int64_t delayMs = 0) {
    return Endpoint{std::move(method), std::move(path), status, std::move(contentType), std::move(body), delayMs};
}

class MockServe : public ::testing::Test {
protected:
    std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
    std::shared_ptr<limiter> lim = newLimiter();
    // Every request lands in a new second unless a test holds the clock still.
    std::atomic<std::int64_t> second{1'800'000'000};
    // While true, a reading of the clock moves it 60 s on. The limiter's window is 60 s long, so a
    // request at second 100 no longer counts at 160 and a test can send as many as it likes. False
    // freezes the clock.
    std::atomic<bool> tick{true};
    std::mutex delaysMu;
    std::vector<std::chrono::milliseconds> delays;
    std::shared_ptr<Server> srv;
    // Declared last and so destroyed first, while the members that its handlers reach through this
    // still exist.
    std::unique_ptr<TestServer> ts;

    void SetUp() override {
        store->tokens = {{"tok1", 1}, {"tok2", 2}};
        // The J delimiter is needed because the text itself contains )", which would end a raw
        // string without one.
        store->publish(1, ep("GET", "/users", R"J({"id":"@integer(7, 7)","name":"x"})J"));
        store->publish(1, ep("GET", "/", "root"));
        store->publish(1, ep("POST", "/a", "post-a"));
        store->publish(1, ep("DELETE", "/a", "delete-a"));
        store->publish(1, ep("GET", "/a", "get-a"));
        store->publish(1, ep("OPTIONS", "/a", "options-a"));
        store->publish(2, ep("GET", "/a", "two"));
        ServerOptions opt;
        opt.now = [this] {
            std::int64_t s = tick ? second.fetch_add(60) : second.load();
            return std::chrono::system_clock::time_point(std::chrono::seconds(s));
        };
        opt.onDelay = [this](std::chrono::milliseconds d) {
            std::lock_guard lock(delaysMu);
            delays.push_back(d);
        };
        srv = New(store, lim, opt);
        ts = std::make_unique<TestServer>([this](httpkit::Router& r) { srv->Register(r); });
    }
    Reply get(std::string_view target, std::string_view method = "GET", std::string_view body = {},
              const std::vector<httpkit::Header>& headers = {}) {
        return test::request(ts->port(), method, target, body, headers);
    }
};

TEST_F(MockServe, AnswersThePublishedEndpoint) {
    Reply r = get("/mock/tok1/users");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.get("Content-Type"), "application/json");
    EXPECT_EQ(r.body, "{\n  \"id\": 7,\n  \"name\": \"x\"\n}");
    EXPECT_EQ(get("/mock/tok1/users/").body, r.body) << "a trailing slash is dropped";
    EXPECT_EQ(get("/mock/tok1/").body, "root");
    EXPECT_EQ(get("/mock/tok2/a").body, "two");
}

TEST_F(MockServe, TokenWithoutPathIsRedirectedByTheRouter) {
    Reply r = get("/mock/tok1");
    EXPECT_EQ(r.status, 301);
    EXPECT_EQ(r.headers.get("Location"), "/mock/tok1/");
    EXPECT_EQ(get("/mock/tok1", "POST").status, 307);
}

TEST_F(MockServe, MethodComesFromTheURLQueryOnly) {
    struct Case {
        const char* method;
        const char* target;
        const char* body;
        std::vector<httpkit::Header> headers;
        const char* want;
    };
    // The bodies tell which endpoint answered. With _method=Delete&_method=post the first value
    // wins, in any letter case; an empty value falls back to the request's own method; head
    // selects the GET endpoint. The form body and the override header change nothing.
    const Case cases[] = {
        {"GET", "/mock/tok1/a?_method=post", "", {}, "post-a"},
        {"GET", "/mock/tok1/a?_method=delete", "", {}, "delete-a"},
        {"GET", "/mock/tok1/a?x=1&_method=Delete&_method=post", "", {}, "delete-a"},
        {"GET", "/mock/tok1/a?_method=", "", {}, "get-a"},
        {"GET", "/mock/tok1/a?_method=head", "", {}, "get-a"},
        {"GET", "/mock/tok1/a?_method=options", "", {}, "options-a"},
        {"POST", "/mock/tok1/a", "_method=delete", {{"Content-Type", "application/x-www-form-urlencoded"}},
         "post-a"},
        {"POST", "/mock/tok1/a", "", {{"X-HTTP-Method-Override", "DELETE"}}, "post-a"},
        {"PATCH", "/mock/tok1/a?_method=get", "", {}, "get-a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        Reply r = get(c.target, c.method, c.body, c.headers);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, c.want);
    }
}

TEST_F(MockServe, HeadIsAnsweredByTheGetEndpointWithoutBody) {
    Reply r = get("/mock/tok1/a", "HEAD");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
    // The length of "get-a", which a GET would have sent.
    EXPECT_EQ(r.headers.get("Content-Length"), "5");
    EXPECT_EQ(r.headers.get("Content-Type"), "application/json");
}

TEST_F(MockServe, DeadAddressAndMissingEndpointAreTwoDifferent404s) {
    for (const char* target : {"/mock/nope/a", "/mock/TOK1/a", "/mock/tok1x/users"}) {
        SCOPED_TRACE(target);
        Reply r = get(target);
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(r.headers.get("Content-Type"), "application/json; charset=utf-8");
        EXPECT_EQ(r.body, R"({"error":"Mock 地址无效或已失效"})");
    }
    Reply r = get("/mock/tok1/x", "PUT");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, R"({"error":"Mock 接口不存在：PUT /x，请先在客户端「Mock 链接」中发布"})");
    // The path is matched as normalised, byte for byte.
    EXPECT_EQ(get("/mock/tok1/Users").body,
              R"({"error":"Mock 接口不存在：GET /Users，请先在客户端「Mock 链接」中发布"})");
    EXPECT_EQ(get("/mock/tok1/a?_method=trace").body,
              R"({"error":"Mock 接口不存在：TRACE /a，请先在客户端「Mock 链接」中发布"})");
}

TEST_F(MockServe, StoreFailuresAre500) {
    store->failFind = true;
    Reply r = get("/mock/tok1/a");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, R"({"error":"mock 存储读取失败"})");
    store->failResolve = true;
    r = get("/mock/tok1/a");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, R"({"error":"mock 存储读取失败"})");
}

TEST_F(MockServe, TheTwentyFirstRequestInOneSecondIsRefused) {
    // With the clock frozen all requests share one second, so 20 use up tok1's allowance and the
    // next is refused.
    tick = false;
    for (int i = 0; i < 20; ++i) ASSERT_EQ(get("/mock/tok1/a").status, 200) << i;
    int before = store->resolves;
    Reply r = get("/mock/tok1/a");
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(r.headers.get("Retry-After"), "60");
    EXPECT_EQ(r.headers.get("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.body,
              R"({"error":"请求过于频繁，已限流（20 QPS / 60 QPM）","reason":"服务条款明确禁止滥用：通过技术手段规避限流属于违规行为","terms":"/terms"})");
    EXPECT_EQ(store->resolves, before) << "a refused request never reaches the store";
    // Another token from the same address has its own allowance, also one that resolves to nothing.
    EXPECT_EQ(get("/mock/tok2/a").status, 200);
    // Requests answered with 404 use up the allowance too, so the 21st gets 429.
    for (int i = 0; i < 20; ++i) ASSERT_EQ(get("/mock/nope/a").status, 404);
    EXPECT_EQ(get("/mock/nope/a").status, 429);
    // The next second admits again.
    second += 1;
    // The window now holds 20 admitted requests of tok1 and this is the 21st, under the limit of
    // 60; the refused one was not counted.
    EXPECT_EQ(get("/mock/tok1/a").status, 200);
}

TEST_F(MockServe, StatusAndContentTypeRules) {
    struct Case {
        std::int64_t stored;
        std::string contentType;
        int status;
        std::string wantType;
        std::string body;
    };
    // Zero and -3 become 200, while 99 and 1000 fall outside the three-digit codes and give an
    // empty 500 without the stored type. 204 and 304 keep the content type but lose the body, as
    // HTTP allows none there.
    const Case cases[] = {
        {0, "", 200, "application/json", "b"},
        {-3, "", 200, "application/json", "b"},
        {201, "text/plain", 201, "text/plain", "b"},
        {418, "application/xml; charset=gbk", 418, "application/xml; charset=gbk", "b"},
        {204, "", 204, "application/json", ""},
        {304, "", 304, "application/json", ""},
        {599, "", 599, "application/json", "b"},
        {999, "", 999, "application/json", "b"},
        {1000, "text/plain", 500, "", ""},
        {99, "text/plain", 500, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        store->publish(1, ep("GET", "/s", "b", c.stored, c.contentType));
        Reply r = get("/mock/tok1/s");
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.headers.get("Content-Type"), c.wantType);
        EXPECT_EQ(r.body, c.body);
    }
}

TEST_F(MockServe, InformationalStatusSendsHeadersOnlyAndEndsTheConnection) {
    store->publish(1, ep("GET", "/i", "never sent", 150, "text/plain"));
    // Read as raw bytes because an HTTP client takes a 1xx as interim and goes on waiting for the
    // final response.
    std::string raw = test::raw_exchange(ts->port(), "GET /mock/tok1/i HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(raw.starts_with("HTTP/1.1 150 ")) << raw;
    EXPECT_NE(raw.find("Content-Type: text/plain\r\n"), std::string::npos) << raw;
    EXPECT_EQ(raw.find("never sent"), std::string::npos) << raw;
    EXPECT_TRUE(raw.ends_with("\r\n\r\n")) << raw;
}

TEST_F(MockServe, DelayIsCappedAndDoesNotHoldOtherRequests) {
    store->publish(1, ep("GET", "/slow", "slow", 0, "", 8000));
    store->publish(1, ep("GET", "/neg", "neg", 0, "", -5));
    EXPECT_EQ(get("/mock/tok1/neg").body, "neg");
    {
        // The inner scope releases delaysMu before the slow request starts; its delay hook needs
        // the same mutex and would block otherwise.
        std::lock_guard lock(delaysMu);
        EXPECT_TRUE(delays.empty()) << "a negative delay waits nothing";
    }
    std::atomic<bool> slowDone{false};
    std::string slowBody;
    // The request blocks until its answer comes, so the slow one needs its own thread. slowBody
    // can be a plain string as it is read after join.
    std::thread slow([&] {
        slowBody = get("/mock/tok1/slow").body;
        slowDone = true;
    });
    // Wait until the slow request is inside its delay, then serve others meanwhile.
    for (int i = 0; i < 500; ++i) {
        {
            std::lock_guard lock(delaysMu);
            if (!delays.empty()) break;
        }
        // Sleeps with the mutex released so that the hook can record the delay. 500 rounds of 5 ms
        // bound the wait to about 2.5 s.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (int i = 0; i < 5; ++i) EXPECT_EQ(get("/mock/tok1/a").body, "get-a");
    EXPECT_FALSE(slowDone) << "the delayed request was answered before the quick ones";
    slow.join();
    EXPECT_EQ(slowBody, "slow");
    std::lock_guard lock(delaysMu);
    // /neg and /a left no entry; the one from /slow was cut from 8000 to 5000 ms.
    ASSERT_EQ(delays.size(), 1u);
    EXPECT_EQ(delays[0], std::chrono::milliseconds(5000));
}

TEST_F(MockServe, BodiesThatAreNotJSONAreSentAsTheyAre) {
    store->publish(1, ep("GET", "/t", "  hello @cname  ", 0, "text/plain"));
    // Once trimmed, this body is a single placeholder, so it is replaced, and picking from one
    // option gives a fixed result. In the line above the placeholder stands inside other text and
    // stays, as do the spaces.
    store->publish(1, ep("GET", "/p", " @pick(abc) ", 0, "text/plain"));
    EXPECT_EQ(get("/mock/tok1/t").body, "  hello @cname  ");
    EXPECT_EQ(get("/mock/tok1/p").body, "abc");
}

TEST(MockPaths, NormalizePathTable) {
    // A missing leading slash is added and at most one trailing slash removed: "/a//" becomes
    // "/a/" and "//" becomes "/". Dots, percent escapes and letter case stay untouched.
    const std::pair<const char*, const char*> cases[] = {
        {"", "/"}, {"/", "/"}, {"a", "/a"}, {"/a/", "/a"}, {"//", "/"}, {"/a//", "/a/"}, {"/A/./b", "/A/./b"},
        {"a/", "/a"}, {"/%20", "/%20"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(normalizePath(in), want) << in;
}

}  // namespace
}  // namespace tavirex::mocksrv
