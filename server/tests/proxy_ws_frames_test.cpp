// The tunnel at the level of frames and sizes: how messages are cut on each side, control
// frames, and the largest message either side may send.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "proxy_ws_support.hpp"

namespace tavirex::test {
namespace {

constexpr std::string_view kOpen = R"({"type":"open"})";
constexpr std::string_view kClosed = R"({"type":"closed","reason":"target closed"})";

struct Frame {
    bool fin = false;
    int opcode = 0;
    std::string payload;
};

std::string acceptKey(std::string_view key) {
    std::string in = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
    unsigned char out[64];
    int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
    return std::string(reinterpret_cast<char*>(out), n);
}

// A WebSocket peer that speaks frames by hand over a blocking socket with a receive limit, so
// the tests see exactly how the tunnel cuts and answers.
class RawPeer {
public:
    explicit RawPeer(wstcp::socket s) : sock_(std::move(s)) {
        timeval tv{5, 0};
        ::setsockopt(sock_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }

    // Reads one frame; nullopt on end of stream, error or time-out.
    std::optional<Frame> frame() {
        unsigned char h[2];
        if (!read_exact(h, 2)) return std::nullopt;
        Frame f;
        f.fin = h[0] & 0x80;
        f.opcode = h[0] & 0x0f;
        bool masked = h[1] & 0x80;
        std::uint64_t len = h[1] & 0x7f;
        if (len == 126) {
            unsigned char e[2];
            if (!read_exact(e, 2)) return std::nullopt;
            len = (std::uint64_t(e[0]) << 8) | e[1];
        } else if (len == 127) {
            unsigned char e[8];
            if (!read_exact(e, 8)) return std::nullopt;
            len = 0;
            for (unsigned char b : e) len = (len << 8) | b;
        }
        unsigned char mask[4] = {0, 0, 0, 0};
        if (masked && !read_exact(mask, 4)) return std::nullopt;
        f.payload.resize(len);
        if (len && !read_exact(f.payload.data(), len)) return std::nullopt;
        if (masked)
            for (std::size_t i = 0; i < len; ++i) f.payload[i] = static_cast<char>(f.payload[i] ^ mask[i % 4]);
        return f;
    }

    // Sends one frame, masked when this peer is a client.
    bool send(int opcode, std::string_view payload, bool fin = true) {
        std::string out;
        out += static_cast<char>((fin ? 0x80 : 0) | opcode);
        unsigned char m = client_ ? 0x80 : 0;
        if (payload.size() < 126) {
            out += static_cast<char>(m | payload.size());
        } else if (payload.size() < 65536) {
            out += static_cast<char>(m | 126);
            out += static_cast<char>(payload.size() >> 8);
            out += static_cast<char>(payload.size() & 0xff);
        } else {
            out += static_cast<char>(m | 127);
            for (int i = 7; i >= 0; --i) out += static_cast<char>((std::uint64_t(payload.size()) >> (8 * i)) & 0xff);
        }
        const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
        if (client_) out.append(reinterpret_cast<const char*>(mask), 4);
        std::size_t start = out.size();
        out += payload;
        if (client_)
            for (std::size_t i = start; i < out.size(); ++i) out[i] = static_cast<char>(out[i] ^ mask[(i - start) % 4]);
        boost::system::error_code ec;
        wsasio::write(sock_, wsasio::buffer(out), ec);
        return !ec;
    }

    // The HTTP part: reads a request or response head up to the blank line.
    std::string head() {
        std::string h;
        char c;
        while (h.size() < 16384 && !h.ends_with("\r\n\r\n")) {
            if (!read_exact(&c, 1)) return h;
            h += c;
        }
        return h;
    }
    void write_raw(std::string_view s) {
        boost::system::error_code ec;
        wsasio::write(sock_, wsasio::buffer(s), ec);
    }
    void set_client(bool c) { client_ = c; }
    wstcp::socket& socket() { return sock_; }

private:
    bool read_exact(void* p, std::size_t n) {
        auto* c = static_cast<char*>(p);
        while (n > 0) {
            ssize_t got = ::recv(sock_.native_handle(), c, n, 0);
            if (got <= 0) return false;
            c += got;
            n -= static_cast<std::size_t>(got);
        }
        return true;
    }
    wstcp::socket sock_;
    bool client_ = false;
};

// A target that completes the handshake by hand and hands the raw connection to the test.
class RawTarget {
public:
    RawTarget() : acceptor_(ioc_, wstcp::endpoint(wsasio::ip::make_address("127.0.0.1"), 0)) {}
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/"; }
    // Accepts the tunnel's dial (call it while the connect request is under way).
    std::unique_ptr<RawPeer> accept() {
        wstcp::socket s(ioc_);
        acceptor_.accept(s);
        auto peer = std::make_unique<RawPeer>(std::move(s));
        std::string req = peer->head();
        std::string key;
        for (std::string_view line : {std::string_view(req)}) {
            auto at = line.find("Sec-WebSocket-Key: ");
            if (at != std::string_view::npos) key = std::string(line.substr(at + 19, 24));
        }
        peer->write_raw("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Accept: " + acceptKey(key) + "\r\n\r\n");
        return peer;
    }

private:
    wsasio::io_context ioc_;
    wstcp::acceptor acceptor_;
};

// A raw client attached to a session: the handshake done by hand, the open message read.
std::unique_ptr<RawPeer> rawAttach(std::uint16_t port, const std::string& id, wsasio::io_context& ioc) {
    wstcp::socket s(ioc);
    s.connect(wstcp::endpoint(wsasio::ip::make_address("127.0.0.1"), port));
    auto peer = std::make_unique<RawPeer>(std::move(s));
    peer->set_client(true);
    peer->write_raw("GET /v1/proxy/ws/attach?sessionId=" + id +
                    " HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
    std::string head = peer->head();
    EXPECT_TRUE(head.starts_with("HTTP/1.1 101")) << head;
    EXPECT_NE(head.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos) << head;
    EXPECT_EQ(head.find("Sec-WebSocket-Protocol"), std::string::npos) << head;
    EXPECT_EQ(head.find("Sec-WebSocket-Extensions"), std::string::npos) << head;
    return peer;
}

// A session over a raw target and a raw client.
struct RawTunnel {
    wsasio::io_context ioc;  // outlives the client's socket
    RawTarget target;
    std::unique_ptr<RawPeer> target_side;
    std::unique_ptr<RawPeer> client_side;

    void open(TunnelServer& ts) {
        std::string id;
        std::thread dial([&] { id = ts.session(target.url()); });
        target_side = target.accept();
        dial.join();
        ASSERT_EQ(id.size(), 32u);
        client_side = rawAttach(ts.port(), id, ioc);
        auto open = client_side->frame();
        ASSERT_TRUE(open);
        EXPECT_EQ(open->opcode, 1);
        EXPECT_TRUE(open->fin);
        EXPECT_EQ(open->payload, kOpen);
    }
};

// Reads the frames of one message; their sizes in order.
std::vector<std::size_t> frameSizes(RawPeer& p, int& opcode, std::string& whole) {
    std::vector<std::size_t> sizes;
    whole.clear();
    opcode = -1;
    for (int i = 0; i < 10000; ++i) {
        auto f = p.frame();
        if (!f) break;
        if (opcode < 0) opcode = f->opcode;
        sizes.push_back(f->payload.size());
        whole += f->payload;
        if (f->fin) break;
    }
    return sizes;
}

TEST(WSTunnelFrames, MessagesAreCutAtEachSidesWriteBuffer) {
    TunnelServer ts;
    RawTunnel t;
    ASSERT_NO_FATAL_FAILURE(t.open(ts));

    // Toward the target: frames of 4096 bytes.
    std::string up(10000, 'u');
    ASSERT_TRUE(t.client_side->send(2, up));
    int opcode = 0;
    std::string whole;
    auto sizes = frameSizes(*t.target_side, opcode, whole);
    EXPECT_EQ(opcode, 2);
    EXPECT_EQ(whole, up);
    EXPECT_EQ(sizes, (std::vector<std::size_t>{4096, 4096, 1808}));

    // Toward the client: frames of 32768 bytes; a message the target sent in pieces arrives
    // re-cut, still one message of the same type.
    std::string down(70000, 'd');
    ASSERT_TRUE(t.target_side->send(1, std::string_view(down).substr(0, 100), false));
    ASSERT_TRUE(t.target_side->send(0, std::string_view(down).substr(100)));
    sizes = frameSizes(*t.client_side, opcode, whole);
    EXPECT_EQ(opcode, 1);
    EXPECT_EQ(whole, down);
    EXPECT_EQ(sizes, (std::vector<std::size_t>{32768, 32768, 4464}));
}

TEST(WSTunnelFrames, PingsAreAnsweredOnEachSideAndNotPassedOn) {
    TunnelServer ts;
    RawTunnel t;
    ASSERT_NO_FATAL_FAILURE(t.open(ts));

    ASSERT_TRUE(t.client_side->send(9, "from client"));
    auto pong = t.client_side->frame();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->opcode, 10);
    EXPECT_EQ(pong->payload, "from client");

    ASSERT_TRUE(t.target_side->send(9, "from target"));
    pong = t.target_side->frame();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->opcode, 10);
    EXPECT_EQ(pong->payload, "from target");

