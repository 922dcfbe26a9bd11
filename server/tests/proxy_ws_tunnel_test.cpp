// The WebSocket tunnel over real sockets: connect, attach, relaying, and how each side ends.
#include <gtest/gtest.h>

#include "proxy_ws_support.hpp"

namespace tavirex::test {
namespace {

constexpr std::string_view kOpen = R"({"type":"open"})";
// Compared as a whole, so key order and spacing count. The text is 42 bytes long, a length checked
// again where the target closes.
constexpr std::string_view kClosed = R"({"type":"closed","reason":"target closed"})";

std::string connectBody(const std::string& url, std::string_view extra = {}) {
    return R"({"url":")" + url + "\"" + std::string(extra) + "}";
}

// An attached tunnel to a target: the client has read the open message.
struct Bridged {
    std::string id;
    WsClient client;
};

// Returns void because the ASSERT macros need that, and fills `b` instead. A failed ASSERT leaves
// only this function, so callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop as well.
void attachOrFail(TunnelServer& ts, Target& target, Bridged& b) {
    std::string why;
    b.id = ts.session(target.url(), &why);
    ASSERT_EQ(b.id.size(), 32u) << why;
    ASSERT_FALSE(b.client.attach(ts.port(), b.id));
    Message open = b.client.read();
    ASSERT_FALSE(open.ec) << open.ec.message();
    ASSERT_EQ(open.data, kOpen);
    ASSERT_FALSE(open.binary);
}

TEST(WSTunnelConnect, AnswersASessionIdOfHexDigits) {
    Target target(TargetMode::echo);
    TunnelServer ts;
    Reply r = ts.connect(connectBody(target.url()));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.headers.get("Content-Type"), "application/json; charset=utf-8");
    // The answer without an id is 16 characters, so a 32-digit id makes 48 and leaves no room for
    // other fields or a trailing newline.
    ASSERT_EQ(r.body.size(), std::string(R"({"sessionId":""})").size() + 32) << r.body;
    // The id starts after the 14 characters of {"sessionId":" in the answer.
    std::string id = r.body.substr(14, 32);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    EXPECT_EQ(ts.tunnel().sessionCount(), 1u);
    // A second connect to the same target opens a session of its own instead of handing back the
    // first one.
    EXPECT_NE(ts.session(target.url()), id);
}

