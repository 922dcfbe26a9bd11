// The access log line, the elapsed-time text, and the panic recovery over real HTTP with the
// three middleware in front of failing handlers.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "server/middleware.hpp"
#include "support/test_server.hpp"

using namespace tavirex;
using namespace std::chrono_literals;
using httpkit::Context;

namespace {

// The unit follows the size of the value, and trailing zeros of the fraction are dropped: 1500 ns
// is 1.5µs, 100000000 ns is 100ms. Just below a minute all nine decimals stay. From a minute on
// the fraction is cut, not rounded, so 90.7 s gives 1m30s, and zero parts are kept, as in 2h0m0s.
TEST(AccessLog, ElapsedText) {
    using std::chrono::nanoseconds;
    struct {
        std::int64_t ns;
        const char* want;
    } cases[] = {
        {0, "0s"},
        {1, "1ns"},
        {999, "999ns"},
        {1000, "1\u00b5s"},
        {1500, "1.5\u00b5s"},
        {12345, "12.345\u00b5s"},
        {1234567, "1.234567ms"},
        {100000000, "100ms"},
        {1000000000, "1s"},
        {1500000000, "1.5s"},
        {59999999999, "59.999999999s"},
        {60000000000, "1m0s"},
        // Above one minute the text is cut to whole seconds.
        {61500000000, "1m1s"},
        {90700000000, "1m30s"},
        {3661000000000, "1h1m1s"},
        {7200000000000, "2h0m0s"},
    };
    for (const auto& c : cases) EXPECT_EQ(server::formatElapsed(nanoseconds(c.ns)), c.want) << c.ns;
}

// The elapsed time is right-aligned to 13 characters, the address to 15 and the method
// left-aligned to 7. Padding counts characters and not bytes, since µ takes two bytes in UTF-8.
// Longer values such as PROPFIND or the IPv6 address push the line out and are not cut.
TEST(AccessLog, LineLayout) {
    const std::string when = "2025/03/07 - 09:05:02";
    struct {
        int status;
        std::int64_t ns;
        const char* ip;
        const char* method;
        // Quotes, backslashes and control characters are escaped, so a path cannot break the line
        // in two. Valid UTF-8 stays readable while a stray byte becomes \xff.
        std::string path;
        const char* want;
    } cases[] = {
        {200, 1234567, "127.0.0.1", "GET", "/health",
         "[TAVIREX] 2025/03/07 - 09:05:02 | 200 |    1.234567ms |       127.0.0.1 | GET      \"/health\"\n"},
        {404, 5000, "10.0.0.1", "OPTIONS", "/a?b=1&c",
         "[TAVIREX] 2025/03/07 - 09:05:02 | 404 |           5\u00b5s |        10.0.0.1 | OPTIONS  \"/a?b=1&c\"\n"},
        {500, 61500000000, "::1", "PROPFIND", "/x",
         "[TAVIREX] 2025/03/07 - 09:05:02 | 500 |          1m1s |             ::1 | PROPFIND  \"/x\"\n"},
        {301, 1, "2001:db8:1234:5678::1", "DELETE", "/q\"u\\o\te\n",
         "[TAVIREX] 2025/03/07 - 09:05:02 | 301 |           1ns | 2001:db8:1234:5678::1 | DELETE   \"/q\\\"u\\\\o\\te\\n\"\n"},
        {200, 1, "", "GET", std::string("/\xe4\xb8\xad\xff\x01", 6),
         "[TAVIREX] 2025/03/07 - 09:05:02 | 200 |           1ns |                 | GET      \"/\xe4\xb8\xad\\xff\\x01\"\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(server::accessLine(when, c.status, std::chrono::nanoseconds(c.ns), c.ip, c.method, c.path, false),
                  c.want);
}

// The colour also covers the padding: GET is filled up to seven characters before the reset, so
// the coloured field has the same width for short and long methods.
TEST(AccessLog, ColoursWrapStatusAndMethod) {
    std::string line = server::accessLine("2025/03/07 - 09:05:02", 200, 1000ns, "127.0.0.1", "GET", "/", true);
    EXPECT_NE(line.find("|\033[97;42m 200 \033[0m|"), std::string::npos) << line;
    EXPECT_NE(line.find("|\033[97;44m GET     \033[0m \"/\""), std::string::npos) << line;
}

// Standard output and standard error of this process, captured into files for one test.
class CapturedOutput {
public:
    // The buffers are flushed first, or text printed before the test would land in the capture
    // files. The redirection works on descriptors 1 and 2, so it catches output whether it goes
    // through stdio or straight to the descriptor. The duplicates keep the real targets for
    // restore().
    CapturedOutput() {
        std::fflush(stdout);
        std::fflush(stderr);
        saved_out_ = ::dup(1);
        saved_err_ = ::dup(2);
        int o = ::open(dir_.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = ::open(dir_.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(o, 1);
        ::dup2(e, 2);
        ::close(o);
        ::close(e);
    }
    // Covers a test that ends early; after an explicit restore() the call does nothing.
    ~CapturedOutput() { restore(); }
    void restore() {
        // A negative descriptor marks that the output has already been given back, so a second
        // call cannot close the descriptors twice.
        if (saved_out_ < 0) return;
        // Has to come before the descriptors are switched back, or pending lines would go to the
        // real output and not to the files.
        server::flushAccessLog();
        std::fflush(stdout);
        std::fflush(stderr);
        ::dup2(saved_out_, 1);
        ::dup2(saved_err_, 2);
        ::close(saved_out_);
        ::close(saved_err_);
        saved_out_ = saved_err_ = -1;
    }
    std::string out() const { return slurp("out"); }
    std::string err() const { return slurp("err"); }

private:
    // Log lines may still be waiting to be written, so they are flushed before reading. The file
    // is opened anew and read from its start each time, so a test can ask repeatedly and gets
    // everything so far.
    std::string slurp(const char* name) const {
        server::flushAccessLog();
        std::ifstream f(dir_.file(name), std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    test::TempDir dir_;
    int saved_out_ = -1, saved_err_ = -1;
};

// The order matters. The logger is outermost and sees the status that recovery has set; recovery
// encloses the CORS step and the handler, so it catches what they throw.
void failing_routes(httpkit::Router& r) {
    r.use(server::accessLogger);
    r.use(server::recovery);
    r.use(server::localhostCORS);
    r.get("/boom", [](Context& c) -> boost::asio::awaitable<void> {
        // A header, a status and a body are prepared before the throw, so the test can tell that
        // the 201 and its text are dropped and not sent.
        c.res().headers.set("X-Before", "1");
        c.text(201, "half an answer");
        throw std::runtime_error("boom in the handler");
        // Never reached, but this keyword makes the lambda a coroutine. Without it the exception
        // would leave the call itself, before there was anything to await.
        co_return;
    });
    r.get("/broken-pipe", [](Context&) -> boost::asio::awaitable<void> {
        // Throws the error of a lost connection directly, so the test needs no client that really
        // disconnects.
        throw boost::system::system_error(boost::asio::error::broken_pipe);
        co_return;
    });
    r.get("/mid-stream", [](Context& c) -> boost::asio::awaitable<void> {
        // This write puts the 200 on the wire, so the exception that follows can no longer be
        // turned into a 500.
        co_await c.write("first\n");
        throw std::logic_error("failed mid-stream");
    });
    r.get("/ok", [](Context& c) -> boost::asio::awaitable<void> {
        c.text(200, "ok");
        co_return;
    });
}

// The server lives in an inner block and is gone before the captured output is read, so no request
// is still in progress at that point.
TEST(Recovery, UncaughtExceptionGives500WithAnEmptyBody) {
    CapturedOutput cap;
    {
        test::TestServer srv(failing_routes);
        auto r = test::request(srv.port(), "GET", "/boom?x=1", "", {{"Origin", "http://localhost:5173"}});
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(r.body, "");
        EXPECT_EQ(r.headers.get("Content-Length"), "0");
        EXPECT_FALSE(r.headers.has("Content-Type"));
        // CORS headers set before the failure stay.
        EXPECT_EQ(r.headers.get("Access-Control-Allow-Origin"), "http://localhost:5173");
        EXPECT_EQ(r.headers.get("Vary"), "Origin");
        // The server goes on serving, on a new connection as on the same one.
        std::string raw = test::raw_exchange(
            srv.port(), "GET /boom HTTP/1.1\r\nHost: x\r\n\r\nGET /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        // Both requests travel over one connection: the text opens with the 500 and closes with
        // the body of /ok, so the failure did not end the connection.
        EXPECT_TRUE(raw.starts_with("HTTP/1.1 500 Internal Server Error\r\n")) << raw;
        EXPECT_TRUE(raw.ends_with("\r\n\r\nok")) << raw;
    }
    std::string out = cap.out(), err = cap.err();
    // Output is given back before the remaining checks, so that their failure messages reach the
    // real output and not the capture file.
    cap.restore();
    // The access line is written for the failed request with its final status.
    std::regex line(R"(\[TAVIREX\] \d{4}/\d{2}/\d{2} - \d{2}:\d{2}:\d{2} \| 500 \| +[0-9.]+(ns|µs|ms|s) \|       127\.0\.0\.1 \| GET      "/boom\?x=1"\n)");
    // A search and not a full match, because the output also holds the lines of the second /boom
    // and of /ok.
    EXPECT_TRUE(std::regex_search(out, line)) << out;
    EXPECT_EQ(out.find("\033"), std::string::npos) << "no colours when standard output is a file";
    // The failure report: time stamp, the failure's text and a stack trace.
    EXPECT_TRUE(std::regex_search(err, std::regex(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )"))) << err;
    EXPECT_NE(err.find("boom in the handler"), std::string::npos) << err;
    EXPECT_NE(err.find("\n\t"), std::string::npos) << "a stack trace follows: " << err;
}

// No status line is sent, not even a 500, as nobody is left to read it. The request still gets its
// access line, and the server goes on answering others.
TEST(Recovery, ABrokenConnectionGetsNothingMore) {
    CapturedOutput cap;
    test::TestServer srv(failing_routes);
    std::string raw = test::raw_exchange(srv.port(), "GET /broken-pipe HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(raw, "");
    EXPECT_EQ(test::request(srv.port(), "GET", "/ok").body, "ok");
    EXPECT_NE(cap.out().find("\"/broken-pipe\""), std::string::npos);
}

// Both requests are sent together. The second search starts at position 1 to step over the status
// line at 0, so a match there could only be a second answer.
TEST(Recovery, AFailureMidStreamEndsTheStream) {
    CapturedOutput cap;
    test::TestServer srv(failing_routes);
    std::string raw = test::raw_exchange(srv.port(), "GET /mid-stream HTTP/1.1\r\nHost: x\r\n\r\nGET /ok HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(raw.starts_with("HTTP/1.1 200 OK\r\n")) << raw;
    EXPECT_NE(raw.find("first\n"), std::string::npos) << raw;
    // The connection closes behind the broken stream: the pipelined request is not answered.
    EXPECT_EQ(raw.find("HTTP/1.1", 1), std::string::npos) << raw;
    EXPECT_EQ(test::request(srv.port(), "GET", "/ok").body, "ok");
}

// Runs the real program as a separate process, so its standard output is read from the process
// object and CapturedOutput is not needed.
TEST(AccessLog, EveryRequestOfTheBinaryGetsOneLine) {
    test::TempDir dir;
    auto port = test::free_port();
    test::Process p({test::server_binary()},
                    {"TAVIREX_ADDR=127.0.0.1:" + std::to_string(port), "TAVIREX_DB=" + dir.file("t.db"),
                     "TAVIREX_HOMEPAGE=" + dir.file("none")});
    ASSERT_TRUE(p.wait_for_err("listening on", 10s)) << p.err();
    bool up = false;
    // Refused connections throw and are retried after 10 ms, up to 500 times, which makes about
    // five seconds of pauses. The loop ends with the first 200.
    for (int i = 0; i < 500 && !up; ++i) {
        try {
            up = test::request(port, "GET", "/health").status == 200;
        } catch (const std::exception&) {
            std::this_thread::sleep_for(10ms);
        }
    }
    ASSERT_TRUE(up);
    test::request(port, "OPTIONS", "/api/x", "", {{"X-Forwarded-For", "10.9.9.9"}});
    // The path is logged decoded and the query as it was sent: %20 turns into a space while %41
    // stays.
    test::request(port, "GET", "/nowhere%20x?q=%41");
    test::request(port, "GET", "/health/");  // redirected by the router: no line
    // The output is read only after the process has ended, so lines it was still holding back are
    // included. Exit code 0 shows that the signal led to an orderly stop.
    p.signal(SIGTERM);
    ASSERT_EQ(p.wait(20s), 0);
    std::string out = p.out();
    EXPECT_NE(out.find("| 204 |"), std::string::npos) << out;
    EXPECT_NE(out.find("|       127.0.0.1 | OPTIONS  \"/api/x\"\n"), std::string::npos) << out;
    EXPECT_NE(out.find("| 404 |"), std::string::npos) << out;
    EXPECT_NE(out.find("| GET      \"/nowhere x?q=%41\"\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("\"/health/\""), std::string::npos) << out;
    EXPECT_EQ(out.find("10.9.9.9"), std::string::npos) << out;
    EXPECT_EQ(out.find("\033"), std::string::npos) << out;
}

}  // namespace
