// POST /v1/proxy/http/stream over real sockets: the line format, chunking, time-outs, failures,
// clients that leave and clients that read slowly.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <openssl/evp.h>

#include "proxy/stream.hpp"
#include "support/relay_client.hpp"
#include "support/test_server.hpp"
#include "support/upstream.hpp"

namespace tavirex::test {
namespace {
namespace json = boost::json;
using namespace std::chrono_literals;

// Checks the streaming variant of the relay, whose answer is a sequence of JSON lines: one meta
// line, chunk lines with base64 data, and an end line with the total or the failure. Most tests
// collect the whole answer through the fixture and inspect the parsed lines. Tests about clients
// that leave or stall use a raw socket client instead, since they must control when bytes are
// read. Two tests call the line and base64 encoders directly, without a server.
std::string desc(json::object o) { return json::serialize(o); }

// A client connection to the server that reads the streamed answer at its own pace.
class StreamClient {
public:
    // Connects and sends the whole request at once. A failure is kept in ok_ for the test to
    // assert, because a constructor cannot return it.
    StreamClient(std::uint16_t port, std::string_view body) {
        fd_ = test::connect_loopback(port, 4096);
        ok_ = fd_ >= 0;
        std::string req = "POST /v1/proxy/http/stream HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
        // A partial send counts as failure. MSG_NOSIGNAL turns a broken connection into an error
        // return instead of a SIGPIPE that would end the test program.
        ok_ = ok_ && ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
    }
    ~StreamClient() { close(); }
    bool ok() const { return ok_; }
    // Reads until `needle` has arrived or `limit` passes.
    bool read_until(std::string_view needle, std::chrono::milliseconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        // Searches everything received so far, so a needle split over two reads is found, and one
        // that arrived earlier succeeds without reading.
        while (got_.find(needle) == std::string::npos) {
            // Recomputed on each pass, so many small reads cannot stretch the limit.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            // A time-out or an interrupted poll goes back to the top, where the remaining time
            // decides.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[4096];
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return got_.find(needle) != std::string::npos;
            got_.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    }
    // May be called repeatedly: the descriptor is reset, so the destructor does nothing after an
    // explicit close.
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    const std::string& got() const { return got_; }

private:
    int fd_ = -1;
    bool ok_ = false;
    std::string got_;
};

// Each test gets its own server; the helper below suits answers that end by themselves, since it
// waits for the complete reply.
class ProxyStream : public ::testing::Test {
protected:
    TestServer srv;

