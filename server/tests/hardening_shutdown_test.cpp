// The orderly stop of the real server on SIGTERM and SIGINT: requests in flight finish, idle
// connections are closed, no new connection is taken, the database is closed with its log
// checkpointed, and the process exits 0.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <boost/json/parse.hpp>

#include "proxy_ws_support.hpp"
#include "support/test_server.hpp"
#include "support/upstream.hpp"

namespace tavirex::test {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

// True when the peer closes `fd` within the time-out.
bool closed_by_peer(int fd, std::chrono::milliseconds timeout) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char c;
    return ::recv(fd, &c, 1, 0) <= 0;
}

class Shutdown : public ::testing::TestWithParam<int> {};

TEST_P(Shutdown, InFlightFinishesIdleClosesDatabaseCheckpointedExitZero) {
    TempDir dir;
    const std::string db = dir.file("tavirex.db");
    const std::uint16_t port = free_port();
    Process proc({server_binary()}, {"TAVIREX_DB=" + db, "TAVIREX_ADDR=127.0.0.1:" + std::to_string(port)});
    ASSERT_TRUE(proc.wait_serving(port)) << proc.err();

    // A mock endpoint that takes 1.5 s to answer stands for a request in flight.
    Reply pub = request(port, "PUT", "/api/mock/local",
                        R"({"endpoints":[{"method":"GET","path":"/slow","delayMs":1500,"body":"{\"done\":true}"}]})");
    ASSERT_EQ(pub.status, 200) << pub.body;
    std::string base(json::parse(pub.body).at("base").as_string());
    // Writes that only the log holds until a checkpoint.
    for (int i = 0; i < 20; ++i) {
        Reply r = request(port, "POST", "/api/auth/register",
                          R"({"email":"u)" + std::to_string(i) + R"(@stop.test","password":"secret1"})");
        ASSERT_EQ(r.status, 201) << r.body;
    }

    int idle = test::connect_loopback(port);
    ASSERT_GE(idle, 0);
    auto slow = std::async(std::launch::async, [&] { return request(port, "GET", base + "/slow"); });
    std::this_thread::sleep_for(300ms);
    proc.signal(GetParam());

    // The request in flight is answered in full.
    Reply r = slow.get();
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(json::parse(r.body).at("done").as_bool()) << r.body;
    // The idle connection is closed, and no new one is served.
    EXPECT_TRUE(closed_by_peer(idle, 5s));
    ::close(idle);
    auto status = proc.wait(15s);
    ASSERT_TRUE(status.has_value()) << "the server did not stop";
    EXPECT_EQ(*status, 0) << proc.err();
    EXPECT_LT(test::connect_loopback(port), 0) << "a connection was taken after the stop";

    // Closed cleanly: the write-ahead log was checkpointed into the file.
    std::error_code ec;
    auto wal = std::filesystem::file_size(db + "-wal", ec);
    EXPECT_TRUE(ec || wal == 0) << "the log still holds " << wal << " bytes";
}

// An endless relay stream and an attached tunnel do not hold the stop up beyond its grace time:
// both are closed and the process still exits 0.
TEST(ShutdownWith, AnEndlessStreamAndATunnel) {
    Upstream endless([](const UpstreamRequest&, UpstreamReply& reply) {
        if (!reply.write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n")) return;
        for (int i = 0; i < 600 && reply.write("5\r\ntick\n\r\n"); ++i)
            if (!reply.wait(100ms)) return;
    });
    Target target(TargetMode::echo);

    TempDir dir;
    const std::uint16_t port = free_port();
    Process proc({server_binary()}, {"TAVIREX_DB=" + dir.file("t.db"), "TAVIREX_ADDR=127.0.0.1:" + std::to_string(port)});
    ASSERT_TRUE(proc.wait_serving(port)) << proc.err();

    // The stream: read its head and first lines.
    int stream = test::connect_loopback(port);
    ASSERT_GE(stream, 0);
    std::string body = R"({"method":"GET","url":")" + endless.url("/tick") + R"("})";
    std::string req = "POST /v1/proxy/http/stream HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body;
    ASSERT_EQ(::send(stream, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    std::string got;
    char buf[4096];
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (got.find("\"chunk\"") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{stream, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        ssize_t n = ::recv(stream, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    ASSERT_NE(got.find("\"chunk\""), std::string::npos) << got;

    // The tunnel: connected and attached.
    Reply c = request(port, "POST", "/v1/proxy/ws/connect", R"({"url":")" + target.url() + R"("})");
    ASSERT_EQ(c.status, 200) << c.body;
    std::string sid(json::parse(c.body).at("sessionId").as_string());
    WsClient ws;
    ASSERT_FALSE(ws.attach(port, sid));
    ASSERT_EQ(ws.read().data, R"({"type":"open"})");

    auto stopped_at = std::chrono::steady_clock::now();
    proc.signal(SIGTERM);
    auto status = proc.wait(20s);
    ASSERT_TRUE(status.has_value()) << "the server did not stop";
    EXPECT_EQ(*status, 0) << proc.err();
    EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 15s);

    // Both connections are over: the stream's socket reads its end, the tunnel's read fails.
    bool stream_closed = false;
    deadline = std::chrono::steady_clock::now() + 5s;
    while (!stream_closed && std::chrono::steady_clock::now() < deadline) {
        pollfd p{stream, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        stream_closed = ::recv(stream, buf, sizeof buf, 0) <= 0;
    }
    EXPECT_TRUE(stream_closed);
    ::close(stream);
    EXPECT_TRUE(ws.read(5s).ec) << "the tunnel is still open";
}

INSTANTIATE_TEST_SUITE_P(Signals, Shutdown, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return info.param == SIGTERM ? "SIGTERM" : "SIGINT"; });

}  // namespace
}  // namespace tavirex::test