    // Pongs that arrive unasked are dropped; the next thing each side sees is data.
    ASSERT_TRUE(t.client_side->send(10, "stray"));
    ASSERT_TRUE(t.target_side->send(10, "stray"));
    ASSERT_TRUE(t.client_side->send(1, "data up"));
    ASSERT_TRUE(t.target_side->send(1, "data down"));
    auto f = t.target_side->frame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->opcode, 1);
    EXPECT_EQ(f->payload, "data up");
    f = t.client_side->frame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->opcode, 1);
    EXPECT_EQ(f->payload, "data down");
}

TEST(WSTunnelFrames, TargetCloseIsEchoedWithItsCodeAndNoReason) {
    TunnelServer ts;
    RawTunnel t;
    ASSERT_NO_FATAL_FAILURE(t.open(ts));
    ASSERT_TRUE(t.target_side->send(8, std::string("\x0f\xa1going away", 12)));  // 4001
    auto echo = t.target_side->frame();
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->opcode, 8);
    EXPECT_EQ(echo->payload, std::string("\x0f\xa1", 2));
    t.target_side->socket().close();

    auto f = t.client_side->frame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->opcode, 1);
    EXPECT_EQ(f->payload, kClosed);
    // Then the connection ends, with no close frame.
    EXPECT_FALSE(t.client_side->frame());
    EXPECT_TRUE(ts.wait_sessions(0));
}

