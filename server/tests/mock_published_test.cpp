// Published mocks through the whole server: the real router with its middleware and the real
// Store, with the endpoints published, revoked and deleted through the Account API of the same
// server, so that every write passes the Store that serves.
#include <chrono>
#include <ctime>
#include <functional>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "api_client.hpp"

namespace tavirex {
namespace {

using test::Reply;

// The first entry leaves out status and contentType, so the tests expect 200 and application/json
// for it, while the POST entry sets both. Its method is published in lower case and still answers
// GET. @integer(3, 3) has equal bounds and so yields 3, a value that can be compared exactly.
constexpr const char* kEndpoints =
    R"J([{"method":"get","path":"/users","body":"{\"ok\":\"@bool\",\"n\":\"@integer(3, 3)\",\"who\":\"@cname\"}"},)J"
    R"J({"method":"POST","path":"/users","status":201,"contentType":"text/plain","body":"made"},)J"
    R"J({"method":"GET","path":"/","body":"[]"}])J";

// gtest builds a new fixture for each test, so a test starts with its own server, account and
// published endpoints and may revoke or expire them freely.
class MockPublished : public ::testing::Test {
protected:
    apitest::ApiServer srv;
    apitest::Account owner;
    std::int64_t ws = 0;
    // Address of ws as read in SetUp. revoke() does not update it: a test that wants to go on with
    // the new address must assign the result.
    std::string token;

    void SetUp() override {
        owner = srv.signUp("ann@example.com", "Ann");
        ws = srv.personalWorkspace(owner);
        publish(ws, kEndpoints);
        token = mockToken(ws);
        ASSERT_EQ(token.size(), 16u);
    }
    // Publishes and answers "expiresAt".
    std::int64_t publish(std::int64_t id, std::string_view endpoints, std::int64_t ttl = 0) {
        // endpoints goes in as raw JSON, so it must be a complete array. With [] and 600 the body
        // is {"endpoints":[],"ttlSeconds":600}.
        std::string body = std::string(R"({"endpoints":)") + std::string(endpoints) + R"(,"ttlSeconds":)" +
                           std::to_string(ttl) + "}";
        auto r = srv.call("PUT", "/api/workspaces/" + std::to_string(id) + "/mock", body, owner.token);
        // ASSERT_EQ returns without a value and does not compile in a function that returns one;
        // hence EXPECT_EQ and the explicit return of 0.
        EXPECT_EQ(r.status, 200) << r.body;
        if (r.status != 200) return 0;
        return boost::json::parse(r.body).at("expiresAt").as_int64();
    }
    std::string mockToken(std::int64_t id) {
        auto r = srv.call("GET", "/api/workspaces/" + std::to_string(id), {}, owner.token);
        return std::string(boost::json::parse(r.body).at("mockToken").as_string());
    }
    std::string revoke(std::int64_t id) {
        EXPECT_EQ(srv.call("DELETE", "/api/workspaces/" + std::to_string(id) + "/mock", {}, owner.token).status, 200);
        return mockToken(id);
    }
    Reply call(std::string_view method, const std::string& target) {
        return test::request(srv.port(), method, target);
    }
};

TEST_F(MockPublished, ServesWhatWasPublished) {
    Reply r = call("GET", "/mock/" + token + "/users/");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.get("Content-Type"), "application/json");
    // The keys come back in the order n, ok, who although they were published as ok, n, who. The
    // values of ok and who are generated, so the test compares the fixed text around them.
    EXPECT_TRUE(r.body.starts_with("{\n  \"n\": 3,\n  \"ok\": ")) << r.body;
    EXPECT_NE(r.body.find("\n  \"who\": \""), std::string::npos) << r.body;

    r = call("GET", "/mock/" + token + "/users?_method=post");
    EXPECT_EQ(r.status, 201);
    EXPECT_EQ(r.headers.get("Content-Type"), "text/plain");
    EXPECT_EQ(r.body, "made");

    r = call("GET", "/mock/" + token + "/");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "[]");

    r = call("DELETE", "/mock/" + token + "/users");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, R"({"error":"Mock 接口不存在：DELETE /users，请先在客户端「Mock 链接」中发布"})");
}

TEST_F(MockPublished, OptionsIsAnsweredByTheCorsStep) {
    // No OPTIONS endpoint is published, so a request that reached the mock look-up would get 404;
    // the 204 shows that it was answered before that.
    Reply r = call("OPTIONS", "/mock/" + token + "/users");
    EXPECT_EQ(r.status, 204);
    EXPECT_EQ(r.body, "");
}

TEST_F(MockPublished, ExpiredAndRevokedAddressesAreDead) {
    const std::string dead = R"({"error":"Mock 地址无效或已失效"})";
    publish(ws, kEndpoints, 3600);
    EXPECT_EQ(call("GET", "/mock/" + token + "/users").status, 200);

    // One second to live: served until that second comes, dead from then on.
    std::int64_t expiresAt = publish(ws, kEndpoints, 1);
    // Sleeps at most 100 times 30 ms, about 3 s, for an expiry one second away, so a wrong
    // expiresAt ends in a failed check and not in a hang.
    for (int i = 0; i < 100 && test::unix_now() < expiresAt; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    Reply r = call("GET", "/mock/" + token + "/users");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, dead);

    std::string fresh = revoke(ws);
    ASSERT_NE(fresh, token);
    EXPECT_EQ(call("GET", "/mock/" + token + "/users").body, dead);
    r = call("GET", "/mock/" + fresh + "/users");
    EXPECT_EQ(r.status, 404) << "a new address has nothing published yet";
    EXPECT_EQ(r.body, R"({"error":"Mock 接口不存在：GET /users，请先在客户端「Mock 链接」中发布"})");
    // Has the length of a real token but was never handed out; it gets the same answer as an
    // expired or revoked one.
    EXPECT_EQ(call("GET", "/mock/0123456789abcdef/users").body, dead);
}

