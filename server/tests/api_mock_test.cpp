// Mock publishing over real HTTP: the publish checks and answers, revocation, the local-mock
// routes and who counts as a caller on this machine.
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "api_client.hpp"
#include "httpkit/server.hpp"
#include "server/middleware.hpp"
#include "server/router.hpp"

using namespace tavirex;
using apitest::errorBody;

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// Paths are numbered, so n entries are n distinct method and path pairs and a publish of them
// stores n rows. With n = 2 the result is
// [{"method":"GET","path":"/e0"},{"method":"GET","path":"/e1"}], and n = 0 gives [].
std::string endpointsJson(int n, std::string_view prefix = "/e") {
    std::string out = "[";
    for (int i = 0; i < n; ++i) {
        if (i) out += ',';
        out += R"({"method":"GET","path":")" + std::string(prefix) + std::to_string(i) + "\"}";
    }
    return out + "]";
}

// `endpoints` is pasted in as raw JSON, so a test can hand over a deliberately malformed list.
// Without `ttl` the ttlSeconds member is left out altogether, which is a different input from an
// explicit 0. For example, publishBody("[]", -1) gives {"endpoints":[],"ttlSeconds":-1}.
std::string publishBody(const std::string& endpoints, std::optional<std::int64_t> ttl = std::nullopt) {
    std::string out = R"({"endpoints":)" + endpoints;
    if (ttl) out += R"(,"ttlSeconds":)" + std::to_string(*ttl);
    return out + "}";
}

// One request from `source` (any local address when empty) to `dest`:`port`.
test::Reply requestFrom(const std::string& source, const std::string& dest, std::uint16_t port, std::string method,
                        std::string target, std::string body = {}, std::vector<httpkit::Header> headers = {}) {
    asio::io_context ioc;
    // The address family of `dest` decides whether the socket is IPv4 or IPv6, so `source` has to
    // be of the same family. Text that is not an address makes make_address throw.
    tcp::endpoint to(asio::ip::make_address(dest), port);
    tcp::socket sock(ioc, to.protocol());
    // Binding must come before connect, because otherwise the system picks the source address
    // itself. Port 0 leaves the choice of port to the system. The address bound here is the one
    // the server sees as its peer.
    if (!source.empty()) sock.bind(tcp::endpoint(asio::ip::make_address(source), 0));
    sock.connect(to);
    http::request<http::string_body> req;
    req.method_string(method);
    req.target(target);
    req.version(11);
    req.set(http::field::host, "tavirex");
    // insert adds a field without replacing one of the same name, so a header given twice is sent
    // twice.
    for (const auto& h : headers) req.insert(h.name, h.value);
    req.body() = std::move(body);
    // Derives Content-Length from the body and the method, so it has to run after both are set.
    req.prepare_payload();
    http::write(sock, req);
    boost::beast::flat_buffer buf;
    http::response<http::string_body> res;
    // The connect, write and read calls used here take no error code and report failure by
    // throwing, so callers that must survive a failed connection need their own catch.
    http::read(sock, buf, res);
    test::Reply r;
    r.status = static_cast<int>(res.result_int());
    for (const auto& f : res) r.headers.add(std::string(f.name_string()), std::string(f.value()));
    r.body = std::move(res.body());
    return r;
}

// The whole server listening on an address of the test's choice.
class ServerOn {
public:
    // dir_ is declared before env_, so the directory exists when its path goes into the
    // environment, and the variable is set before NewRouter runs in the body. Reordering the
    // members would break this.
    explicit ServerOn(const std::string& addr) : env_("TAVIREX_DB", dir_.file("api.db")) {
        app_ = server::NewRouter(ioc_);
        server_ = std::make_unique<httpkit::Server>(ioc_, app_->router);
        // A failed listen becomes an exception that tests can turn into a skip or a report line.
        // It is thrown before any thread starts, which matters because the destructor does not run
        // for a half-built object and destroying a joinable std::thread ends the process.
        boost::system::error_code ec;
        server_->listen(addr, ec);
        if (ec) throw std::runtime_error("listen " + addr + ": " + ec.message());
        server_->start();
        // Threads start last because run() returns at once on a context that has no work. With two
        // of them on one context, handlers can run at the same time.
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
    }
    // The order matters: stop makes run() return in both threads, the joins make sure no handler
    // is still executing, and only then are the objects those handlers use destroyed. The server
    // goes before the app whose router it was built on.
    ~ServerOn() {
        ioc_.stop();
        for (auto& t : threads_) t.join();
        server_.reset();
        app_.reset();
    }
    std::uint16_t port() const { return server_->port(); }
    std::string dbPath() const { return dir_.file("api.db"); }

private:
    test::TempDir dir_;
    test::ScopedEnv env_;
    asio::io_context ioc_;
    std::unique_ptr<server::App> app_;
    std::unique_ptr<httpkit::Server> server_;
    std::vector<std::thread> threads_;
};