    // The whole streamed answer, its lines parsed.
    std::vector<json::object> stream(const json::object& s, Reply* out = nullptr) {
        Reply r = relay(srv.port(), desc(s), "/v1/proxy/http/stream");
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.headers.get("Content-Type"), "application/x-ndjson");
        EXPECT_EQ(r.headers.get("Cache-Control"), "no-cache");
        EXPECT_EQ(r.headers.get("X-Accel-Buffering"), "no");
        // The last line is terminated too, so a reader can treat every newline as the end of a
        // record.
        EXPECT_TRUE(r.body.ends_with("\n"));
        // Hands out the raw reply for checks that parsing would lose, such as member order.
        if (out) *out = r;
        return stream_lines(r.body);
    }
};

// Repeatable pseudo-random bytes. The seed is fixed, so equal lengths give equal content and a
// failure can be reproduced; the unsigned arithmetic wraps by definition.
std::string binary_body(std::size_t n) {
    std::string s(n, '\0');
    std::uint32_t x = 12345;
    for (auto& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    return s;
}

// The direct chunk encoder must produce the same text as the general one. Lengths 1 to 4 cover
// each padding form, 16383 is a multiple of three, and 16384, the largest chunk the stream test
// accepts, leaves a remainder of one.
TEST(ProxyStreamLines, ChunkLinesMatchTheGeneralEncoder) {
    for (std::size_t n : {1u, 2u, 3u, 4u, 16383u, 16384u}) {
        std::string bytes = binary_body(n);
        proxy::streamEvent e;
        e.Type = "chunk";
        e.Data = proxy::base64(bytes);
        e.Size = static_cast<std::int64_t>(n);
        std::string line;
        proxy::encodeChunkLine(bytes, line);
        EXPECT_EQ(line, proxy::encodeStreamEvent(e)) << n;
    }
    // Six, five and four input bytes give no, one and two padding signs.
    EXPECT_EQ(proxy::base64("foobar"), "Zm9vYmFy");
    EXPECT_EQ(proxy::base64("fooba"), "Zm9vYmE=");
    EXPECT_EQ(proxy::base64("foob"), "Zm9vYg==");
}

// Every length up to several blocks of either encoder (each tail of its fast loop), every byte
// value, and a whole chunk, against OpenSSL's encoder.
TEST(ProxyStreamLines, Base64AgreesWithOpenSSL) {
    auto reference = [](std::string_view bytes) {
        // Four characters for each started group of three, plus one byte for the terminating zero
        // that OpenSSL writes: 4 input bytes need 4 * 2 + 1 = 9.
        std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
        int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
        // The returned length leaves out that zero, so the string is cut to the text alone.
        out.resize(static_cast<std::size_t>(n));
        return out;
    };
    std::string all(256, '\0');
    for (int i = 0; i < 256; ++i) all[static_cast<std::size_t>(i)] = static_cast<char>(i);
    for (std::size_t n = 0; n <= 100; ++n) {
        std::string bytes = binary_body(n);
        EXPECT_EQ(proxy::base64(bytes), reference(bytes)) << n;
        // The portable encoder is called directly as well, so it is checked whichever way base64
        // itself does its work.
        EXPECT_EQ(proxy::base64_portable(bytes), reference(bytes)) << n;
    }
    for (const std::string& bytes : {all, binary_body(16384)}) {
        EXPECT_EQ(proxy::base64(bytes), reference(bytes));
        EXPECT_EQ(proxy::base64_portable(bytes), reference(bytes));
    }
}

TEST_F(ProxyStream, BodyArrivesInChunksThatJoinToTheWholeBody) {
    // More than two full chunks of 16384, so the body has to be split into at least three.
    const std::string body = binary_body(40000);
    Upstream up([&](const UpstreamRequest&, UpstreamReply& r) {
        r.respond(200, body, {{"Content-Type", "application/octet-stream"}, {"cache-control", "max-age=1"}});
    });
    Reply raw;
    auto lines = stream({{"method", "GET"}, {"url", up.url("/bin")}}, &raw);
    // Fatal, because front, back and the loop between them rely on these lines.
    ASSERT_GE(lines.size(), 4u);
    const auto& meta = lines.front();
    EXPECT_EQ(meta.at("type"), "meta");
    EXPECT_EQ(meta.at("status"), 200);
    EXPECT_EQ(meta.at("headers").at("Content-Type"), "application/octet-stream");
    // The content type appears under a second, lower-case name as well; the other fields checked
    // here are looked up in canonical form.
    EXPECT_EQ(meta.at("headers").at("content-type"), "application/octet-stream");
    EXPECT_EQ(meta.at("headers").at("Cache-Control"), "max-age=1");
    EXPECT_EQ(meta.at("headers").at("Content-Length"), "40000");
    EXPECT_TRUE(raw.body.starts_with("{\"type\":\"meta\",\"status\":200,\"headers\":{\"Cache-Control\""));

    std::string joined;
    std::int64_t sum = 0;
    // Leaves out the first line, meta, and the last, end.
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
        const auto& c = lines[i];
        EXPECT_EQ(c.at("type"), "chunk");
        auto size = c.at("size").as_int64();
        EXPECT_GE(size, 1);
        EXPECT_LE(size, 16384);
        // Each chunk is decoded on its own, which works because each is a complete base64 text
        // whose length is a multiple of four.
        std::string part = base64_decode(c.at("data").as_string());
        EXPECT_EQ(static_cast<std::int64_t>(part.size()), size);
        EXPECT_EQ(c.at("data").as_string().size() % 4, 0u);
        joined += part;
        sum += size;
    }
    EXPECT_EQ(sum, 40000);
    EXPECT_EQ(joined, body);
    const auto& end = lines.back();
    EXPECT_EQ(end.at("type"), "end");
    EXPECT_EQ(end.at("size"), 40000);
    EXPECT_FALSE(end.contains("message"));
}

TEST_F(ProxyStream, EmptyBodiesMissingTypesAndErrorStatuses) {
    Upstream up([](const UpstreamRequest& req, UpstreamReply& r) {
        if (req.target == "/empty") r.respond(200, "", {{"Content-Type", "text/plain"}});
        else if (req.target == "/404") r.respond(404, "gone");
        else {
            r.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi");
        }
    });
    auto lines = stream({{"method", "GET"}, {"url", up.url("/empty")}});
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].at("type"), "meta");
    EXPECT_EQ(lines[1].at("type"), "end");
    // For an empty body the end line omits the size instead of giving zero.
    EXPECT_FALSE(lines[1].contains("size"));
    EXPECT_FALSE(lines[1].contains("message"));
    EXPECT_FALSE(lines[1].contains("data"));