TEST(WSTunnelConnect, RefusesBadSpecsAndURLs) {
    TunnelServer ts;
    struct Case {
        std::string body;
        int status;
        std::string answer;
    } cases[] = {
        {"", 400, R"({"detail":"EOF","error":"invalid spec"})"},
        {"{}", 400,
         R"({"detail":"Key: 'wsTunnelSpec.URL' Error:Field validation for 'URL' failed on the 'required' tag","error":"invalid spec"})"},
        {R"({"url":""})", 400,
         R"({"detail":"Key: 'wsTunnelSpec.URL' Error:Field validation for 'URL' failed on the 'required' tag","error":"invalid spec"})"},
        {R"({"url":"ftp://127.0.0.1/"})", 400, R"({"error":"only ws/wss schemes are allowed"})"},
        {R"({"url":"ws:///path"})", 400, R"({"error":"url host is required"})"},
        {R"({"url":"ws://169.254.169.254/"})", 400, R"({"error":"blocked metadata host"})"},
        {R"({"URL":"wss://Metadata.Google.Internal/"})", 400, R"({"error":"blocked metadata host"})"},
    };
    // Answers are compared byte for byte, so the order of `detail` and `error` is part of the
    // contract. The last case also shows that the `URL` key and the blocked host name are matched
    // without regard to case.
    for (const auto& c : cases) {
        Reply r = ts.connect(c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.body, c.answer) << c.body;
    }
    // A body of the wrong shape names the decoder's complaint.
    for (std::string_view body : {R"({"url":5})", R"([1])", R"({"url":)", R"({"headers":{"a":1},"url":"ws://x/"})"}) {
        // The bodies are a number as URL, an array instead of an object, JSON cut short, and a
        // number as header value. The wording of the detail is left open; it only has to be there.
        Reply r = ts.connect(body);
        EXPECT_EQ(r.status, 400) << body;
        EXPECT_NE(r.body.find(R"("error":"invalid spec")"), std::string::npos) << r.body;
        EXPECT_NE(r.body.find(R"("detail":")"), std::string::npos) << r.body;
    }
    EXPECT_EQ(ts.tunnel().sessionCount(), 0u);
}

TEST(WSTunnelConnect, FailedDialsAnswer502AndRegisterNothing) {
    Target ok(TargetMode::status_200);
    Target missing(TargetMode::status_404);
    Target silent(TargetMode::silent);
    proxy::WSTunnelOptions opt;
    // The silent target is given up on only when this limit runs out, so a short one keeps the
    // test quick.
    opt.dialTimeout = std::chrono::milliseconds(400);
    TunnelServer ts(opt);
    std::uint16_t closed_port = free_port();
    // Four ways to fail: an ordinary 200 answer instead of an upgrade, a 404, no answer at all,
    // and a port that nothing listens on. The caller sees the same 502 for each.
    for (std::string url : {ok.url(), missing.url(), silent.url(),
                            "ws://127.0.0.1:" + std::to_string(closed_port) + "/"}) {
        Reply r = ts.connect(connectBody(url));
        EXPECT_EQ(r.status, 502) << url;
        EXPECT_NE(r.body.find(R"("error":"dial failed")"), std::string::npos) << r.body;
        EXPECT_NE(r.body.find(R"("detail":")"), std::string::npos) << r.body;
    }
    EXPECT_EQ(ts.tunnel().sessionCount(), 0u);
    // Answering 502 is not enough: the connection that ran into the limit must also be closed, or
    // each such dial would leave a socket open.
    EXPECT_TRUE(silent.wait_ended(1)) << "the silent target's connection was not closed after the limit";
}

TEST(WSTunnelConnect, RefusesHandshakeFieldsItSetsItself) {
    Target target(TargetMode::echo);
    TunnelServer ts;
    struct Case {
        std::string extra;
        std::string name;
    } cases[] = {
        {R"(,"headers":{"sec-websocket-key":"x"})", "Sec-Websocket-Key"},
        {R"(,"headers":{"SEC-WEBSOCKET-VERSION":"8"})", "Sec-Websocket-Version"},
        {R"(,"headers":{"Sec-WebSocket-Extensions":"permessage-deflate"})", "Sec-Websocket-Extensions"},
        {R"(,"protocols":["chat"],"headers":{"Sec-WebSocket-Protocol":"chat"})", "Sec-Websocket-Protocol"},
    };
    for (const auto& c : cases) {
        Reply r = ts.connect(connectBody(target.url(), c.extra));
        EXPECT_EQ(r.status, 502) << c.extra;
        // The answer names the field in canonical form whatever the caller's spelling, so
        // sec-websocket-key comes back as Sec-Websocket-Key. The protocol field is refused here
        // because a protocols list is given too; on its own it is passed on, as the next test
        // shows.
        EXPECT_EQ(r.body, R"({"detail":"websocket: duplicate header not allowed: )" + c.name + R"(","error":"dial failed"})");
    }
    // The refusal comes before dialing, so the target never sees a connection.
    EXPECT_EQ(target.connections(), 0);
}

TEST(WSTunnelConnect, SendsTheClientsHandshakeFields) {
    Target target(TargetMode::echo);
    TunnelServer ts;
    Reply r = ts.connect(connectBody(
        target.url("ws", "/chat?room=1"),
        R"(,"headers":{"x-trace-id":"abc","Origin":"http://example.test","Cookie":"a=b","Host":"evil.test",)"
        R"("Upgrade":"h2c","Connection":"close","Sec-WebSocket-Protocol":"v2.chat"})"));
    ASSERT_EQ(r.status, 200) << r.body;
    auto req = target.last_request();
    EXPECT_EQ(req.target(), "/chat?room=1");
    EXPECT_EQ(req["X-Trace-Id"], "abc");
    EXPECT_EQ(req["Origin"], "http://example.test");
    EXPECT_EQ(req["Cookie"], "a=b");
    // The caller's Host is dropped in favour of the address really dialed, and the Upgrade field
    // likewise stays the tunnel's own. The other fields above arrive unchanged.
    EXPECT_EQ(req["Host"], "127.0.0.1:" + std::to_string(target.port()));
    EXPECT_TRUE(boost::beast::iequals(req["Upgrade"], "websocket"));
    EXPECT_EQ(req["Sec-WebSocket-Protocol"], "v2.chat");
    // No extension is offered to the target, so it cannot agree to compression.
    EXPECT_EQ(req.count("Sec-WebSocket-Extensions"), 0u);

    // The protocols list is offered as the subprotocol list.
    r = ts.connect(connectBody(target.url(), R"(,"protocols":["mqtt","wamp"])"));
    ASSERT_EQ(r.status, 200) << r.body;
    // The list keeps its order and is joined with a comma and a space into one field.
    EXPECT_EQ(target.last_request()["Sec-WebSocket-Protocol"], "mqtt, wamp");
}

TEST(WSTunnelConnect, HttpSchemesDialTheirWebSocketCounterparts) {
    Target target(TargetMode::echo);
    TunnelServer ts;
    Reply r = ts.connect(connectBody(target.url("http")));
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(target.connections(), 1);
    // https means TLS, which a plain target cannot speak.
    r = ts.connect(connectBody(target.url("https")));
    EXPECT_EQ(r.status, 502) << r.body;
    // The second connection was counted although the dial failed: TCP connected, and the TLS
    // handshake then broke down.
    EXPECT_EQ(target.connections(), 2);
}

TEST(WSTunnelAttach, RelaysTypedMessagesBothWays) {
    Target target(TargetMode::echo);
    TunnelServer ts;
    Bridged b;
    ASSERT_NO_FATAL_FAILURE(attachOrFail(ts, target, b));
    // The client's upgrade answer must not name a subprotocol or an extension, since the client
    // asked for neither.
    EXPECT_TRUE(b.client.response().count("Sec-WebSocket-Protocol") == 0);
    EXPECT_TRUE(b.client.response().count("Sec-WebSocket-Extensions") == 0);

    ASSERT_FALSE(b.client.write("hello there"));
    auto got = target.received();
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->binary);
    EXPECT_EQ(got->data, "hello there");
    Message back = b.client.read();
    ASSERT_FALSE(back.ec);
    EXPECT_FALSE(back.binary);
    EXPECT_EQ(back.data, "hello there");

    // The length is given because the text starts with a zero byte and would otherwise end up
    // empty: four raw bytes plus the five of " text" make 9. Bytes that are not valid UTF-8 must
    // pass in a binary message.
    std::string bytes("\x00\x01\xff\xfe text", 9);
    ASSERT_FALSE(b.client.write(bytes, true));
    got = target.received();
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->binary);
    EXPECT_EQ(got->data, bytes);
    back = b.client.read();
    ASSERT_FALSE(back.ec);
    EXPECT_TRUE(back.binary);
    EXPECT_EQ(back.data, bytes);

    // Large messages pass whole, in both directions.
    std::string big(300000, 'x');
    // The repeating alphabet makes misplaced pieces visible, which a run of equal letters would
    // hide. Blocks of 4096 bytes, for example, start 14 letters apart (4096 % 26), so two swapped
    // neighbours would not compare equal.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    ASSERT_FALSE(b.client.write(big, true));
    got = target.received();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data, big);
    back = b.client.read();
    ASSERT_FALSE(back.ec);
    EXPECT_EQ(back.data, big);
    EXPECT_EQ(ts.tunnel().sessionCount(), 1u);
}

TEST(WSTunnelAttach, MessagesTheTargetSentEarlyFollowTheOpenMessage) {
    Target target(TargetMode::talk_first);
    TunnelServer ts;
    Bridged b;
    ASSERT_NO_FATAL_FAILURE(attachOrFail(ts, target, b));
    // The helper has already read the open message as the first one, so this read shows that the
    // target's greeting was neither lost nor sent ahead of it.
    Message first = b.client.read();
    ASSERT_FALSE(first.ec);
    EXPECT_EQ(first.data, "hello");
}

TEST(WSTunnelAttach, UnknownSessionsAre404) {
    Target target(TargetMode::echo);
    TunnelServer ts;
    std::string id = ts.session(target.url());
    ASSERT_FALSE(id.empty());
    // No id, an empty id, a well-formed id nobody was given, and a live id under the wrong
    // parameter name. The last shows that the query name is case-sensitive, unlike the JSON keys
    // of connect and close.
    for (std::string q : {std::string("/v1/proxy/ws/attach"), std::string("/v1/proxy/ws/attach?sessionId="),
                          std::string("/v1/proxy/ws/attach?sessionId=0123456789abcdef0123456789abcdef"),
                          "/v1/proxy/ws/attach?sessionid=" + id}) {
        Reply r = request(ts.port(), "GET", q);
        EXPECT_EQ(r.status, 404) << q;
        EXPECT_EQ(r.body, R"({"error":"session not found"})");
    }
    WsClient c;
    auto ec = c.attach(ts.port(), "nope");
    // The server answers with an ordinary 404 instead of switching protocols. Beast reports that
    // as a declined upgrade and keeps the response for the next check.
    EXPECT_EQ(ec, websocket::error::upgrade_declined);
    EXPECT_EQ(c.response().result_int(), 404u);
}

TEST(WSTunnelAttach, AFailedUpgradeLeavesTheSessionAttachable) {
    Target target(TargetMode::echo);
    TunnelServer ts;
    std::string id = ts.session(target.url());
    ASSERT_FALSE(id.empty());
    const std::string path = "/v1/proxy/ws/attach?sessionId=" + id;
    // A plain GET with a valid id carries no upgrade fields. It gets 400 rather than 404, and the
    // answer names the version the server speaks.
    Reply plain = request(ts.port(), "GET", path);
    EXPECT_EQ(plain.status, 400);
    EXPECT_EQ(plain.body, "Bad Request");
    EXPECT_EQ(plain.headers.get("Sec-WebSocket-Version"), "13");
    // A wrong version and a malformed key are not handshakes either.
    Reply v8 = request(ts.port(), "GET", path,
                       {}, {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}, {"Sec-WebSocket-Version", "8"},
                            {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}});
    EXPECT_EQ(v8.status, 400);
    // The version is right this time, so the refusal can only come from the key.
    Reply badkey = request(ts.port(), "GET", path,
                           {}, {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}, {"Sec-WebSocket-Version", "13"},
                                {"Sec-WebSocket-Key", "short"}});
    EXPECT_EQ(badkey.status, 400);
    // None of the three refused requests may use up the session; the real attach below still has
    // to find it.
    EXPECT_EQ(ts.tunnel().sessionCount(), 1u);

    WsClient c;
    ASSERT_FALSE(c.attach(ts.port(), id));
    EXPECT_EQ(c.read().data, kOpen);
}

TEST(WSTunnelAttach, ASecondAttachIsClosedAndTheFirstGoesOn) {
    Target target(TargetMode::echo);
    TunnelServer ts;
    Bridged b;
    ASSERT_NO_FATAL_FAILURE(attachOrFail(ts, target, b));
    WsClient second;
    // The upgrade itself succeeds even though the session is taken. The second client learns of it
    // only when its first read fails.
    ASSERT_FALSE(second.attach(ts.port(), b.id));
    Message m = second.read();
    EXPECT_TRUE(m.ec);
    // Beast reports error::closed after a close frame, so any other error here means the
    // connection was cut without one.
    EXPECT_NE(m.ec, websocket::error::closed) << "closed with a close frame instead of dropped";
    EXPECT_TRUE(m.data.empty());

    // The first client's bridge must be untouched by the second attempt, in both directions.
    ASSERT_FALSE(b.client.write("still here"));
    Message back = b.client.read();
    ASSERT_FALSE(back.ec);
    EXPECT_EQ(back.data, "still here");
}

TEST(WSTunnelEnd, TargetCloseSendsTheClosedMessageThenDrops) {
    Target target(TargetMode::close_first);
    TunnelServer ts;
    Bridged b;
    ASSERT_NO_FATAL_FAILURE(attachOrFail(ts, target, b));
    ASSERT_FALSE(b.client.write("bye?"));
    Message closed = b.client.read();
    ASSERT_FALSE(closed.ec) << closed.ec.message();
    EXPECT_EQ(closed.data, kClosed);
    EXPECT_EQ(closed.data.size(), 42u);
    EXPECT_FALSE(closed.binary);
    // The closed message is the last thing the client gets. The connection then ends without a
    // close frame, so a client has to go by that message and not by a close code.
    Message end = b.client.read();
    EXPECT_TRUE(end.ec);
    EXPECT_NE(end.ec, websocket::error::closed) << "the end came as a close frame";
    // The target's close frame was answered with its code and no reason.
    EXPECT_TRUE(target.wait_ended(1));
    EXPECT_EQ(target.last_close_code(), 4001);
    EXPECT_EQ(target.last_close_text(), "");
    // The session also leaves the table by itself, without a call to the close route.
    EXPECT_TRUE(ts.wait_sessions(0));
}

TEST(WSTunnelEnd, ClientCloseIsEchoedAndEndsTheTunnel) {
    Target target(TargetMode::echo);
    TunnelServer ts;
    Bridged b;
    ASSERT_NO_FATAL_FAILURE(attachOrFail(ts, target, b));
    auto ec = b.client.close(websocket::close_reason(static_cast<websocket::close_code>(4002), "client leaves"));
    // Whether the closing handshake ends cleanly or with end of file depends on how the connection
    // goes down after the close frames, so both count as success.
    EXPECT_TRUE(!ec || ec == boost::asio::error::eof) << ec.message();
    // reason() holds what the peer sent back: the code 4002 is echoed, while the text "client
    // leaves" is not.
    EXPECT_EQ(b.client.stream().reason().code, 4002);
    EXPECT_EQ(b.client.stream().reason().reason.size(), 0u);
    // Not passed on: the target's connection is simply cut.
    EXPECT_TRUE(target.wait_ended(1));
    EXPECT_EQ(target.last_close_code(), -1);
    EXPECT_TRUE(ts.wait_sessions(0));
}

TEST(WSTunnelEnd, ClientDropEndsTheTunnel) {
    Target target(TargetMode::echo);
    TunnelServer ts;
    Bridged b;
    ASSERT_NO_FATAL_FAILURE(attachOrFail(ts, target, b));
    // No close frame is sent here, so the tunnel has to notice the lost connection itself and then
    // let go of the target.
    b.client.drop();
    EXPECT_TRUE(target.wait_ended(1));
    EXPECT_TRUE(ts.wait_sessions(0));
}

TEST(WSTunnelEnd, PingsAreAnsweredAndNotPassedOn) {
    Target target(TargetMode::echo);
    TunnelServer ts;
    Bridged b;
    ASSERT_NO_FATAL_FAILURE(attachOrFail(ts, target, b));
    std::string pong;
    // Beast calls this from within a read, so the pong is seen only while the client is reading.
    // The payload is a view that does not outlast the call and is therefore copied.
    b.client.stream().control_callback([&](websocket::frame_type kind, boost::beast::string_view payload) {
        if (kind == websocket::frame_type::pong) pong = std::string(payload);
    });
    bool pinged = false;
    b.client.stream().async_ping("are you there", [&](boost::system::error_code ec) { pinged = !ec; });
    // The pong arrives while the client reads; the echo that follows proves the order.
    ASSERT_FALSE(b.client.write("after ping"));
    Message m = b.client.read();
    ASSERT_FALSE(m.ec);
    EXPECT_EQ(m.data, "after ping");
    EXPECT_TRUE(pinged);
    EXPECT_EQ(pong, "are you there");
    // The tunnel answered the ping itself, so the target must not have counted one.
    EXPECT_EQ(target.pings(), 0);
}

TEST(WSTunnelClose, AlwaysAnswersOk) {
    Target target(TargetMode::echo);
    TunnelServer ts;
    // Nothing at all, no JSON, an unknown id, a missing id and an id of the wrong type. Closing is
    // answered the same way for each, so a caller can repeat it or close a session that has
    // already gone.
    for (std::string_view body : {"", "not json", R"({"sessionId":"ffffffffffffffffffffffffffffffff"})", "{}",
                                  R"({"sessionId":5})"}) {
        Reply r = ts.close(body);
        EXPECT_EQ(r.status, 200) << body;
        EXPECT_EQ(r.body, R"({"ok":true})");
        EXPECT_EQ(r.headers.get("Content-Type"), "application/json; charset=utf-8");
    }
}

// A short dial limit keeps the drain at stop short, so left-over work shows as a failed drain.
proxy::WSTunnelOptions shortDrain() {
    proxy::WSTunnelOptions opt;
    opt.dialTimeout = std::chrono::milliseconds(300);
    return opt;
}

TEST(WSTunnelClose, EndsAWaitingSession) {
    Target target(TargetMode::echo);
    TunnelServer ts(shortDrain());
    std::string id = ts.session(target.url());
    ASSERT_FALSE(id.empty());
    // The key is spelled SessionID here on purpose: the JSON field is matched without regard to
    // case. The session count right below is read without waiting, so the session must be gone
    // when the answer arrives.
    EXPECT_EQ(ts.close(R"({"SessionID":")" + id + R"("})").status, 200);
    EXPECT_EQ(ts.tunnel().sessionCount(), 0u);
    EXPECT_TRUE(target.wait_ended(1));
    Reply r = request(ts.port(), "GET", "/v1/proxy/ws/attach?sessionId=" + id);
    EXPECT_EQ(r.status, 404);
    // Its attach wait ended with it.
    EXPECT_TRUE(ts.tunnel().CloseAll()) << "work was left on the tunnel threads";
}

TEST(WSTunnelClose, EndsABridgedSessionWithTheClosedMessage) {
    Target target(TargetMode::echo);
    TunnelServer ts;
    Bridged b;
    ASSERT_NO_FATAL_FAILURE(attachOrFail(ts, target, b));
    EXPECT_EQ(ts.close(R"({"sessionId":")" + b.id + R"("})").status, 200);
    Message m = b.client.read();
    ASSERT_FALSE(m.ec) << m.ec.message();
    // The client gets the same text as when the target closes, so it cannot tell the two cases
    // apart.
    EXPECT_EQ(m.data, kClosed);
    EXPECT_TRUE(b.client.read().ec);
    EXPECT_TRUE(target.wait_ended(1));
}

TEST(WSTunnelTimeouts, AnUnattachedSessionEndsAfterTheAttachWait) {
    Target target(TargetMode::echo);
    proxy::WSTunnelOptions opt;
    opt.attachWait = std::chrono::milliseconds(200);
    TunnelServer ts(opt);
    std::string id = ts.session(target.url());
    ASSERT_FALSE(id.empty());
    // Waiting for the target's connection to end and for the table to empty comes first, so that
    // the attach below cannot race with the expiry.
    EXPECT_TRUE(target.wait_ended(1));
    EXPECT_TRUE(ts.wait_sessions(0));
    WsClient c;
    EXPECT_EQ(c.attach(ts.port(), id), websocket::error::upgrade_declined);
    EXPECT_EQ(c.response().result_int(), 404u);
}

TEST(WSTunnelTimeouts, AnAttachedSessionOutlivesTheAttachWait) {
    Target target(TargetMode::echo);
    proxy::WSTunnelOptions opt;
    opt.attachWait = std::chrono::milliseconds(100);
    TunnelServer ts(opt);
    Bridged b;
    ASSERT_NO_FATAL_FAILURE(attachOrFail(ts, target, b));
    // Three times the attach wait: had attaching not cancelled it, the session would have ended by
    // now and the write or read below would fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_FALSE(b.client.write("later"));
    EXPECT_EQ(b.client.read().data, "later");
}

TEST(WSTunnelTimeouts, TheSweepEndsOldSessionsWaitingOrBridged) {
    Target target(TargetMode::echo);
    proxy::WSTunnelOptions opt = shortDrain();
    // With a sweep every 50 ms and an age limit of 400 ms, a session should end soon after 400 ms,
    // late enough for several messages to pass first.
    opt.sweepInterval = std::chrono::milliseconds(50);
    opt.maxAge = std::chrono::milliseconds(400);
    TunnelServer ts(opt);
    Bridged b;
    ASSERT_NO_FATAL_FAILURE(attachOrFail(ts, target, b));
    std::string waiting = ts.session(target.url());
    ASSERT_FALSE(waiting.empty());
    // Steady traffic does not keep a session alive.
    bool closed = false;
    std::string last;
    // An upper bound well above the 400 ms age limit, so a sweep that never comes fails the test
    // instead of hanging it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int ticks = 0;
    while (!closed && std::chrono::steady_clock::now() < until) {
        ++ticks;
        // Writing can fail if the session ends between two rounds. The error text is kept so that
        // a failure below says which side of the exchange broke.
        if (auto ec = b.client.write("tick")) {
            last = "write: " + ec.message();
            break;
        }
        Message m = b.client.read();
        if (m.ec) {
            last = "read: " + m.ec.message();
            break;
        }
        // Each read gives either the echoed tick or, once the sweep has struck, the closed
        // message, which ends the loop.
        closed = m.data == kClosed;
    }
    EXPECT_TRUE(closed) << last;
    // More than one round shows that messages really flowed before the end, so the session was
    // ended by age and not for want of traffic.
    EXPECT_GT(ticks, 1);
    EXPECT_TRUE(ts.wait_sessions(0));
    // Both connections must end: that of the attached session and that of the one still waiting.
    EXPECT_TRUE(target.wait_ended(2));
    EXPECT_TRUE(ts.tunnel().CloseAll()) << "work was left on the tunnel threads";
}

TEST(WSTunnelEnd, CloseAllEndsEverySession) {
    Target target(TargetMode::echo);
    TunnelServer ts(shortDrain());
    Bridged b;
    ASSERT_NO_FATAL_FAILURE(attachOrFail(ts, target, b));
    // A second session stays unattached, so that CloseAll has to end a waiting one as well as a
    // bridged one.
    ASSERT_FALSE(ts.session(target.url()).empty());
    EXPECT_TRUE(ts.tunnel().CloseAll()) << "work was left on the tunnel threads";
    EXPECT_EQ(ts.tunnel().sessionCount(), 0u);
    // The very first read after CloseAll fails: unlike the close route, it does not send the
    // client a closed message first.
    EXPECT_TRUE(b.client.read().ec);
    EXPECT_TRUE(target.wait_ended(2));
}

TEST(WSTunnelServer, TheServerMountsTheThreeRoutes) {
    Target target(TargetMode::echo);
    // This uses the whole server rather than the tunnel's own test server, so it checks that the
    // routes are mounted there and share one session table: the id from connect must work for
    // attach and for close.
    TestServer srv;
    Reply r = request(srv.port(), "POST", "/v1/proxy/ws/connect", connectBody(target.url()));
    ASSERT_EQ(r.status, 200) << r.body;
    std::string id = r.body.substr(14, 32);
    WsClient c;
    ASSERT_FALSE(c.attach(srv.port(), id));
    EXPECT_EQ(c.read().data, kOpen);
    Reply closed = request(srv.port(), "POST", "/v1/proxy/ws/close", R"({"sessionId":")" + id + R"("})");
    EXPECT_EQ(closed.status, 200);
    EXPECT_EQ(closed.body, R"({"ok":true})");
    EXPECT_EQ(c.read().data, kClosed);
}

}  // namespace
}  // namespace tavirex::test
