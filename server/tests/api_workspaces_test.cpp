// The workspace handlers over real HTTP: the look-up step, reading, saving and the size limit.
#include "api_client.hpp"

using namespace tavirex;
using apitest::errorBody;

namespace {

// Two users with a personal workspace each: Alice sends most requests, and Bob's workspace stands
// for one that exists but isn't hers.
class WorkspacesApi : public ::testing::Test {
protected:
    void SetUp() override {
        alice = srv.signUp("alice@example.com", "Alice");
        bob = srv.signUp("bob@example.com", "Bob");
        personal = srv.personalWorkspace(alice);
        bobsOwn = srv.personalWorkspace(bob);
    }
    static std::string path(std::int64_t id) { return "/api/workspaces/" + std::to_string(id); }
    // Reads the stored text through SQL, so that a save is checked without relying on the GET
    // handler.
    std::string dataOf(std::int64_t id) {
        return srv.scalar("SELECT data FROM workspaces WHERE id = " + std::to_string(id));
    }

    apitest::ApiServer srv;
    apitest::Account alice, bob;
    std::int64_t personal = 0, bobsOwn = 0;
};

TEST_F(WorkspacesApi, LookUp) {
    const std::string bad = errorBody("无效的空间");
    const std::string forbidden = errorBody("无权访问该空间");
    struct Case {
        // Placed in the URL as it stands, so "%201" reaches the handler as a blank followed by 1.
        std::string id;
        int status;
        std::string want;
    };
    // Text that isn't a 64-bit number gives 400. -1, 0 and the largest value are valid numbers
    // without a workspace, and they are answered exactly like Bob's existing one, so the reply
    // doesn't tell the two situations apart.
    const Case cases[] = {
        {"abc", 400, bad},
        {"1.0", 400, bad},
        {"%201", 400, bad},
        {"1%202", 400, bad},
        {"9223372036854775808", 400, bad},
        {"+" + std::to_string(personal), 200, ""},
        {"-1", 403, forbidden},
        {"0", 403, forbidden},
        {"9223372036854775807", 403, forbidden},
        {std::to_string(bobsOwn), 403, forbidden},
    };
    for (const auto& c : cases) {
        for (std::string method : {"GET", "PUT"}) {
            // A PUT that may not go through is refused whatever its body holds.
            auto r = srv.call(method, "/api/workspaces/" + c.id, method == "PUT" ? "not json" : "", alice.token);
            // Alice's own workspace is the row with 200. There the PUT passes the look-up and then
            // fails on "not json", hence 400; in the other rows the look-up decides for both
            // methods.
            int want = (method == "PUT" && c.status == 200) ? 400 : c.status;
            EXPECT_EQ(r.status, want) << method << ' ' << c.id << ": " << r.body;
            // The row for her own workspace leaves the text open, since a GET returns the record
            // and a PUT an error. BadBodies checks that error.
            if (!c.want.empty()) {
                EXPECT_EQ(r.body, c.want) << method << ' ' << c.id;
            }
        }
    }
}

TEST_F(WorkspacesApi, GetAndSave) {
    auto r = srv.call("GET", path(personal), {}, alice.token);
    ASSERT_EQ(r.status, 200);
    auto v = boost::json::parse(r.body);
    // The token and the time can't be predicted, so they are copied from the reply into the
    // expected text. The comparison still fixes the field order, the null teamId and the empty
    // data of a new workspace.
    std::string token(v.at("mockToken").as_string());
    std::int64_t created = v.at("updatedAt").as_int64();
    EXPECT_EQ(r.body, R"({"id":)" + std::to_string(personal) + R"(,"name":"我的空间","teamId":null,"ownerId":)" +
                          std::to_string(alice.id) + R"(,"data":"","updatedAt":)" + std::to_string(created) +
                          R"(,"mockToken":")" + token + "\"}");