// googletest builds a new fixture for each test, so every test starts with its own server, an
// empty database file and two newly registered accounts, and no rows or triggers carry over.
class MockApi : public ::testing::Test {
protected:
    void SetUp() override {
        owner = srv.signUp("owner@example.com");
        stranger = srv.signUp("stranger@example.com");
        ws = srv.personalWorkspace(owner);
        // The mock token is read through the API, as a client would see it. It is a different
        // thing from owner.token, which authorizes the calls.
        auto v = boost::json::parse(srv.call("GET", "/api/workspaces/" + std::to_string(ws), {}, owner.token).body);
        token = std::string(v.at("mockToken").as_string());
    }
    std::string path() const { return "/api/workspaces/" + std::to_string(ws) + "/mock"; }
    // The count comes back as text because scalar returns text, so tests compare it with strings
    // such as "3". With no rows it is "0", not "".
    std::string rows(std::int64_t id) {
        return srv.scalar("SELECT count(*) FROM mock_endpoints WHERE workspace_id = " + std::to_string(id));
    }
    std::string rows() { return rows(ws); }
    // coalesce makes a NULL column read as "0", so a workspace without an expiry looks the same
    // here whether the column holds NULL or 0.
    std::string expiry() {
        return srv.scalar("SELECT coalesce(mock_expires_at, 0) FROM workspaces WHERE id = " + std::to_string(ws));
    }
    // The whole answer is compared byte for byte, so the member order is part of what the tests
    // pin down. The base is built from the fixture's `token`, so a test that revokes must store
    // the new token there before using this again.
    std::string answer(std::int64_t count, std::int64_t expiresAt) const {
        return R"({"base":"/mock/)" + token + R"(","count":)" + std::to_string(count) + R"(,"expiresAt":)" +
               std::to_string(expiresAt) + R"(,"ok":true})";
    }

    apitest::ApiServer srv;
    apitest::Account owner, stranger;
    std::int64_t ws = 0;
    std::string token;
};

