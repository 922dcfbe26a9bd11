// The HTTP/1.1 connection loop over real sockets: bad input, limits, pipelining, keep-alive,
// bodies, streams and what handlers see of the request.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/test_server.hpp"

using namespace tavirex;
using namespace std::chrono_literals;
using httpkit::Context;
using httpkit::Router;

namespace {

// Grows on the server's I/O threads while a test thread reads it, hence atomic. Several tests call
// /fast in one process, so a test has to compare it with a value taken earlier, not with zero.
std::atomic<int> fast_answered{0};
// Raised before the timer in /slow starts, so a test that sees it grow knows the request is inside
// the handler with about 50 ms still to run.
std::atomic<int> slow_started{0};

// The prefix marks where the echoed bytes begin, so a test can find them in a raw reply that holds
// several answers.
boost::asio::awaitable<void> body_echo(Context& ctx) {
    ctx.text(200, "body:" + ctx.req().body);
    co_return;
}

void routes(Router& r) {
    r.get("/fast", [](Context& c) -> boost::asio::awaitable<void> {
        c.text(200, "fast");
        ++fast_answered;
        co_return;
    });
    // Answers late, so that a pipelined request behind it would overtake it if the server let it.
    r.get("/slow", [](Context& c) -> boost::asio::awaitable<void> {
        ++slow_started;
        // Waiting on a timer suspends only this coroutine. A blocking sleep would hold the whole
        // I/O thread, and a request behind this one could not overtake it even in a server that
        // allowed it.
        boost::asio::steady_timer t(c.executor(), 50ms);
        co_await t.async_wait(boost::asio::use_awaitable);
        c.text(200, "slow");
    });
    r.post("/echo", body_echo);
    r.handle("HEAD", "/head", [](Context& c) -> boost::asio::awaitable<void> {
        // The text is 12 bytes long, the Content-Length that HeadAnswersCarryNoBody looks for.
        c.text(200, "twelve bytes");
        co_return;
    });
    r.get("/who", [](Context& c) -> boost::asio::awaitable<void> {
        std::string names;
        // Each name is followed by a semicolon, but the first one comes right after the bar. A
        // search for ";Name;" therefore matches a whole name, and only one that is not first in
        // the list.
        for (const auto& h : c.req().headers) names += h.name + ";";
        c.text(200, c.client_ip() + "|" + names);
        co_return;
    });
    r.get("/stream", [](Context& c) -> boost::asio::awaitable<void> {
        // Set before the first write, because the head of an answer goes out ahead of its body.
        c.res().headers.set("Content-Type", "application/x-ndjson");
        // A false result from write ends the handler early. Each line, such as "line0" with its
        // newline, is 6 bytes, which is the chunk size StreamsAreChunked expects.
        for (int i = 0; i < 3; ++i)
            if (!co_await c.write("line" + std::to_string(i) + "\n")) co_return;
    });
    // The flag set on the returned route makes the server run this handler for a body above the
    // cap too. The handler then has to look at body_too_large itself; routes without the flag
    // leave the refusal to the server.
    r.post("/own-limit", [](Context& c) -> boost::asio::awaitable<void> {
        c.text(c.req().body_too_large ? 400 : 200, c.req().body_too_large ? "mine: too large" : "fits");
        co_return;
    }).handles_oversize_body = true;
    // The I/O thread the request runs on.
    r.get("/thread", [](Context& c) -> boost::asio::awaitable<void> {
        // A thread id has no direct conversion to a string, so its hash is sent. Equal ids give
        // equal hashes, which is what the thread test compares.
        c.text(200, std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id())));
        co_return;
    });
    r.get("/throws", [](Context&) -> boost::asio::awaitable<void> {
        throw std::runtime_error("handler failed");
        // Never reached, but its presence makes the lambda a coroutine. The exception then comes
        // out where the handler is awaited, not where it is called.
        co_return;
    });
}

test::TestServer::Options small_body_cap() {
    test::TestServer::Options o;
    // 1024 is 400 in hexadecimal, the chunk size that fills the cap exactly in the chunked body
    // test.
    o.server.max_body_bytes = 1024;
    return o;
}

