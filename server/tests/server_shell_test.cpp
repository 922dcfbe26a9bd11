// The process entry: the listen address, the start-up line, listen failures and the orderly stop,
// against the real binary.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <regex>

#include <boost/asio/ip/tcp.hpp>

#include "support/test_server.hpp"

using namespace tavirex;
using namespace std::chrono_literals;

namespace {

struct AddrCase {
    const char* addr;
    const char* bind_public;
    const char* want;
};

class ResolveListenAddr : public testing::TestWithParam<AddrCase> {};

TEST_P(ResolveListenAddr, FromEnvironment) {
    const auto& c = GetParam();
    test::ScopedEnv a("TAVIREX_ADDR", c.addr);
    test::ScopedEnv p("TAVIREX_BIND_PUBLIC", c.bind_public);
    EXPECT_EQ(server::resolveListenAddr(), c.want);
}

INSTANTIATE_TEST_SUITE_P(Cases, ResolveListenAddr,
                         testing::Values(AddrCase{"", "", "127.0.0.1:8787"},
                                         AddrCase{"  0.0.0.0:9000\t", "", "0.0.0.0:9000"},
                                         AddrCase{" 0.0.0.0:9000 ", "1", "0.0.0.0:9000"},
                                         AddrCase{":9001", "no", ":9001"},
                                         AddrCase{"nonsense", "", "nonsense"},
                                         AddrCase{"   ", "", "127.0.0.1:8787"},
                                         AddrCase{"", "1", ":8787"},
                                         AddrCase{"", "TRUE", ":8787"},
                                         AddrCase{"", "  Yes ", ":8787"},
                                         AddrCase{"", "yes\n", ":8787"},
                                         AddrCase{"", "on", "127.0.0.1:8787"},
                                         AddrCase{"", "y", "127.0.0.1:8787"},
                                         AddrCase{"", "2", "127.0.0.1:8787"},
                                         AddrCase{"", "false", "127.0.0.1:8787"},
                                         AddrCase{"", "t rue", "127.0.0.1:8787"}));

const std::regex kStampedLine(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} .*)");

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        auto nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

// The server binary with its own database and the given address.
struct Binary {
    test::TempDir dir;
    test::Process proc;
    explicit Binary(const std::string& addr, std::vector<std::string> env = {})
        : proc({test::server_binary()}, with(addr, dir, std::move(env))) {}
    static std::vector<std::string> with(const std::string& addr, const test::TempDir& d,
                                         std::vector<std::string> env) {
        env.push_back("TAVIREX_ADDR=" + addr);
        env.push_back("TAVIREX_DB=" + d.file("t.db"));
        env.push_back("TAVIREX_HOMEPAGE=" + d.file("no-homepage"));
        return env;
    }
};

// A blocking loopback client socket for exchanges that span a signal.
class RawClient {
public:
    explicit RawClient(std::uint16_t port) {
        fd_ = test::connect_loopback(port);
        if (fd_ < 0) throw std::runtime_error("connect");
        timeval tv{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~RawClient() { ::close(fd_); }
    void send(std::string_view s) { ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size())); }
    // Everything until the peer closes (or the 10 s receive time-out).
    std::string read_all() {
        std::string out;
        char buf[4096];
        for (;;) {
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return out;
            out.append(buf, static_cast<std::size_t>(n));
        }
    }
    // Reads until `needle` has arrived.
    std::string read_until(std::string_view needle) {
        std::string out;
        char buf[4096];
        while (out.find(needle) == std::string::npos) {
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }

private:
    int fd_ = -1;
};

}  // namespace

TEST(Entry, AnnouncesTheAddressAndServesOnIt) {
    auto port = test::free_port();
    // Blanks around the address are dropped and public binding is not consulted.
    Binary b("  127.0.0.1:" + std::to_string(port) + "  ", {"TAVIREX_BIND_PUBLIC=1"});
    ASSERT_TRUE(b.proc.wait_serving(port)) << b.proc.err();
    auto err = lines(b.proc.err());
    ASSERT_FALSE(err.empty());
    EXPECT_TRUE(std::regex_match(err[0], kStampedLine)) << err[0];
    EXPECT_TRUE(err[0].ends_with(" Tavirex server listening on 127.0.0.1:" + std::to_string(port))) << err[0];
    EXPECT_EQ(err.size(), 1u) << b.proc.err();
    b.proc.signal(SIGTERM);
    EXPECT_EQ(b.proc.wait(20s), 0);
}

TEST(Entry, ListenFailuresExitWithStatusOne) {
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::acceptor taken(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
    std::string busy = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
    for (std::string addr : {busy, std::string("nonsense"), std::string("127.0.0.1:notaport")}) {
        SCOPED_TRACE(addr);
        Binary b(addr);
        ASSERT_EQ(b.proc.wait(20s), 1) << b.proc.err();
        auto err = lines(b.proc.err());
        ASSERT_EQ(err.size(), 2u) << b.proc.err();
        EXPECT_TRUE(err[0].ends_with(" Tavirex server listening on " + addr)) << err[0];
        EXPECT_TRUE(std::regex_match(err[1], kStampedLine)) << err[1];
        EXPECT_NE(err[1].find(addr), std::string::npos) << err[1];
        EXPECT_EQ(b.proc.out(), "");
    }
}

// SIGTERM and SIGINT: no new connections, idle ones closed, the request in flight answered in
// full (and its connection closed after it), then exit status 0.
TEST(Entry, OrderlyStopFinishesRequestsInFlight) {
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        auto port = test::free_port();
        Binary b("127.0.0.1:" + std::to_string(port));
        ASSERT_TRUE(b.proc.wait_serving(port)) << b.proc.err();

        RawClient idle(port);
        idle.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
        ASSERT_NE(idle.read_until("\"tavirex\"}").find("200 OK"), std::string::npos);

        RawClient busy(port);
        busy.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
        ASSERT_NE(busy.read_until("\"tavirex\"}").find("200 OK"), std::string::npos);
        // The next request is in flight: the server has read its header and waits for the body.
        busy.send("PUT /nowhere HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\nExpect: 100-continue\r\n\r\n");
        ASSERT_EQ(busy.read_until("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
        busy.send("hello");

        b.proc.signal(sig);
        // The idle connection is closed without an answer: the stop has begun.
        EXPECT_EQ(idle.read_all(), "");
        busy.send("world");
        std::string answer = busy.read_all();
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 404 Not Found\r\n")) << answer;
        EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
        EXPECT_TRUE(answer.ends_with("\r\n\r\n404 page not found")) << answer;

        EXPECT_EQ(b.proc.wait(20s), 0) << b.proc.err();
        // Every request was logged before the exit, and nothing else was written.
        auto out = lines(b.proc.out());
        std::size_t puts = 0;
        for (auto& l : out) puts += l.find("PUT") != std::string::npos && l.find("\"/nowhere\"") != std::string::npos;
        EXPECT_EQ(puts, 1u) << b.proc.out();
        EXPECT_EQ(lines(b.proc.err()).size(), 1u) << b.proc.err();
    }
}

TEST(Entry, OrderlyStopOfAnIdleServer) {
    auto port = test::free_port();
    Binary b("127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(b.proc.wait_serving(port)) << b.proc.err();
    // A connection that never sent a byte does not hold the stop up.
    RawClient silent(port);
    b.proc.signal(SIGTERM);
    EXPECT_EQ(silent.read_all(), "");
    EXPECT_EQ(b.proc.wait(20s), 0) << b.proc.err();
}