// Three endpoints are published first so that the row count at the end can reveal damage in both
// directions: a refused publish that wiped the old rows would leave 0, and one that stored its own
// would leave another number.
TEST_F(MockApi, PublishChecks) {
    ASSERT_EQ(srv.call("PUT", path(), publishBody(endpointsJson(3)), owner.token).status, 200);
    // One message answers both a missing list and a body that cannot be decoded, including a wrong
    // type in a single entry or in ttlSeconds.
    const std::string missing = errorBody("缺少 endpoints");
    const std::string tooMany = errorBody("单空间最多发布 200 个 Mock 接口");
    const std::string ttl = errorBody("ttlSeconds 需在 0～2592000（30 天）之间");
    struct Case {
        std::string name, body, want;
    };
    // The mixed cases fix the order of the checks: decoding, then the number of entries, then the
    // ttl range. insert(1, "1,") puts a number right after the opening bracket, giving 202 entries
    // of which the first is bad, and the decoding error wins. With 201 entries and a ttl of -1 the
    // entry limit wins. 9223372036854775808 is 2^63, one more than a signed 64-bit integer holds,
    // so it fails in decoding and not in the range check. 2592001 is 30 * 86400 + 1.
    const Case cases[] = {
        {"empty body", "", missing},
        {"not JSON", "endpoints=1", missing},
        {"an array", "[]", missing},
        {"no endpoints", R"({"ttlSeconds":5})", missing},
        {"null endpoints", R"({"endpoints":null})", missing},
        {"endpoints an object", R"({"endpoints":{}})", missing},
        {"endpoints a string", R"({"endpoints":"x"})", missing},
        {"an entry that is a number", R"({"endpoints":[1]})", missing},
        {"status as text", R"({"endpoints":[{"path":"/a","status":"200"}]})", missing},
        {"status a fraction", R"({"endpoints":[{"path":"/a","status":200.5}]})", missing},
        {"delay as text", R"({"endpoints":[{"path":"/a","delayMs":"10"}]})", missing},
        {"path a number", R"({"endpoints":[{"path":7}]})", missing},
        {"ttl as text", R"({"endpoints":[],"ttlSeconds":"5"})", missing},
        {"ttl a fraction", R"({"endpoints":[],"ttlSeconds":1.5})", missing},
        {"ttl beyond 64 bits", R"({"endpoints":[],"ttlSeconds":9223372036854775808})", missing},
        {"a bad entry among too many", publishBody(endpointsJson(201).insert(1, "1,")), missing},
        {"201 entries", publishBody(endpointsJson(201)), tooMany},
        {"201 entries and a bad ttl", publishBody(endpointsJson(201), -1), tooMany},
        {"ttl one above 30 days", publishBody("[]", 2592001), ttl},
        {"ttl negative", publishBody("[]", -1), ttl},
    };
    for (const auto& c : cases) {
        auto r = srv.call("PUT", path(), c.body, owner.token);
        EXPECT_EQ(r.status, 400) << c.name << ": " << r.body;
        EXPECT_EQ(r.body, c.want) << c.name;
    }
    // Nothing refused was stored.
    EXPECT_EQ(rows(), "3");
}