TEST(WSTunnelFrames, ClientCloseIsEchoedAndTheTargetIsCut) {
    TunnelServer ts;
    RawTunnel t;
    ASSERT_NO_FATAL_FAILURE(t.open(ts));
    ASSERT_TRUE(t.client_side->send(8, std::string("\x03\xe9why", 5)));  // 1001
    auto echo = t.client_side->frame();
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->opcode, 8);
    EXPECT_EQ(echo->payload, std::string("\x03\xe9", 2));
    t.client_side->socket().close();
    // The target sees its connection end without a close frame.
    EXPECT_FALSE(t.target_side->frame());
    EXPECT_TRUE(ts.wait_sessions(0));
}

TEST(WSTunnelFrames, AClientThatNeverFinishesItsCloseIsCutAfterTheReplyLimit) {
    proxy::WSTunnelOptions opt;
    opt.controlReplyLimit = std::chrono::milliseconds(200);
    TunnelServer ts(opt);
    RawTunnel t;
    ASSERT_NO_FATAL_FAILURE(t.open(ts));
    ASSERT_TRUE(t.client_side->send(8, std::string("\x03\xe8", 2)));
    auto echo = t.client_side->frame();
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->opcode, 8);
    // The client keeps its end open; the tunnel lets go of both sides anyway.
    EXPECT_FALSE(t.target_side->frame());
    EXPECT_FALSE(t.client_side->frame());
    EXPECT_TRUE(ts.wait_sessions(0));
}

TEST(WSTunnelLimits, AnOversizedClientMessageEndsTheTunnel) {
    proxy::WSTunnelOptions opt;
    opt.maxMessageBytes = 64 * 1024;
    TunnelServer ts(opt);
    RawTunnel t;
    ASSERT_NO_FATAL_FAILURE(t.open(ts));
    // Exactly the limit passes.
    std::string atLimit(64 * 1024, 'a');
    ASSERT_TRUE(t.client_side->send(2, atLimit));
    int opcode = 0;
    std::string whole;
    frameSizes(*t.target_side, opcode, whole);
    EXPECT_EQ(whole.size(), atLimit.size());
    // One byte more, even spread over frames, ends it.
    ASSERT_TRUE(t.client_side->send(2, std::string(40000, 'b'), false));
    t.client_side->send(0, std::string(40000, 'b'));
    EXPECT_FALSE(t.target_side->frame());
    EXPECT_TRUE(ts.wait_sessions(0));
}

TEST(WSTunnelLimits, AnOversizedTargetMessageEndsTheTunnelWithTheClosedMessage) {
    proxy::WSTunnelOptions opt;
    opt.maxMessageBytes = 64 * 1024;
    TunnelServer ts(opt);
    RawTunnel t;
    ASSERT_NO_FATAL_FAILURE(t.open(ts));
    ASSERT_TRUE(t.target_side->send(2, std::string(64 * 1024 + 1, 'x')));
    auto f = t.client_side->frame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->opcode, 1);
    EXPECT_EQ(f->payload, kClosed);
    EXPECT_FALSE(t.client_side->frame());
    EXPECT_TRUE(ts.wait_sessions(0));
}

}  // namespace
}  // namespace tavirex::test
