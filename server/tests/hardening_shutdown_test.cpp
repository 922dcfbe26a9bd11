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

#include "support/test_server.hpp"

namespace tavirex::test {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

bool wait_ready(std::uint16_t port) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        try {
            if (request(port, "GET", "/health").status == 200) return true;
        } catch (const std::exception&) {
        }
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

int connect_to(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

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
    ASSERT_TRUE(wait_ready(port)) << proc.err();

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

    int idle = connect_to(port);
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
    EXPECT_LT(connect_to(port), 0) << "a connection was taken after the stop";

    // Closed cleanly: the write-ahead log was checkpointed into the file.
    std::error_code ec;
    auto wal = std::filesystem::file_size(db + "-wal", ec);
    EXPECT_TRUE(ec || wal == 0) << "the log still holds " << wal << " bytes";
}

INSTANTIATE_TEST_SUITE_P(Signals, Shutdown, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return info.param == SIGTERM ? "SIGTERM" : "SIGINT"; });

}  // namespace
}  // namespace tavirex::test