TEST_F(MockApi, Publish) {
    // 200 entries is the limit itself and must pass, where 201 is refused in PublishChecks. The
    // text/plain header shows that the body is read as JSON whatever type it is declared as.
    auto r = srv.call("PUT", path(), publishBody(endpointsJson(200)), owner.token, {{"Content-Type", "text/plain"}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, answer(200, 0));
    EXPECT_EQ(rows(), "200");

    // Every member in any letter case; an entry with an empty path counts but is not stored; of
    // two entries with one method and path the later one wins.
    r = srv.call("PUT", path(),
                 R"({"ENDPOINTS":[{"Method":"get","PATH":"/users","Status":201,"contenttype":"text/plain",)"
                 R"("BODY":"first","delayms":5},{"method":"post","path":""},)"
                 R"({"method":"GET","path":"/users","status":202,"body":"second"}],"TTLSeconds":0})",
                 owner.token);
    EXPECT_EQ(r.status, 200);
    // The count is the number of entries sent, 3, while a single row is stored: one entry has an
    // empty path and the other two share a key, since "get" and "GET" are the same method.
    EXPECT_EQ(r.body, answer(3, 0));
    EXPECT_EQ(rows(), "1");
    // The later entry replaces the earlier one whole and is not merged with it: delay 5 and
    // text/plain are gone, leaving 0 and an empty content type. In SQL, || with a NULL operand
    // yields NULL, which scalar turns into "", so a NULL in one of these columns would fail the
    // comparison too.
    EXPECT_EQ(srv.scalar("SELECT method || ' ' || path || ' ' || status || ' ' || body || ' ' || delay_ms || ' [' || "
                         "content_type || ']' FROM mock_endpoints WHERE workspace_id = " +
                         std::to_string(ws)),
              "GET /users 202 second 0 []");

    // An empty list is a valid publish. Since a publish replaces the previous set, it removes the
    // stored endpoints.
    r = srv.call("PUT", path(), publishBody("[]"), owner.token);
    EXPECT_EQ(r.body, answer(0, 0));
    EXPECT_EQ(rows(), "0");
}

TEST_F(MockApi, TimeToLive) {
    // The server reads its clock somewhere between these two readings, so the expiry is checked
    // against a range. With before = 1000 and after = 1001 it must lie from 2593000 to 2593001.
    // The ttl used, 2592000, is the highest accepted value.
    std::int64_t before = test::unix_now();
    auto r = srv.call("PUT", path(), publishBody(endpointsJson(1), 2592000), owner.token);
    std::int64_t after = test::unix_now();
    ASSERT_EQ(r.status, 200) << r.body;
    std::int64_t expiresAt = boost::json::parse(r.body).at("expiresAt").as_int64();
    EXPECT_GE(expiresAt, before + 2592000);
    EXPECT_LE(expiresAt, after + 2592000);
    EXPECT_EQ(r.body, answer(1, expiresAt));
    // The answer and the stored column must hold the same moment.
    EXPECT_EQ(expiry(), std::to_string(expiresAt));

    // Republishing without a time to live clears the expiry and keeps the base.
    r = srv.call("PUT", path(), publishBody(endpointsJson(1)), owner.token);
    EXPECT_EQ(r.body, answer(1, 0));
    EXPECT_EQ(expiry(), "0");
    // An explicit 0 means no expiry, the same as leaving ttlSeconds out.
    r = srv.call("PUT", path(), publishBody(endpointsJson(1), 0), owner.token);
    EXPECT_EQ(r.body, answer(1, 0));
}

TEST_F(MockApi, Access) {
    // A caller who may not use the workspace is refused whatever the body holds.
    for (std::string body : {publishBody("[]"), std::string("garbage"), publishBody(endpointsJson(201))}) {
        // Two of the three bodies would earn a 400 from a permitted caller, so getting 403 for
        // them shows that access is decided before the body is checked.
        auto r = srv.call("PUT", path(), body, stranger.token);
        EXPECT_EQ(r.status, 403);
        EXPECT_EQ(r.body, errorBody("无权访问该空间"));
    }
    auto r = srv.call("DELETE", path(), {}, stranger.token);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, errorBody("无权访问该空间"));
    // An id that is not a number and one too large for 64 bits are both refused as invalid, with a
    // 400 and not the 403 of a workspace the caller may not use.
    r = srv.call("PUT", "/api/workspaces/x/mock", publishBody("[]"), owner.token);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, errorBody("无效的空间"));
    r = srv.call("DELETE", "/api/workspaces/99999999999999999999/mock", {}, owner.token);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, errorBody("无效的空间"));
    // No token is passed, so call sends no Authorization header.
    r = srv.call("PUT", path(), publishBody("[]"));
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, errorBody("未登录"));

    // Any member of a team may publish into its workspace.
    auto team = boost::json::parse(srv.call("POST", "/api/teams", R"({"name":"T"})", owner.token).body);
    std::string teamID = std::to_string(team.at("id").as_int64());
    srv.call("POST", "/api/teams/" + teamID + "/members", R"({"email":"stranger@example.com"})", owner.token);
    // The team's workspace id is looked up in the database by team_id.
    std::string teamWs = srv.scalar("SELECT id FROM workspaces WHERE team_id = " + teamID);
    // This is the same account that was refused above. Only its membership in the team differs,
    // and it is not the team's owner.
    r = srv.call("PUT", "/api/workspaces/" + teamWs + "/mock", publishBody(endpointsJson(2)), stranger.token);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(rows(std::stoll(teamWs)), "2");
    r = srv.call("DELETE", "/api/workspaces/" + teamWs + "/mock", {}, stranger.token);
    EXPECT_EQ(r.status, 200);
}

TEST_F(MockApi, Revoke) {
    ASSERT_EQ(srv.call("PUT", path(), publishBody(endpointsJson(2), 600), owner.token).status, 200);
    std::string previous = token;
    // The second round revokes when nothing is published any more. It must still succeed and still
    // change the token, so revoking does not depend on there being endpoints.
    for (int i = 0; i < 2; ++i) {
        auto r = srv.call("DELETE", path(), "ignored", owner.token);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, R"({"ok":true})");
        auto v = boost::json::parse(srv.call("GET", "/api/workspaces/" + std::to_string(ws), {}, owner.token).body);
        std::string now(v.at("mockToken").as_string());
        EXPECT_TRUE(apitest::isHex(now, 16));
        EXPECT_NE(now, previous);
        previous = now;
        EXPECT_EQ(rows(), "0");
        EXPECT_EQ(expiry(), "0");
    }
    // The next publish answers the new base.
    token = previous;
    // answer now builds on the token from the last revocation, so this fails if publishing brings
    // back the old token or makes another one.
    auto r = srv.call("PUT", path(), publishBody(endpointsJson(1)), owner.token);
    EXPECT_EQ(r.body, answer(1, 0));
}