    // Stored exactly as decoded: escapes resolved, blanks kept, nothing parsed.
    const std::string content = "  {\"requests\":[1,2]}\n\t<tag>&  ";
    // The unknown member has to be ignored. Serializing escapes the quotes, the line break and the
    // tab, so the server must undo that to store the same bytes.
    boost::json::object body{{"data", content}, {"other", 1}};
    // The body is read as JSON although the header says text/plain.
    r = srv.call("PUT", path(personal), boost::json::serialize(body), alice.token, {{"Content-Type", "text/plain"}});
    ASSERT_EQ(r.status, 200) << r.body;
    std::int64_t updatedAt = boost::json::parse(r.body).at("updatedAt").as_int64();
    EXPECT_EQ(r.body, R"({"updatedAt":)" + std::to_string(updatedAt) + "}");
    // Not strictly greater, because the save may fall into the same clock tick as the creation.
    EXPECT_GE(updatedAt, created);
    EXPECT_EQ(dataOf(personal), content);

    r = srv.call("GET", path(personal), {}, alice.token);
    v = boost::json::parse(r.body);
    EXPECT_EQ(v.at("data").as_string(), content);
    EXPECT_EQ(v.at("updatedAt").as_int64(), updatedAt);
    // Searched in the raw text, because parsing has already turned the escapes back into <, > and
    // &.
    EXPECT_NE(r.body.find(R"(\u003ctag\u003e\u0026)"), std::string::npos);

    // Member names match in any letter case.
    r = srv.call("PUT", path(personal), R"({"DATA":"upper"})", alice.token);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(dataOf(personal), "upper");
}

TEST_F(WorkspacesApi, BadBodies) {
    // Gives the workspace a known content, so a refused body that overwrote or cleared it would
    // show at the end.
    ASSERT_EQ(srv.call("PUT", path(personal), R"({"data":"kept"})", alice.token).status, 200);
    const std::string missing = errorBody("缺少数据体");
    // An explicit empty string is refused like a missing member, so this route can't empty a
    // workspace. A bare string and an array around a valid object fail as well: the top level has
    // to be an object.
    for (std::string body : {R"({"data":""})", R"({})", R"({"data":null})", R"({"data":5})", R"({"data":["x"]})",
                             "not json", "", "null", R"("data")", R"([{"data":"x"}])"}) {
        auto r = srv.call("PUT", path(personal), body, alice.token);
        EXPECT_EQ(r.status, 400) << body;
        EXPECT_EQ(r.body, missing) << body;
    }
    EXPECT_EQ(dataOf(personal), "kept");
}

TEST_F(WorkspacesApi, SizeLimitCountsDecodedBytes) {
    // 20,971,520 bytes. The limit itself is still accepted; one byte more is not.
    constexpr std::size_t limit = 20 * 1024 * 1024;
    // Pastes data between the quotes without escaping, so the caller has to pass text that is
    // valid inside a JSON string. The escape case below depends on that.
    auto put = [&](const std::string& data) {
        std::string body = R"({"data":")" + data + "\"}";
        return srv.call("PUT", path(personal), body, alice.token);
    };
    auto r = put(std::string(limit, 'a'));
    // The cut keeps a failure from printing megabytes of content.
    EXPECT_EQ(r.status, 200) << r.body.substr(0, 200);
    EXPECT_EQ(dataOf(personal).size(), limit);

    const std::string tooLarge = errorBody("工作区数据超过 20MB 上限");
    r = put(std::string(limit + 1, 'b'));
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.body, tooLarge);
    // 7,000,000 three-byte characters: fewer characters than the limit, more bytes.
    std::string wide;
    // 7,000,000 times 3 is 21,000,000 bytes, 28,480 over the limit, although the character count
    // is about a third of it.
    wide.reserve(21000000);
    for (int i = 0; i < 7000000; ++i) wide += "汉";
    r = put(wide);
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.body, tooLarge);
    // Escapes make the raw body larger than the content it decodes to: the content counts.
    std::string escaped;
    escaped.reserve(limit * 2);
    // 10,485,760 escapes of two characters decode to as many line breaks, and the same number of
    // plain letters follows. The raw text is about 30 MiB, the content exactly the limit.
    for (std::size_t i = 0; i < limit / 2; ++i) escaped += "\\n";
    escaped += std::string(limit / 2, 'c');
    r = put(escaped);
    EXPECT_EQ(r.status, 200) << r.body.substr(0, 200);
    EXPECT_EQ(dataOf(personal).size(), limit);
    // A backslash here would mean that the escapes had been stored undecoded.
    EXPECT_EQ(dataOf(personal).substr(0, 1), "\n");
}