// All tests of this suite share one server, started before the first and deleted after the last. A
// test that harmed the server would show up in the tests after it, and many end with still_serving
// to catch that at once.
class ServerLoop : public testing::Test {
protected:
    static void SetUpTestSuite() { srv_ = new test::TestServer(routes, small_body_cap()); }
    static void TearDownTestSuite() {
        delete srv_;
        srv_ = nullptr;
    }
    // Returns all that the server sent on one connection. Pass half_close when the requests leave
    // the connection open; without it they must bring the server to close, or the exchange lasts
    // until the 3000 ms limit.
    static std::string exchange(std::string_view bytes, bool half_close = false) {
        return test::raw_exchange(srv_->port(), bytes, 3000ms, half_close);
    }
    // The server still answers on a new connection.
    static void still_serving() {
        auto r = test::request(srv_->port(), "GET", "/fast");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "fast");
    }
    static test::TestServer* srv_;
};
test::TestServer* ServerLoop::srv_ = nullptr;

// The search moves on by one character after a match, so overlapping matches count as well: "aa"
// is found three times in "aaaa".
std::size_t count(std::string_view hay, std::string_view needle) {
    std::size_t n = 0;
    for (auto p = hay.find(needle); p != std::string_view::npos; p = hay.find(needle, p + 1)) ++n;
    return n;
}

TEST_F(ServerLoop, MalformedRequestsGet400AndTheConnectionCloses) {
    const char* cases[] = {
        "GARBAGE\r\n\r\n",
        "GET / HTTP/1.1 extra\r\nHost: x\r\n\r\n",
        "GET / HTTP/9.9\r\nHost: x\r\n\r\n",
        "GET  / HTTP/1.1\r\nHost: x\r\n\r\n",
        "GET /fast HTTP/1.1\r\nNo colon here\r\n\r\n",
        "GET /fast HTTP/1.1\r\nBad Name: v\r\n\r\n",
        "GET /fast HTTP/1.1\r\n: empty name\r\n\r\n",
        "GET /fast HTTP/1.1\r\nX: a\x01z\r\n\r\n",
        "POST /echo HTTP/1.1\r\nContent-Length: abc\r\n\r\n",
        "POST /echo HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
        "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
        "GET fast HTTP/1.1\r\nHost: x\r\n\r\n",
        // The second request behind a good one is the malformed one.
        "GET /fast HTTP/1.1\r\nHost: x\r\n\r\nBROKEN\r\n\r\n",
    };
    for (const char* bytes : cases) {
        SCOPED_TRACE(bytes);
        // The exchange ends because the server closes; it does not wait for the time-out.
        std::string out = exchange(bytes);
        // Searched for anywhere in the output, because in the last case a 200 for the good request
        // comes before the 400.
        EXPECT_NE(out.find("HTTP/1.1 400 Bad Request\r\n"), std::string::npos) << out;
        EXPECT_NE(out.find("Connection: close\r\n"), std::string::npos) << out;
        // The body repeats the status text, and nothing may follow it: the server must not go on
        // to read the rest as another request.
        EXPECT_TRUE(out.ends_with("400 Bad Request")) << out;
    }
    still_serving();
}

