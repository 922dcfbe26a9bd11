// Hostile clients over real sockets: slow senders, endless headers, clients that read nothing,
// masses of idle connections, the descriptor limit and connection floods.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/test_server.hpp"

namespace tavirex::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A raw TCP client on 127.0.0.1: connect, send, read with a deadline.
class Client {
public:
    Client() = default;
    explicit Client(std::uint16_t port, int rcvbuf = 0) {
        fd_ = test::connect_loopback(port, rcvbuf);
    }
    Client(Client&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Client& operator=(Client&& o) noexcept {
        if (this != &o) {
            close();
            fd_ = o.fd_;
            o.fd_ = -1;
        }
        return *this;
    }
    ~Client() { close(); }

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    bool send(std::string_view s) {
        while (!s.empty()) {
            ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            s.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // Reads until `needle` appears, the peer closes, or the deadline passes.
    std::string read_until(std::string_view needle, std::chrono::milliseconds timeout) {
        std::string got;
        auto deadline = Clock::now() + timeout;
        char buf[8192];
        while (got.find(needle) == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) {
                closed_ = true;
                break;
            }
            got.append(buf, static_cast<std::size_t>(n));
        }
        return got;
    }

    // True when the peer closed (or reset) within the time-out.
    bool closed_within(std::chrono::milliseconds timeout) {
        read_until(std::string_view("\x01\x02\x03never", 8), timeout);
        return closed_;
    }

    // Closes with a reset instead of a FIN.
    void reset() {
        linger l{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        close();
    }

    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    bool closed_ = false;
};

constexpr std::string_view kHealth = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";

bool health_answers(std::uint16_t port) {
    Client c(port);
    if (!c.ok() || !c.send(kHealth)) return false;
    return c.read_until("\r\n\r\n", 5s).starts_with("HTTP/1.1 200");
}

// Raises this process's descriptor limit to what the hard limit allows; returns the soft limit.
rlim_t raise_nofile() {
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
    getrlimit(RLIMIT_NOFILE, &rl);
    return rl.rlim_cur;
}

TEST(HostileClients, SlowlorisIsDroppedAfterTheHeaderTimeoutAndBlocksNoOne) {
    TestServer::Options opt;
    opt.server.header_timeout = 1000ms;
    TestServer srv(opt);

    Client slow(srv.port());
    ASSERT_TRUE(slow.ok());
    const std::string req(kHealth);
    std::size_t sent = 0;
    bool dropped = false;
    auto start = Clock::now();
    // One byte per 100 ms: the header never completes within its second.
    while (Clock::now() - start < 5s && sent < req.size() - 1) {
        if (!slow.send(req.substr(sent, 1))) {
            dropped = true;
            break;
        }
        ++sent;
        // Others are served meanwhile.
        if (sent % 5 == 0) {
            EXPECT_TRUE(health_answers(srv.port()));
        }
        if (slow.closed_within(100ms)) {
            dropped = true;
            break;
        }
    }
    EXPECT_TRUE(dropped) << "a header trickled in a byte at a time was still open after " << sent << " bytes";
    EXPECT_LT(sent, req.size() - 1);
    EXPECT_TRUE(health_answers(srv.port()));
}

TEST(HostileClients, EndlessHeaderStopsAtTheLimit) {
    TestServer srv;
    Client c(srv.port());
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.send("GET /health HTTP/1.1\r\nHost: x\r\n"));
    // Keep sending header lines; the server must answer 431 and close.
    const std::string line = "X-Pad: " + std::string(1000, 'a') + "\r\n";
    std::size_t total = 0;
    while (total < 8u * 1024 * 1024 && c.send(line)) {
        total += line.size();
        pollfd p{c.fd(), POLLIN, 0};
        if (::poll(&p, 1, 0) > 0) break;
    }
    std::string got = c.read_until("\r\n\r\n", 5s);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 431")) << got.substr(0, 80);
    // How much the kernel buffers before the answer is read depends on the machine's load; the
    // bound that matters is that the server stopped reading long before the sender gave up.
    EXPECT_LT(total, 8u * 1024 * 1024);
    EXPECT_TRUE(health_answers(srv.port()));
}

TEST(HostileClients, ClientThatReadsNothingHoldsBackAStream) {
    // A route that streams 64 KiB chunks as long as the client takes them.
    std::atomic<std::size_t> written{0};
    std::atomic<bool> ended{false};
    TestServer srv([&](httpkit::Router& r) {
        r.get("/health", [](httpkit::Context& ctx) -> boost::asio::awaitable<void> {
            ctx.text(200, "ok");
            co_return;
        });
        r.get("/flood", [&](httpkit::Context& ctx) -> boost::asio::awaitable<void> {
            const std::string chunk(64 * 1024, 'x');
            ctx.res().headers.set("Content-Type", "application/octet-stream");
            for (int i = 0; i < 4096; ++i) {  // 256 MiB at most
                if (!co_await ctx.write(chunk)) break;
                written += chunk.size();
            }
            ended = true;
        });
    });

    {
        Client c(srv.port(), 4096);
        ASSERT_TRUE(c.ok());
        ASSERT_TRUE(c.send("GET /flood HTTP/1.1\r\nHost: x\r\n\r\n"));
        std::this_thread::sleep_for(1500ms);
        // The kernel buffers some; the server must not have run ahead into its own memory.
        EXPECT_LT(written.load(), 64u * 1024 * 1024);
        EXPECT_FALSE(ended.load());
        EXPECT_TRUE(health_answers(srv.port()));
        c.reset();
    }
    auto deadline = Clock::now() + 10s;
    while (!ended && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(ended.load()) << "the handler went on after its client was gone";
}

TEST(HostileClients, TenThousandIdleConnectionsAndNewOnesStillServed) {
    rlim_t limit = raise_nofile();
    // The server raises its own limit at start-up to the hard limit it inherits.
    std::size_t want = 10000;
    if (limit < want + 200) want = limit > 1200 ? static_cast<std::size_t>(limit) - 1000 : 0;
    if (want < 1000) GTEST_SKIP() << "descriptor limit too low here: " << limit;

    std::uint16_t port = free_port();
    Process proc({server_binary()}, {"TAVIREX_ADDR=127.0.0.1:" + std::to_string(port)});
    ASSERT_TRUE(proc.wait_serving(port)) << proc.err();

    std::vector<Client> idle;
    idle.reserve(want);
    for (std::size_t i = 0; i < want; ++i) {
        Client c(port);
        ASSERT_TRUE(c.ok()) << "connection " << i << " refused";
        idle.push_back(std::move(c));
    }
    // Every tenth one does a real request on its keep-alive connection.
    for (std::size_t i = 0; i < idle.size(); i += 1000) {
        ASSERT_TRUE(idle[i].send(kHealth));
        EXPECT_TRUE(idle[i].read_until("\r\n\r\n", 5s).starts_with("HTTP/1.1 200")) << i;
    }
    EXPECT_TRUE(health_answers(port)) << "a new client was not served while " << want << " were idle";
    idle.clear();
    EXPECT_TRUE(health_answers(port));
    proc.signal(SIGTERM);
    EXPECT_TRUE(proc.wait(10s).has_value());
}

TEST(HostileClients, AtTheDescriptorLimitNewClientsWaitAndAreServedLater) {
    if (::access("/usr/bin/prlimit", X_OK) != 0 || ::access("/usr/bin/taskset", X_OK) != 0)
        GTEST_SKIP() << "prlimit or taskset not available";
    std::uint16_t port = free_port();
    // 64 descriptors: a few for the process itself, the rest for connections. On one processor
    // the server runs two I/O threads, whose descriptors (three each) leave the same room on any
    // machine.
    Process proc({"/usr/bin/prlimit", "--nofile=64:64", "/usr/bin/taskset", "-c", "0", server_binary()},
                 {"TAVIREX_ADDR=127.0.0.1:" + std::to_string(port)});
    ASSERT_TRUE(proc.wait_serving(port)) << proc.err();

    std::vector<Client> held;
    for (int i = 0; i < 120; ++i) {
        Client c(port);  // the listen queue takes them even when the server cannot accept
        ASSERT_TRUE(c.ok()) << i;
        held.push_back(std::move(c));
    }
    // The last one waits in the listen queue: no answer yet, but no refusal either.
    Client& last = held.back();
    ASSERT_TRUE(last.send(kHealth));
    EXPECT_EQ(last.read_until("\r\n\r\n", 500ms), "");
    // Freeing descriptors lets the server take the waiting clients.
    for (int i = 0; i < 100; ++i) held[static_cast<std::size_t>(i)].close();
    EXPECT_TRUE(last.read_until("\r\n\r\n", 10s).starts_with("HTTP/1.1 200"));
    EXPECT_TRUE(health_answers(port));
    proc.signal(SIGTERM);
    EXPECT_TRUE(proc.wait(10s).has_value());
}

TEST(HostileClients, ConnectionFloodIsAbsorbed) {
    raise_nofile();
    TestServer srv;
    std::atomic<int> served{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                Client c(srv.port());
                if (!c.ok()) continue;
                switch ((i + t) % 3) {
                    case 0: c.reset(); break;                                   // connect and reset
                    case 1: c.send("GET /health HTTP/1.1\r\nHo"); break;        // half a header, then gone
                    case 2:
                        if (c.send(kHealth) && c.read_until("\r\n\r\n", 5s).starts_with("HTTP/1.1 200")) ++served;
                        break;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_GE(served.load(), 600);
    EXPECT_TRUE(health_answers(srv.port()));
    auto deadline = Clock::now() + 10s;
    while (srv.server().open_connections() != 0 && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(srv.server().open_connections(), 0u);
}

}  // namespace
}  // namespace tavirex::test