    lines = stream({{"method", "GET"}, {"url", up.url("/404")}});
    EXPECT_EQ(lines.front().at("status"), 404);

    lines = stream({{"method", "GET"}, {"url", up.url("/untyped")}});
    const auto& h = lines.front().at("headers").as_object();
    // Without a type from the upstream the lower-case member is still present but empty, and no
    // canonical one is invented.
    EXPECT_EQ(h.at("content-type"), "");
    EXPECT_FALSE(h.contains("Content-Type"));
}

// Until the upstream's head has arrived the relay can still choose a status, so these failures
// come as plain JSON with 400 or 502 and not as stream lines.
TEST_F(ProxyStream, FailuresBeforeTheHeadAreOrdinaryAnswers) {
    Reply r = relay(srv.port(), desc({{"method", "GET"}, {"url", "http://169.254.169.254/"}}), "/v1/proxy/http/stream");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"error":"blocked metadata host"})");
    EXPECT_EQ(r.headers.get("Content-Type"), "application/json; charset=utf-8");

    r = relay(srv.port(), "", "/v1/proxy/http/stream");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"detail":"EOF","error":"invalid HttpSpec"})");

    std::uint16_t closed = free_port();
    r = relay(srv.port(), desc({{"method", "GET"}, {"url", "http://127.0.0.1:" + std::to_string(closed) + "/"}}),
              "/v1/proxy/http/stream");
    EXPECT_EQ(r.status, 502);
    auto o = parse_json(r.body).as_object();
    EXPECT_EQ(o.at("error"), "upstream request failed");
    EXPECT_FALSE(o.at("detail").as_string().empty());
}

// The fixture's helper expects status 200 here too: the head has been sent by the time the body
// breaks, so only the end line can report the failure.
TEST_F(ProxyStream, ABodyCutShortEndsWithTheFailure) {
    Upstream up([](const UpstreamRequest& req, UpstreamReply& r) {
        // Announces 1000 bytes and delivers 300, then either closes or stalls.
        r.write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
        r.write(std::string(300, 'x'));
        if (req.target == "/cut") r.close();
        else r.wait(10s);
    });
    // Broken connection: what arrived is delivered, then the end line names the failure.
    auto lines = stream({{"method", "GET"}, {"url", up.url("/cut")}});
    // Meta, at least one chunk, and end.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.back().at("type"), "end");
    EXPECT_EQ(lines.back().at("size"), 300);
    EXPECT_FALSE(lines.back().at("message").as_string().empty());

    // A time-out while the body still arrives ends the same way.
    lines = stream({{"method", "GET"}, {"url", up.url("/stall")}, {"timeoutMs", 400}});
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.back().at("size"), 300);
    EXPECT_FALSE(lines.back().at("message").as_string().empty());
    EXPECT_GE(lines.back().at("timeMs").as_int64(), 1);
}