TEST_F(WorkspacesApi, TeamWorkspace) {
    auto t = boost::json::parse(srv.call("POST", "/api/teams", R"({"name":"T"})", alice.token).body);
    std::int64_t team = t.at("id").as_int64();
    // Bob has to be in the team before he can write to its workspace, so a failure ends the test
    // here.
    ASSERT_EQ(srv.call("POST", "/api/teams/" + std::to_string(team) + "/members", R"({"email":"bob@example.com"})",
                       alice.token)
                  .status,
              200);
    // The creation reply carries the team's id but not the workspace's, so that is looked up in
    // the database.
    std::int64_t ws = std::stoll(srv.scalar("SELECT id FROM workspaces WHERE team_id = " + std::to_string(team)));

    // Bob writes as a plain member and Alice reads the result, which shows that both work on one
    // shared record.
    auto r = srv.call("PUT", path(ws), R"({"data":"from bob"})", bob.token);
    ASSERT_EQ(r.status, 200) << r.body;
    r = srv.call("GET", path(ws), {}, alice.token);
    ASSERT_EQ(r.status, 200);
    auto v = boost::json::parse(r.body);
    EXPECT_EQ(v.at("teamId").as_int64(), team);
    // Saving doesn't change hands: the owner is still Alice, who created the team.
    EXPECT_EQ(v.at("ownerId").as_int64(), alice.id);
    EXPECT_EQ(v.at("name").as_string(), "T");
    EXPECT_EQ(v.at("data").as_string(), "from bob");
    // Bob's profile lists it after his personal workspace.
    auto me = boost::json::parse(srv.call("GET", "/api/me", {}, bob.token).body);
    EXPECT_EQ(me.at("workspaces").as_array().at(1).at("id").as_int64(), ws);
}

TEST_F(WorkspacesApi, StoreFailures) {
    // A known content, so that both failures below can be shown to leave it alone.
    ASSERT_EQ(srv.call("PUT", path(personal), R"({"data":"before"})", alice.token).status, 200);
    // Limited to updates of the data column. The trigger's message has to appear in the reply
    // after the fixed prefix.
    srv.failOn("nosave", "UPDATE OF data ON workspaces", "disk on fire");
    auto r = srv.call("PUT", path(personal), R"({"data":"after"})", alice.token);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, errorBody("保存失败：disk on fire"));
    // Has to go before the second case, which needs the update to end without an error.
    srv.dropTrigger("nosave");
    EXPECT_EQ(dataOf(personal), "before");

    // A save that reaches no row is not reported as a success.
    srv.exec("CREATE TRIGGER vanish BEFORE UPDATE OF data ON workspaces BEGIN SELECT RAISE(IGNORE); END");
    r = srv.call("PUT", path(personal), R"({"data":"lost"})", alice.token);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, errorBody("空间不存在"));
    srv.dropTrigger("vanish");
    EXPECT_EQ(dataOf(personal), "before");
}

// With a small server-wide body cap, a larger raw body is refused with the workspace's own message,
// after the sign-in check and the look-up, without being decoded.
TEST(WorkspacesApiCap, OversizedRawBody) {
    // The cap is part of the options the server is constructed with, so this test builds its own
    // server and doesn't use the fixture.
    test::TestServer::Options opt;
    opt.server.max_body_bytes = 64 * 1024;
    apitest::ApiServer srv(opt);
    auto a = srv.signUp("cap@example.com");
    auto b = srv.signUp("other@example.com");
    std::int64_t ws = srv.personalWorkspace(a);
    // 65,536 letters plus 11 characters of JSON around them make 65,547 bytes, just over the cap
    // of 65,536 and far below 20 MiB. The 413 can therefore stem only from the raw size.
    std::string body = R"({"data":")" + std::string(64 * 1024, 'x') + "\"}";
    const std::string target = "/api/workspaces/" + std::to_string(ws);

    auto r = srv.call("PUT", target, body, a.token);
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.body, errorBody("工作区数据超过 20MB 上限"));
    // The same oversized body without a token gives 401, and below with Bob's kind of caller,
    // signed in but not the owner, 403: size is judged last.
    r = srv.call("PUT", target, body);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, errorBody("未登录"));
    r = srv.call("PUT", target, body, b.token);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, errorBody("无权访问该空间"));
    // A body within the cap still goes through on the same server after the refusals.
    r = srv.call("PUT", target, R"({"data":"small"})", a.token);
    EXPECT_EQ(r.status, 200);
}

}  // namespace
