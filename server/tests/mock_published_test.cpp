// Published mocks through the whole server: the real router with its middleware and the real
// Store, with the endpoints written through a second Store on the same database file.
#include <gtest/gtest.h>

#include "store_support.hpp"
#include "support/test_server.hpp"

namespace tavirex {
namespace {

using test::await;
using test::Reply;

class MockPublished : public ::testing::Test {
protected:
    test::TempDir dir;
    std::string dbPath = dir.file("mock.db");
    test::ScopedEnv env{"TAVIREX_DB", dbPath};
    std::unique_ptr<test::TestServer> ts;
    std::shared_ptr<store::Store> st;
    std::int64_t ws = 0;
    std::string token;

    void SetUp() override {
        ts = std::make_unique<test::TestServer>();
        auto opened = store::Store::Open(dbPath);
        ASSERT_TRUE(opened) << opened.error().message();
        st = std::move(opened).value();
        auto user = await(st->CreateUser("Ann", "ann@example.com", "secret-pass"));
        ASSERT_TRUE(user) << user.error().message();
        auto list = await(st->WorkspacesOfUser(user->ID));
        ASSERT_TRUE(list);
        ASSERT_FALSE(list->empty());
        ws = list->front().ID;
        token = list->front().MockToken;
        ASSERT_EQ(token.size(), 16u);
        std::vector<store::Endpoint> eps = {
            {"get", "/users", 0, "", R"J({"ok":"@bool","n":"@integer(3, 3)","who":"@cname"})J", 0},
            {"POST", "/users", 201, "text/plain", "made", 0},
            {"GET", "/", 0, "", "[]", 0},
        };
        ASSERT_FALSE(await(st->ReplaceMockEndpoints(ws, eps)));
    }
    void TearDown() override {
        ts.reset();
        if (st) st->Close();
    }
    Reply call(std::string_view method, const std::string& target) {
        return test::request(ts->port(), method, target);
    }
};

TEST_F(MockPublished, ServesWhatWasPublished) {
    Reply r = call("GET", "/mock/" + token + "/users/");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.get("Content-Type"), "application/json");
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
    Reply r = call("OPTIONS", "/mock/" + token + "/users");
    EXPECT_EQ(r.status, 204);
    EXPECT_EQ(r.body, "");
}

TEST_F(MockPublished, ExpiredAndRevokedAddressesAreDead) {
    const std::string dead = R"({"error":"Mock 地址无效或已失效"})";
    ASSERT_FALSE(await(st->SetMockExpiry(ws, std::time(nullptr) + 3600)));
    EXPECT_EQ(call("GET", "/mock/" + token + "/users").status, 200);

    ASSERT_FALSE(await(st->SetMockExpiry(ws, std::time(nullptr) - 1)));
    Reply r = call("GET", "/mock/" + token + "/users");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, dead);

    ASSERT_FALSE(await(st->SetMockExpiry(ws, 0)));
    auto fresh = await(st->RevokeMock(ws));
    ASSERT_TRUE(fresh);
    EXPECT_EQ(call("GET", "/mock/" + token + "/users").body, dead);
    r = call("GET", "/mock/" + *fresh + "/users");
    EXPECT_EQ(r.status, 404) << "a new address has nothing published yet";
    EXPECT_EQ(r.body, R"({"error":"Mock 接口不存在：GET /users，请先在客户端「Mock 链接」中发布"})");
    EXPECT_EQ(call("GET", "/mock/0123456789abcdef/users").body, dead);
}

}  // namespace
}  // namespace tavirex