TEST_F(MockApi, StoreFailures) {
    ASSERT_EQ(srv.call("PUT", path(), publishBody(endpointsJson(2), 600), owner.token).status, 200);
    std::string expiresBefore = expiry();

    // The trigger aborts the first insert, and its text has to come back after the message prefix.
    // Finding the 2 old rows afterwards shows that clearing them and inserting the 5 new ones are
    // undone together; otherwise the count would be 0.
    srv.failOn("noinsert", "INSERT ON mock_endpoints", "boom");
    auto r = srv.call("PUT", path(), publishBody(endpointsJson(5)), owner.token);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, errorBody("发布失败：boom"));
    EXPECT_EQ(rows(), "2");  // all or nothing
    // Each trigger is dropped before the next step, because a trigger left in place would fail
    // that step for the wrong reason.
    srv.dropTrigger("noinsert");

    // The endpoints stay published under the expiry the workspace had.
    srv.failOn("nottl", "UPDATE OF mock_expires_at ON workspaces", "boom");
    // Endpoints and expiry are stored as two separate steps, endpoints first. When the second
    // fails, the answer is a 500 although the 4 new endpoints have already replaced the 2 old
    // ones.
    r = srv.call("PUT", path(), publishBody(endpointsJson(4)), owner.token);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, errorBody("设置 TTL 失败：boom"));
    EXPECT_EQ(rows(), "4");
    EXPECT_EQ(expiry(), expiresBefore);
    srv.dropTrigger("nottl");

    // The trigger fires only for updates that name mock_token. The 4 rows must outlive the failed
    // revocation: endpoints are not removed unless the token changes as well.
    srv.failOn("norevoke", "UPDATE OF mock_token ON workspaces", "boom");
    r = srv.call("DELETE", path(), {}, owner.token);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, errorBody("作废失败：boom"));
    EXPECT_EQ(rows(), "4");
    srv.dropTrigger("norevoke");
}

// No account is signed up here, because the local-mock routes work without a login. The database
// therefore holds no local workspace until a request makes one.
class LocalMockApi : public ::testing::Test {
protected:
    std::string localCount(const std::string& what = "id") {
        return srv.scalar("SELECT count(" + what + ") FROM workspaces WHERE name = '__tavirex_local_mock__'");
    }
    apitest::ApiServer srv;
};

TEST_F(LocalMockApi, StatusPublishRevoke) {
    EXPECT_EQ(localCount(), "0");
    // Asking for the status is enough to create the local workspace, along with the user that owns
    // it: localCount goes from 0 to 1 across this call.
    auto r = srv.call("GET", "/api/mock/local");
    ASSERT_EQ(r.status, 200);
    auto v = boost::json::parse(r.body);
    std::string token(v.at("token").as_string());
    EXPECT_TRUE(apitest::isHex(token, 16));
    EXPECT_EQ(r.body, R"({"count":0,"expiresAt":0,"running":false,"token":")" + token + "\"}");
    EXPECT_EQ(localCount(), "1");
    EXPECT_EQ(srv.scalar("SELECT name FROM users WHERE id = (SELECT owner_id FROM workspaces WHERE name = "
                         "'__tavirex_local_mock__')"),
              "本机联调");

    // The Authorization header plays no part.
    r = srv.call("PUT", "/api/mock/local", publishBody(endpointsJson(2)), "not-a-token");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body,
              R"({"base":"/mock/)" + token + R"(","count":2,"expiresAt":0,"ok":true,"token":")" + token + "\"}");
    // `running` follows from the stored endpoints, so it turned true with the publish, and the
    // token is the one handed out by the first status call.
    r = srv.call("GET", "/api/mock/local");
    EXPECT_EQ(r.body, R"({"count":2,"expiresAt":0,"running":true,"token":")" + token + "\"}");

    // An expired address still counts as running while its endpoints are stored.
    srv.exec("UPDATE workspaces SET mock_expires_at = 1 WHERE name = '__tavirex_local_mock__'");
    r = srv.call("GET", "/api/mock/local");
    EXPECT_EQ(r.body, R"({"count":2,"expiresAt":1,"running":true,"token":")" + token + "\"}");

    std::int64_t before = test::unix_now();
    r = srv.call("PUT", "/api/mock/local", publishBody(endpointsJson(1), 60));
    std::int64_t expiresAt = boost::json::parse(r.body).at("expiresAt").as_int64();
    EXPECT_GE(expiresAt, before + 60);
    // The expected body is built from the expiry the server answered, since its exact second
    // cannot be known beforehand. The bound above checks the value itself.
    EXPECT_EQ(r.body, R"({"base":"/mock/)" + token + R"(","count":1,"expiresAt":)" + std::to_string(expiresAt) +
                          R"(,"ok":true,"token":")" + token + "\"}");

    std::string previous = token;
    // The second round revokes an address that has no endpoints left, and the token must change
    // again.
    for (int i = 0; i < 2; ++i) {
        r = srv.call("DELETE", "/api/mock/local");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, R"({"ok":true})");
        v = boost::json::parse(srv.call("GET", "/api/mock/local").body);
        EXPECT_EQ(v.at("running").as_bool(), false);
        EXPECT_EQ(v.at("count").as_int64(), 0);
        EXPECT_EQ(v.at("expiresAt").as_int64(), 0);
        EXPECT_NE(v.at("token").as_string(), previous);
        previous = std::string(v.at("token").as_string());
    }
    // Every call above worked on the same workspace, and revoking renews its token without adding
    // another record.
    EXPECT_EQ(localCount(), "1");
}