// Every write is seen by the very next request once it has answered, also where the previous
// request was answered from the server's memory of its look-ups.
TEST_F(MockPublished, EveryWriteIsSeenByTheNextRequest) {
    const std::string dead = R"({"error":"Mock 地址无效或已失效"})";
    auto missing = [](std::string_view what) {
        return R"({"error":"Mock 接口不存在：)" + std::string(what) + R"(，请先在客户端「Mock 链接」中发布"})";
    };
    auto r = srv.call("POST", "/api/teams", R"({"name":"核心组"})", owner.token);
    ASSERT_EQ(r.status, 201) << r.body;
    std::int64_t team = boost::json::parse(r.body).at("id").as_int64();
    std::int64_t teamWs = 0;
    boost::json::value me = boost::json::parse(srv.call("GET", "/api/me", {}, owner.token).body);
    for (const auto& w : me.at("workspaces").as_array())
        if (w.at("teamId").is_int64() && w.at("teamId").as_int64() == team) teamWs = w.at("id").as_int64();
    // Still 0 if no workspace carries the team's id. The loop tests is_int64 first because
    // as_int64 would throw on a workspace whose teamId is not an integer.
    ASSERT_NE(teamWs, 0);
    std::string teamToken = mockToken(teamWs);
    std::string localToken;

    // target and body are functions because the tokens change while the steps run: "revoked"
    // assigns token and "local mock published" fills localToken. Targets built together with the
    // table would hold the old values.
    struct Step {
        const char* what;
        std::function<void()> write;  // done before the request
        std::function<std::string()> target;
        int status;
        std::function<std::string()> body;
    };
    auto plain = [](std::string b) { return [b] { return b; }; };
    // The order matters, as a step starts from the state the one before left. The third step
    // leaves a 404 for POST /users that the fourth must turn into 200, and "revoked" asks the new
    // address, so it expects a missing endpoint and not a dead address.
    const Step steps[] = {
        {"first publish", nullptr, [&] { return "/mock/" + token + "/users?_method=post"; }, 201, plain("made")},
        {"republish with a new body",
         [&] { publish(ws, R"([{"method":"POST","path":"/users","contentType":"text/plain","body":"v2"}])"); },
         [&] { return "/mock/" + token + "/users?_method=post"; }, 200, plain("v2")},
        {"republish without the endpoint",
         [&] { publish(ws, R"([{"method":"GET","path":"/other","body":"[]"}])"); },
         [&] { return "/mock/" + token + "/users?_method=post"; }, 404, plain(missing("POST /users"))},
        {"the missing endpoint published again",
         [&] { publish(ws, R"([{"method":"POST","path":"/users","contentType":"text/plain","body":"v3"}])"); },
         [&] { return "/mock/" + token + "/users?_method=post"; }, 200, plain("v3")},
        {"published with a time to live", [&] { publish(ws, R"([{"method":"GET","path":"/a","contentType":"text/plain","body":"ttl"}])", 600); },
         [&] { return "/mock/" + token + "/a"; }, 200, plain("ttl")},
        {"revoked", [&] { token = revoke(ws); }, [&] { return "/mock/" + token + "/a"; }, 404,
         plain(missing("GET /a"))},
        {"team workspace published",
         [&] { publish(teamWs, R"([{"method":"GET","path":"/t","contentType":"text/plain","body":"team"}])"); },
         [&] { return "/mock/" + teamToken + "/t"; }, 200, plain("team")},
        {"team deleted",
         [&] { EXPECT_EQ(srv.call("DELETE", "/api/teams/" + std::to_string(team), {}, owner.token).status, 200); },
         [&] { return "/mock/" + teamToken + "/t"; }, 404, plain(dead)},
        {"local mock published",
         [&] {
             auto a = srv.call("PUT", "/api/mock/local", R"({"endpoints":[{"method":"GET","path":"/l","contentType":"text/plain","body":"local"}]})");
             // ASSERT leaves just this lambda: after a failure the step still sends its requests,
             // with localToken unset.
             ASSERT_EQ(a.status, 200) << a.body;
             localToken = std::string(boost::json::parse(a.body).at("token").as_string());
         },
         [&] { return "/mock/" + localToken + "/l"; }, 200, plain("local")},
        {"local mock revoked", [&] { EXPECT_EQ(srv.call("DELETE", "/api/mock/local").status, 200); },
         [&] { return "/mock/" + localToken + "/l"; }, 404, plain(dead)},
    };
    for (const Step& step : steps) {
        // Null in the first step, where SetUp has already published. The write runs once, ahead of
        // both requests.
        if (step.write) step.write();
        // Twice: the first may fill the server's memory, the second is answered from it.
        for (int i = 0; i < 2; ++i) {
            Reply got = call("GET", step.target());
            EXPECT_EQ(got.status, step.status) << step.what << " #" << i;
            EXPECT_EQ(got.body, step.body()) << step.what << " #" << i;
        }
    }
}

}  // namespace
}  // namespace tavirex