TEST_F(ProxyStream, NoTimeLimitWithoutTimeoutMs) {
    // Pieces arrive with pauses between them; without timeoutMs nothing cuts the stream.
    Upstream up([](const UpstreamRequest&, UpstreamReply& r) {
        r.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
        // Three pieces of three bytes with pauses adding up to about 450 ms; the end line must
        // count 9.
        for (int i = 0; i < 3; ++i) {
            r.write("3\r\nabc\r\n");
            r.wait(150ms);
        }
        r.write("0\r\n\r\n");
    });
    auto lines = stream({{"method", "GET"}, {"url", up.url("/slow")}});
    EXPECT_EQ(lines.back().at("size"), 9);
    EXPECT_FALSE(lines.back().contains("message"));
    EXPECT_GE(lines.size(), 3u);
}

TEST_F(ProxyStream, AClientThatLeavesGetsNoEndLineAndTheUpstreamIsClosed) {
    Upstream up([&](const UpstreamRequest&, UpstreamReply& r) {
        r.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
        for (int i = 0; i < 20000; ++i) {
            // Either call fails once the relay has closed the connection. Left alone, the loop
            // would run for 100 seconds or more.
            if (!r.write("5\r\nhello\r\n") || !r.wait(5ms)) {
                up.note_peer_gone();
                return;
            }
        }
    });
    StreamClient c(srv.port(), desc({{"method", "GET"}, {"url", up.url("/endless")}}));
    ASSERT_TRUE(c.ok());
    // Waits for data first, so that the client leaves in the middle of a running stream.
    ASSERT_TRUE(c.read_until("\"type\":\"chunk\"", 5s));
    EXPECT_EQ(c.got().find("\"type\":\"end\""), std::string::npos);
    c.close();
    // Allows about ten seconds, since the closing has to travel through the relay to the upstream.
    for (int i = 0; i < 500 && up.peer_gone() == 0; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(up.peer_gone(), 1);
}

TEST_F(ProxyStream, ASlowReaderPausesTheUpstreamInsteadOfBufferingIt) {
    const std::string block(64 * 1024, 'z');
    Upstream up([&](const UpstreamRequest&, UpstreamReply& r) {
        r.write("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n");
        // Up to 1 GiB, as fast as the relay takes it.
        for (int i = 0; i < 16384; ++i) {
            // write blocks while the relay is not reading, so the byte count stands still as soon
            // as the buffers in between are full.
            if (!r.write(block)) break;
            up.add_bytes(block.size());
        }
        up.note_peer_gone();
    });
    StreamClient c(srv.port(), desc({{"method", "GET"}, {"url", up.url("/flood")}}));
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.read_until("\"type\":\"chunk\"", 5s));
    // The client now reads nothing. The upstream must come to a stop: what it has written is held
    // by socket buffers and the relay's small window, not by an ever-growing queue.
    std::uint64_t last = 0;
    int steady = 0;
    // Ten equal samples in a row, about 200 ms of silence, count as stopped; the search ends after
    // 200 samples, roughly four seconds.
    for (int i = 0; i < 200 && steady < 10; ++i) {
        std::this_thread::sleep_for(20ms);
        std::uint64_t now = up.bytes_written();
        // Any progress starts the count again.
        steady = now == last ? steady + 1 : 0;
        last = now;
    }
    EXPECT_GE(steady, 10) << "the upstream kept sending to a client that reads nothing";
    // 32 MiB leaves room for socket buffers and is far below the 1 GiB on offer.
    EXPECT_LT(last, 32u << 20);
    // Reading again resumes the flow.
    std::uint64_t paused_at = up.bytes_written();
    // The stream is not expected to hold two newlines in a row, so each call simply drains for 10
    // ms. The loop ends after another 4 MiB or 200 rounds.
    for (int i = 0; i < 200 && up.bytes_written() <= paused_at + (4u << 20); ++i) c.read_until("\n\n", 10ms);
    EXPECT_GT(up.bytes_written(), paused_at);
    c.close();
    for (int i = 0; i < 500 && up.peer_gone() == 0; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(up.peer_gone(), 1);
}

}  // namespace
}  // namespace tavirex::test