TEST_F(ServerLoop, HeaderAboveTheLimitGets431) {
    // 70 KiB in one field is refused and 60 KiB further down is served, so the test holds for a
    // limit between the two, not for one exact number.
    std::string big = "GET /fast HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n";
    std::string out = exchange(big);
    EXPECT_TRUE(out.starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n")) << out.substr(0, 200);
    EXPECT_NE(out.find("Connection: close\r\n"), std::string::npos);
    // Many small fields add up the same way; a long target too.
    std::string many = "GET /fast HTTP/1.1\r\n";
    // Each field is 28 to 31 bytes with its line end, about 90,000 bytes in all. No single line is
    // long, so only a limit on the sum can refuse this.
    for (int i = 0; i < 3000; ++i) many += "X-F" + std::to_string(i) + ": " + std::string(20, 'v') + "\r\n";
    EXPECT_TRUE(exchange(many + "\r\n").starts_with("HTTP/1.1 431 "));
    // The request line counts towards the same limit, so a long target gets 431 as well, although
    // it is not a header field.
    EXPECT_TRUE(exchange("GET /" + std::string(70 * 1024, 'p') + " HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 431 "));
    // Just under the limit is served.
    std::string fits = "GET /fast HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(60 * 1024, 'a') + "\r\n\r\n";
    // A served request keeps its connection open, so the client half-closes to bring the exchange
    // to an end.
    EXPECT_TRUE(exchange(fits, true).starts_with("HTTP/1.1 200 OK\r\n"));
    still_serving();
}

TEST_F(ServerLoop, BodyAboveTheCapGets413Json) {
    // The first case sends no body at all, so a server that waited for one would never answer 413.
    // In the chunked case 0x400 = 1024 bytes just fill the cap, and the next chunk of 1 byte takes
    // the total to 1025.
    struct {
        std::string bytes;
    } cases[] = {
        // Declared too long: refused without reading it.
        {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1025\r\n\r\n"},
        {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999\r\n\r\n" + std::string(2000, 'b')},
        // Chunked: refused once the chunks pass the cap.
        {"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n400\r\n" + std::string(1024, 'c') +
         "\r\n1\r\nd\r\n0\r\n\r\n"},
        // An unmatched route is refused the same way.
        {"PUT /nowhere HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'e')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes.substr(0, 80));
        std::string out = exchange(c.bytes);
        EXPECT_TRUE(out.starts_with("HTTP/1.1 413 Request Entity Too Large\r\n")) << out;
        EXPECT_NE(out.find("Content-Type: application/json; charset=utf-8\r\n"), std::string::npos) << out;
        EXPECT_NE(out.find("Connection: close\r\n"), std::string::npos) << out;
        // The blank line in the pattern ties the JSON to the start of the body, and ends_with
        // shows that nothing follows it.
        EXPECT_TRUE(out.ends_with("\r\n\r\n{\"error\":\"request body too large\"}")) << out;
    }
    // At the cap exactly it fits, in either framing.
    EXPECT_EQ(test::request(srv_->port(), "POST", "/echo", std::string(1024, 'f')).body, "body:" + std::string(1024, 'f'));
    // Two chunks of 0x200 = 512 bytes add up to 1024, so the cap applies to the decoded bytes and
    // not to the chunk framing around them.
    std::string chunked = "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n200\r\n" +
                          std::string(512, 'g') + "\r\n200\r\n" + std::string(512, 'g') + "\r\n0\r\n\r\n";
    EXPECT_NE(exchange(chunked, true).find("body:" + std::string(1024, 'g')), std::string::npos);
    still_serving();
}

TEST_F(ServerLoop, ARouteMayAnswerAnOversizeBodyItself) {
    // 2048 bytes are twice the cap. The handler's 400 must arrive in place of the server's 413,
    // while the short body further down takes the other branch of the same handler.
    std::string out = exchange("POST /own-limit HTTP/1.1\r\nHost: x\r\nContent-Length: 2048\r\n\r\n" + std::string(2048, 'x'));
    EXPECT_TRUE(out.starts_with("HTTP/1.1 400 Bad Request\r\n")) << out;
    EXPECT_TRUE(out.ends_with("mine: too large"));
    EXPECT_EQ(test::request(srv_->port(), "POST", "/own-limit", "small").body, "fits");
}

TEST_F(ServerLoop, PipelinedRequestsAreAnsweredInOrder) {
    // The slowest request comes first, and the rest mix a plain body, no body and a chunked body,
    // so the server must find the exact end of each request to read the next. The last one asks
    // for the close that ends the exchange.
    std::string bytes =
        "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"
        "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
        "GET /fast HTTP/1.1\r\nHost: x\r\n\r\n"
        "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nde\r\n0\r\n\r\n"
        "GET /nowhere HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    std::string out = exchange(bytes);
    auto slow = out.find("\r\n\r\nslow"), abc = out.find("body:abc"), fast = out.find("\r\n\r\nfast"),
         de = out.find("body:de"), nf = out.find("404 page not found");
    ASSERT_NE(slow, std::string::npos) << out;
    // npos is the largest size_t, so these comparisons, together with the check on nf, also prove
    // that every one of the answers was found.
    EXPECT_LT(slow, abc);
    EXPECT_LT(abc, fast);
    EXPECT_LT(fast, de);
    EXPECT_LT(de, nf);
    EXPECT_NE(nf, std::string::npos) << out;
    EXPECT_EQ(count(out, "HTTP/1.1 "), 5u);
    // Only the last answer may announce the close; the four before it keep the connection open.
    EXPECT_EQ(count(out, "Connection: close"), 1u);
}

TEST_F(ServerLoop, KeepAliveRules) {
    // HTTP/1.0 closes unless asked to keep the connection.
    std::string out = exchange("GET /fast HTTP/1.0\r\n\r\nGET /fast HTTP/1.0\r\n\r\n");
    // Two requests were sent but one answer comes back, because the server closes after the first
    // and drops the second.
    EXPECT_EQ(count(out, "HTTP/1.1 200 OK"), 1u) << out;
    EXPECT_NE(out.find("Connection: close"), std::string::npos);
    out = exchange("GET /fast HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /fast HTTP/1.0\r\n\r\n");
    EXPECT_EQ(count(out, "HTTP/1.1 200 OK"), 2u) << out;
    // Only the first request asked to keep the connection, and the answer has to confirm it, since
    // HTTP/1.0 closes by default. The second did not ask, so its answer ends the connection.
    EXPECT_EQ(count(out, "Connection: keep-alive"), 1u) << out;
    // HTTP/1.1 keeps it unless told otherwise.
    out = exchange("GET /fast HTTP/1.1\r\n\r\nGET /fast HTTP/1.1\r\nConnection: close\r\n\r\nGET /fast HTTP/1.1\r\n\r\n");
    // The second request asks for the close, so the third is never answered.
    EXPECT_EQ(count(out, "HTTP/1.1 200 OK"), 2u) << out;
}

TEST_F(ServerLoop, HeadAnswersCarryNoBody) {
    std::string out = exchange("HEAD /head HTTP/1.1\r\nHost: x\r\n\r\nGET /fast HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    // Starting at 1 skips the status line at position 0 and finds that of the second answer.
    auto second = out.find("HTTP/1.1 200 OK", 1);
    ASSERT_NE(second, std::string::npos) << out;
    std::string head = out.substr(0, second);
    // The length is that of the body a GET would get, though none is sent. The blank line checked
    // next must be the last thing before the second answer, since stray body bytes would be read
    // as its start.
    EXPECT_NE(head.find("Content-Length: 12\r\n"), std::string::npos) << head;
    EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;
    EXPECT_TRUE(out.ends_with("fast"));
}

TEST_F(ServerLoop, HandlersSeeCanonicalNamesAndThePeerAddress) {
    auto r = test::request(srv_->port(), "GET", "/who", "",
                           {{"x-forwarded-for", "10.1.2.3"}, {"X-REAL-IP", "10.1.2.3"}, {"x-tavx-probe", "1"}});
    EXPECT_TRUE(r.body.starts_with("127.0.0.1|")) << r.body;
    EXPECT_NE(r.body.find(";X-Forwarded-For;"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find(";X-Real-Ip;"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find(";X-Tavx-Probe;"), std::string::npos) << r.body;
}

TEST_F(ServerLoop, ExpectContinue) {
    std::string out = exchange("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\nok", true);
    // The body was sent without waiting for the invitation, yet the interim answer must still come
    // first, followed by the real one on the same connection.
    EXPECT_TRUE(out.starts_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n")) << out;
    EXPECT_TRUE(out.ends_with("body:ok"));
    // A refused body is not invited.
    out = exchange("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\nExpect: 100-continue\r\n\r\n");
    // 5000 bytes are above the cap, so 413 must be the very first thing sent, with no 100 ahead of
    // it.
    EXPECT_TRUE(out.starts_with("HTTP/1.1 413 ")) << out;
}

TEST_F(ServerLoop, StreamsAreChunked) {
    std::string out = exchange("GET /stream HTTP/1.1\r\nHost: x\r\n\r\nGET /fast HTTP/1.1\r\nConnection: close\r\n\r\n");
    EXPECT_NE(out.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << out;
    // The pattern spans the whole stream: three chunks of 6 bytes, the zero chunk that ends the
    // body, then at once the next status line. That shows the connection can be used again after a
    // stream.
    EXPECT_NE(out.find("\r\n\r\n6\r\nline0\n\r\n6\r\nline1\n\r\n6\r\nline2\n\r\n0\r\n\r\nHTTP/1.1 200 OK"), std::string::npos)
        << out;
    // HTTP/1.0 gets the stream up to the end of the connection.
    out = exchange("GET /stream HTTP/1.0\r\n\r\n");
    // HTTP/1.0 has no chunked coding, so the lines arrive bare and only the close marks their end.
    // That is why the request needs no half-close.
    EXPECT_EQ(out.find("Transfer-Encoding"), std::string::npos) << out;
    EXPECT_TRUE(out.ends_with("\r\n\r\nline0\nline1\nline2\n")) << out;
}

TEST_F(ServerLoop, ClientsThatLeaveMidRequestCostNothingLasting) {
    for (int i = 0; i < 20; ++i) {
        // Each round leaves at a different point: after 4 of 100 body bytes, inside a header line,
        // and with a complete request whose handler is still waiting. Twenty rounds make 60
        // connections.
        exchange("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nhalf", true);
        exchange("GET /fast HTTP/1.1\r\nHost: x\r\nX-Cut: ", true);
        exchange("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n", true);
    }
    still_serving();
    // Once the cut connections are cleaned up, none is left open.
    for (int i = 0; i < 200 && srv_->server().open_connections() != 0; ++i) std::this_thread::sleep_for(10ms);
    // The server notices a closed peer a little later, so the loop before this polls for up to 200
    // times 10 ms, or 2 seconds, before the count must be zero.
    EXPECT_EQ(srv_->server().open_connections(), 0u);
}

TEST_F(ServerLoop, AnExceptionWithoutRecoveryCostsOnlyItsConnection) {
    std::string out = exchange("GET /throws HTTP/1.1\r\nHost: x\r\n\r\nGET /fast HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(out.starts_with("HTTP/1.1 500 Internal Server Error\r\n")) << out;
    // A single status line means that the pipelined /fast was dropped: after a handler throws, the
    // connection is closed and not reused.
    EXPECT_EQ(count(out, "HTTP/1.1 "), 1u) << out;
    still_serving();
}

// Connections go to the I/O threads in turn, and each keeps to the thread that took it.
TEST(ServerThreads, ConnectionsAreSpreadAndEachStaysOnItsThread) {
    test::TestServer::Options opt;
    // As many threads as connections made below. Handed out in turn, each thread gets exactly one,
    // so three different ids must appear.
    opt.threads = 3;
    test::TestServer srv(routes, opt);
    std::set<std::string> threads;
    for (int c = 0; c < 3; ++c) {
        std::string one = "GET /thread HTTP/1.1\r\nHost: x\r\n\r\n";
        std::string last = "GET /thread HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
        std::string reply = test::raw_exchange(srv.port(), one + one + last, 3000ms);
        std::set<std::string> seen;
        // Each body lies between a blank line and the next status line, or the end for the last
        // one. With the blank line at 100 and the next status line at 120, the 16 characters from
        // 104 are taken. This works because the bodies are digits and cannot contain either mark.
        for (auto p = reply.find("\r\n\r\n"); p != std::string::npos; p = reply.find("\r\n\r\n", p + 4)) {
            auto end = reply.find("HTTP/1.1", p);
            seen.insert(reply.substr(p + 4, end == std::string::npos ? std::string::npos : end - p - 4));
        }
        EXPECT_EQ(seen.size(), 1u) << reply;
        threads.insert(seen.begin(), seen.end());
    }
    EXPECT_EQ(threads.size(), 3u);
}

TEST(ServerShutdown, IdleConnectionsCloseAndRequestsInFlightFinish) {
    test::TestServer srv(routes);
    // One idle keep-alive connection and one request in flight.
    int fast_before = fast_answered.load(), slow_before = slow_started.load();
    // The async policy starts the thread at once; a deferred call would not run before get(). Both
    // futures are declared after srv, so they are destroyed first and wait for their threads while
    // the server still exists.
    auto idle = std::async(std::launch::async, [&] {
        return test::raw_exchange(srv.port(), "GET /fast HTTP/1.1\r\nHost: x\r\n\r\n", 5000ms);
    });
    // Waits at most about 2 seconds for /fast to be answered, so that this connection is idle, not
    // busy, when the shutdown comes.
    for (int i = 0; i < 1000 && fast_answered.load() == fast_before; ++i) std::this_thread::sleep_for(2ms);
    auto busy = std::async(std::launch::async, [&] {
        return test::raw_exchange(srv.port(), "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n", 5000ms);
    });
    for (int i = 0; i < 1000 && slow_started.load() == slow_before; ++i) std::this_thread::sleep_for(2ms);
    // Must hold before the shutdown, or the rest would prove nothing. It is checked within the 50
    // ms that /slow still takes, while the first connection sits in keep-alive.
    ASSERT_EQ(srv.server().open_connections(), 2u);
    // True means that everything ended within the limit, which is far longer than the 50 ms the
    // request in flight needs.
    EXPECT_TRUE(srv.server().shutdown(5000ms));
    EXPECT_EQ(srv.server().open_connections(), 0u);
    std::string b = busy.get();
    EXPECT_TRUE(b.ends_with("\r\n\r\nslow")) << b;
    // The client did not ask for a close, so the header shows that the shutdown changed the answer
    // of a request already running.
    EXPECT_NE(b.find("Connection: close"), std::string::npos) << b;
    EXPECT_TRUE(idle.get().ends_with("fast"));
    // No new connection is served.
    EXPECT_THROW(test::request(srv.port(), "GET", "/fast"), std::exception);
}

}  // namespace