// The local route gives the same refusals as the workspace route. No status call is made first,
// since that would create the workspace and spoil the final check.
TEST_F(LocalMockApi, PublishChecks) {
    struct Case {
        std::string body, want;
    };
    const Case cases[] = {
        {"", "缺少 endpoints"},
        {R"({"endpoints":null})", "缺少 endpoints"},
        {publishBody(endpointsJson(201)), "单空间最多发布 200 个 Mock 接口"},
        {publishBody("[]", 2592001), "ttlSeconds 需在 0～2592000（30 天）之间"},
    };
    for (const auto& c : cases) {
        auto r = srv.call("PUT", "/api/mock/local", c.body);
        // The body with 201 entries would flood the failure message, so only its first 40
        // characters are shown.
        EXPECT_EQ(r.status, 400) << c.body.substr(0, 40);
        EXPECT_EQ(r.body, errorBody(c.want));
    }
    // A refused publish creates nothing.
    EXPECT_EQ(localCount(), "0");
}

TEST_F(LocalMockApi, InitFailure) {
    // No local workspace exists yet, so each of the three methods has to create one and runs into
    // the trigger. As the insert fails each time, the next method starts from the same state.
    srv.failOn("nows", "INSERT ON workspaces", "boom");
    for (std::string method : {"GET", "PUT", "DELETE"}) {
        auto r = srv.call(method, "/api/mock/local", method == "PUT" ? publishBody("[]") : "");
        EXPECT_EQ(r.status, 500) << method;
        EXPECT_EQ(r.body, errorBody("本地 Mock 空间初始化失败：boom")) << method;
    }
}

// Loopback callers other than 127.0.0.1 itself: another address of 127/8, ::1 and an IPv4 caller
// on a dual-stack listener (seen as ::ffff:127.0.0.1 by the socket).
TEST(LocalMockCallers, LoopbackAddresses) {
    {
        // The inner scope ends this server before the next one starts. Each server sets
        // TAVIREX_DB, which is shared by the whole process.
        apitest::ApiServer srv;
        auto r = requestFrom("127.0.0.2", "127.0.0.1", srv.port(), "GET", "/api/mock/local");
        EXPECT_EQ(r.status, 200) << r.body;
    }
    try {
        ServerOn v6("[::1]:0");
        auto r = requestFrom("", "::1", v6.port(), "PUT", "/api/mock/local", publishBody(endpointsJson(1)));
        EXPECT_EQ(r.status, 200) << r.body;
        r = requestFrom("", "::1", v6.port(), "DELETE", "/api/mock/local");
        EXPECT_EQ(r.status, 200) << r.body;
    } catch (const std::exception& e) {
        // GTEST_SKIP returns from the test body, so the dual-stack part below, which needs IPv6
        // too, is not tried either.
        GTEST_SKIP() << "no IPv6 loopback: " << e.what();
    }
    // The IPv6 wildcard listener is reached over IPv4 here, so the caller check has to recognise
    // loopback in its IPv4-mapped form.
    ServerOn dual("[::]:0");
    auto r = requestFrom("", "127.0.0.1", dual.port(), "GET", "/api/mock/local");
    EXPECT_EQ(r.status, 200) << r.body;
}

// A caller from another address, inside a network namespace of its own that has only its loopback
// device with one more address on it, is refused whatever forwarding headers it sends.
TEST(LocalMockCallers, RemoteCallerIsRefused) {
    // The pipe is made before the fork so that both processes hold it. Failed expectations in the
    // child would not reach this process's test result, so the child writes what it saw as lines
    // and the parent does the comparing.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The child has only this thread: a lock another thread holds at the fork stays held there for
    // good. The access-log writer takes its lock whenever lines are waiting, so they are written
    // out first (nothing else logs meanwhile).
    server::flushAccessLog();
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(fds[0]);
        // One line per observation, each ended by a newline, which is the format the parent
        // compares against.
        auto say = [&](const std::string& line) {
            std::string l = line + "\n";
            (void)!::write(fds[1], l.data(), l.size());
        };
        if (::unshare(CLONE_NEWNET) != 0 ||
            std::system("ip link set lo up && ip addr add 192.0.2.10/32 dev lo") != 0) {
            say("SKIP");
            ::_exit(0);
        }
        try {
            ServerOn srv("0.0.0.0:0");
            const std::vector<httpkit::Header> forged = {{"X-Forwarded-For", "127.0.0.1"}, {"X-Real-IP", "::1"}};
            // PUT carries a valid body, so its refusal can only come from who is calling.
            for (std::string method : {"PUT", "GET", "DELETE"}) {
                auto r = requestFrom("192.0.2.10", "192.0.2.10", srv.port(), method, "/api/mock/local",
                                     method == "PUT" ? publishBody(endpointsJson(1)) : "", forged);
                say(method + " " + std::to_string(r.status) + " " + r.body);
            }
            // The refusals made no local-mock record on the caller's behalf.
            sqlite3* db = nullptr;
            sqlite3_open_v2(srv.dbPath().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
            sqlite3_stmt* st = nullptr;
            sqlite3_prepare_v2(db, "SELECT (SELECT count(*) FROM workspaces WHERE name = '__tavirex_local_mock__') + "
                               "(SELECT count(*) FROM users WHERE name = '本机联调')", -1, &st, nullptr);
            // Adds up the workspace and user records, so 0 means neither was made. A query that
            // fails reports -1 and cannot pass for 0.
            say("CREATED " + std::to_string(st && sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int(st, 0) : -1));
            sqlite3_finalize(st);
            sqlite3_close(db);
            // A loopback caller is let in by the same server, which shows that the refusals come
            // from the source address and not from a broken server. It has to follow the count,
            // since this request creates the records counted there.
            auto r = requestFrom("127.0.0.1", "127.0.0.1", srv.port(), "GET", "/api/mock/local");
            say("LOCAL " + std::to_string(r.status));
        } catch (const std::exception& e) {
            // An exception becomes a line of the report, so the parent's comparison fails and
            // shows the reason.
            say(std::string("ERROR ") + e.what());
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    // read returns 0 only once no process holds the write end, which is why the parent closes its
    // own copy first. Draining the pipe before waitpid keeps the child from blocking on a full
    // pipe while the parent waits for it to exit.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (out == "SKIP\n") GTEST_SKIP() << "cannot make a network namespace here";
    // Comparing the whole report at once also catches missing, extra or reordered lines. Each
    // method has its own refusal text, so a mix-up between the handlers would show.
    EXPECT_EQ(out, "PUT 403 " + errorBody("本机联调发布仅允许从 127.0.0.1 / ::1 调用") + "\n" +
                       "GET 403 " + errorBody("本机联调状态仅允许从 127.0.0.1 / ::1 调用") + "\n" +
                       "DELETE 403 " + errorBody("本机联调作废仅允许从 127.0.0.1 / ::1 调用") + "\n" + "CREATED 0\n" +
                       "LOCAL 200\n");
}

}  // namespace
