// Peers for the tunnel tests: WebSocket targets of several kinds on loopback, a small WebSocket
// client with bounded waits, and the tunnel mounted on a test server.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "httpkit/router.hpp"
#include "proxy/ws_tunnel.hpp"
#include "support/test_server.hpp"

namespace tavirex::test {
namespace wsasio = boost::asio;
namespace wsbeast = boost::beast;
namespace websocket = boost::beast::websocket;
using wstcp = boost::asio::ip::tcp;

// The result of one read, on either peer. When ec is set the entry marks a failed read or the end
// of the connection rather than a message, so check it before relying on data.
struct Message {
    boost::system::error_code ec;
    bool binary = false;
    std::string data;
};

// What a target does with a connection.
enum class TargetMode {
    echo,         // sends every message back with its type
    talk_first,   // sends "hello" right after the handshake, then echoes
    close_first,  // answers the first message with a close frame of code 4001
    status_200,   // answers the handshake with 200
    status_404,   // answers the handshake with 404
    silent,       // accepts TCP and never answers
    redirect,     // answers the handshake with 302 to the greeting as Location
    sink,         // reads and records, sends nothing
};

// A WebSocket target on 127.0.0.1 (or `bind_addr`) and a free port, running its own thread.
class Target {
public:
    // Port 0 lets the system pick a free one. The acceptor is already listening when the
    // constructor body starts, so port() is valid and early connections queue until the thread
    // runs.
    explicit Target(TargetMode mode, std::string bind_addr = "127.0.0.1", std::string greeting = "hello")
        : mode_(mode), greeting_(std::move(greeting)), acceptor_(ioc_, wstcp::endpoint(wsasio::ip::make_address(bind_addr), 0)) {
        // Spawned before the thread starts, because run() returns at once when the context has no
        // work.
        wsasio::co_spawn(ioc_, accept_loop(), wsasio::detached);
        thread_ = std::thread([this] { ioc_.run(); });
    }
    ~Target() {
        wsasio::post(ioc_, [this] {
            boost::system::error_code ec;
            acceptor_.close(ec);
            for (auto& s : open_) {
                if (auto p = s.lock()) p->close(ec);
            }
        });
        // Makes run() return even with reads still pending, so the join does not depend on the
        // peers. The join has to finish before the members used by the coroutines are destroyed.
        ioc_.stop();
        thread_.join();
    }

    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    std::string url(std::string_view scheme = "ws", std::string_view path = "/") const {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(port()) + std::string(path);
    }

    // Waits for the next message a connection received; nullopt after `timeout`.
    std::optional<Message> received(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::unique_lock lk(mu_);
        // Messages from all connections share one queue and each is handed out once. A failed read
        // is queued as well, so a caller may get an entry with ec set when a connection ends.
        if (!cv_.wait_for(lk, timeout, [&] { return !inbox_.empty(); })) return std::nullopt;
        Message m = std::move(inbox_.front());
        inbox_.pop_front();
        return m;
    }
    // The handshake request of the latest connection.
    websocket::request_type last_request() {
        std::lock_guard lk(mu_);
        return last_request_;
    }
    // Waits until `n` connections have ended (closed or failed).
    bool wait_ended(int n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::unique_lock lk(mu_);
        // The count runs from the target's construction and is not reset, so a test that waits for
        // a second connection to end passes 2.
        return cv_.wait_for(lk, timeout, [&] { return ended_ >= n; });
    }
    // Counts accepted TCP connections, including those that never complete a handshake.
    int connections() {
        std::lock_guard lk(mu_);
        return accepted_;
    }
    // The last close code a connection received from the tunnel (-1: none).
    int last_close_code() {
        std::lock_guard lk(mu_);
        return close_code_;
    }
    std::string last_close_text() {
        std::lock_guard lk(mu_);
        return close_text_;
    }
    int pings() {
        std::lock_guard lk(mu_);
        return pings_;
    }

private:
    // Each connection gets its own coroutine, so a slow one does not hold up the next accept.
    // as_tuple turns errors into values, and the first accept error, such as a closed acceptor,
    // ends the loop.
    wsasio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, sock] = co_await acceptor_.async_accept(wsasio::as_tuple(wsasio::use_awaitable));
            if (ec) co_return;
            {
                std::lock_guard lk(mu_);
                ++accepted_;
            }
            wsasio::co_spawn(ioc_, serve(std::move(sock)), wsasio::detached);
        }
    }

    // Serves one connection according to the mode. The coroutines all run on the target's single
    // thread, so the lock is there for the test thread that reads the results.
    wsasio::awaitable<void> serve(wstcp::socket sock) {
        constexpr auto tok = wsasio::as_tuple(wsasio::use_awaitable);
        // This coroutine owns the socket and open_ keeps only a weak reference, so returning from
        // here closes the connection and leaves an expired entry that the destructor passes over.
        auto holder = std::make_shared<wstcp::socket>(std::move(sock));
        open_.push_back(holder);
        wsbeast::flat_buffer buf;
        websocket::request_type req;
        if (mode_ == TargetMode::silent) {
            char c;
            co_await holder->async_read_some(wsasio::buffer(&c, 1), tok);
            std::lock_guard lk(mu_);
            ++ended_;
            cv_.notify_all();
            co_return;
        }
        // The request is read by hand so that it can be recorded and answered with plain HTTP in
        // some modes. The WebSocket modes hand the parsed request to async_accept below.
        auto [rec, rn] = co_await wsbeast::http::async_read(*holder, buf, req, tok);
        if (rec) co_return;
        {
            std::lock_guard lk(mu_);
            last_request_ = req;
        }
        if (mode_ == TargetMode::status_200 || mode_ == TargetMode::status_404 || mode_ == TargetMode::redirect) {
            // None of these statuses is 101, so a WebSocket client fails its handshake on each of
            // them. The 11 means HTTP/1.1.
            wsbeast::http::response<wsbeast::http::string_body> res{
                mode_ == TargetMode::status_200   ? wsbeast::http::status::ok
                : mode_ == TargetMode::redirect ? wsbeast::http::status::found
                                                : wsbeast::http::status::not_found,
                11};
            if (mode_ == TargetMode::redirect) res.set(wsbeast::http::field::location, greeting_);
            res.body() = "no websocket here";
            // Sets Content-Length from the body, so it must come after the body is assigned.
            res.prepare_payload();
            co_await wsbeast::http::async_write(*holder, res, tok);
            co_return;
        }
        // The stream only refers to the socket, which stays with holder. It is declared later and
        // so destroyed first.
        websocket::stream<wstcp::socket&> ws(*holder);
        // Must be set before async_accept, which builds the response. It accepts the first
        // subprotocol offered: "a, b" is answered with "a", and a single name is taken whole
        // because find returns npos.
        ws.set_option(websocket::stream_base::decorator([req](websocket::response_type& res) {
            if (req.count(wsbeast::http::field::sec_websocket_protocol)) {
                std::string_view offered = req[wsbeast::http::field::sec_websocket_protocol];
                res.set(wsbeast::http::field::sec_websocket_protocol, std::string(offered.substr(0, offered.find(','))));
            }
        }));
        // 256 << 20 is 268435456 bytes. Beast's default limit is 16 MiB, which would make this
        // side refuse larger messages before the tunnel's own limit could be tested.
        ws.read_message_max(256u << 20);
        // Beast calls this while a read is in progress and answers pings and closes by itself, so
        // the callback only records what came in.
        ws.control_callback([this, &ws](websocket::frame_type kind, wsbeast::string_view) {
            std::lock_guard lk(mu_);
            if (kind == websocket::frame_type::ping) ++pings_;
            if (kind == websocket::frame_type::close) {
                close_code_ = ws.reason().code;
                close_text_ = std::string(ws.reason().reason.data(), ws.reason().reason.size());
            }
        });
        auto [aec] = co_await ws.async_accept(req, tok);
        if (aec) co_return;
        if (mode_ == TargetMode::talk_first) {
            ws.text(true);
            co_await ws.async_write(wsasio::buffer(greeting_), tok);
        }
        for (;;) {
            // async_read appends to the buffer. Without the clear, the second message would begin
            // with the bytes of the first.
            buf.clear();
            auto [ec, n] = co_await ws.async_read(buf, tok);
            Message m{ec, ws.got_binary(), wsbeast::buffers_to_string(buf.data())};
            {
                std::lock_guard lk(mu_);
                if (ec) ++ended_;
                inbox_.push_back(m);
            }
            // notify_all, because received() and wait_ended() wait on the same condition variable
            // for different things.
            cv_.notify_all();
            if (ec) co_return;
            if (mode_ == TargetMode::close_first) {
                // 4001 lies in the range 4000 to 4999 left to applications, so Beast has no name
                // for it and the number is cast. The call finishes once the peer's close frame has
                // arrived or the exchange has failed, and ws.reason() is read after that.
                co_await ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(4001), "bye"), tok);
                {
                    std::lock_guard lk(mu_);
                    close_code_ = ws.reason().code;
                    close_text_ = std::string(ws.reason().reason.data(), ws.reason().reason.size());
                }
                // Wait for the peer to go away.
                buf.clear();
                co_await ws.async_read(buf, tok);
                std::lock_guard lk(mu_);
                ++ended_;
                cv_.notify_all();
                co_return;
            }
            if (mode_ == TargetMode::sink) continue;
            // Sets the type of the next write, so text goes back as text and binary as binary. The
            // inbox received a copy, which leaves m.data alive here until the write ends.
            ws.binary(m.binary);
            auto [wec, wn] = co_await ws.async_write(wsasio::buffer(m.data), tok);
            if (wec) co_return;
        }
    }

    TargetMode mode_;
    std::string greeting_;
    // Declared before the acceptor, which is built on it and must be destroyed first.
    wsasio::io_context ioc_;
    wstcp::acceptor acceptor_;
    std::thread thread_;
    // Touched only on the target's thread, by serve() and by the handler the destructor posts, and
    // therefore not guarded by mu_.
    std::vector<std::weak_ptr<wstcp::socket>> open_;
    // Guards the inbox, the last request, the counters and the close code and text, which the
    // target's thread writes and the test thread reads.
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Message> inbox_;
    websocket::request_type last_request_;
    int accepted_ = 0;
    int ended_ = 0;
    int close_code_ = -1;
    std::string close_text_;
    int pings_ = 0;
};

// A WebSocket client whose every wait is bounded.
class WsClient {
public:
    // The client has no thread of its own. Each operation is started and then driven to its end by
    // run() on the calling thread.
    WsClient() : ws_(ioc_) {}

    // The opening handshake to the tunnel's attach route; the response is kept.
    boost::system::error_code attach(std::uint16_t port, std::string_view session_id) {
        return connect(port, "/v1/proxy/ws/attach?sessionId=" + std::string(session_id));
    }
    boost::system::error_code connect(std::uint16_t port, const std::string& target) {
        boost::system::error_code result = wsasio::error::timed_out;
        auto& tcp = wsbeast::get_lowest_layer(ws_);
        // One deadline covers both the TCP connect and the handshake, five seconds together.
        tcp.expires_after(std::chrono::seconds(5));
        tcp.async_connect(wstcp::endpoint(wsasio::ip::make_address("127.0.0.1"), port),
                          [&](boost::system::error_code ec) {
                              if (ec) {
                                  result = ec;
                                  return;
                              }
                              // Started from inside the connect handler so that run() still has
                              // work and does not return between the two steps. The captured
                              // references stay valid because run() returns only after the last
                              // handler.
                              ws_.async_handshake(response_, "127.0.0.1:" + std::to_string(port), target,
                                                  [&](boost::system::error_code hec) { result = hec; });
                          });
        run();
        // The deadline would otherwise stay in force and cut off a later operation on the stream.
        tcp.expires_never();
        ws_.read_message_max(256u << 20);
        return result;
    }
    const websocket::response_type& response() const { return response_; }

    Message read(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        Message m;
        m.ec = wsasio::error::timed_out;
        buf_.clear();
        // When the time runs out, tcp_stream closes the socket. A read that timed out therefore
        // ends this client, and reading again will not pick up a late message.
        wsbeast::get_lowest_layer(ws_).expires_after(timeout);
        ws_.async_read(buf_, [&](boost::system::error_code ec, std::size_t) {
            m.ec = ec;
            m.binary = ws_.got_binary();
            m.data = wsbeast::buffers_to_string(buf_.data());
        });
        run();
        wsbeast::get_lowest_layer(ws_).expires_never();
        return m;
    }
    // The data need only live until the call returns, since run() completes the write. Success
    // means the bytes went to the local socket, not that the tunnel has passed them on.
    boost::system::error_code write(std::string_view data, bool binary = false) {
        boost::system::error_code result = wsasio::error::timed_out;
        ws_.binary(binary);
        wsbeast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(10));
        ws_.async_write(wsasio::buffer(data), [&](boost::system::error_code ec, std::size_t) { result = ec; });
        run();
        wsbeast::get_lowest_layer(ws_).expires_never();
        return result;
    }
    // Sends a close frame and waits for the answer; the code the peer echoed is in reason().
    boost::system::error_code close(websocket::close_reason cr) {
        boost::system::error_code result = wsasio::error::timed_out;
        wsbeast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(5));
        ws_.async_close(cr, [&](boost::system::error_code ec) { result = ec; });
        run();
        return result;
    }
    // connect(), read() and write() leave no deadline set, so a test that uses the stream directly
    // must set its own to keep the wait bounded.
    websocket::stream<wsbeast::tcp_stream>& stream() { return ws_; }
    // Closes the TCP connection without a close frame, as a client that vanishes would.
    void drop() { wsbeast::get_lowest_layer(ws_).close(); }

private:
    void run() {
        // A context that has run out of work stays stopped. Without the restart, the next run()
        // would return at once and the operation would still show its initial timed_out result.
        ioc_.restart();
        ioc_.run();
    }
    wsasio::io_context ioc_;
    websocket::stream<wsbeast::tcp_stream> ws_;
    websocket::response_type response_;
    wsbeast::flat_buffer buf_;
};

// The tunnel with the given timings on its own I/O threads, mounted on a bare test server.
class TunnelServer {
public:
    // The work guard keeps run() from returning while no session exists yet.
    explicit TunnelServer(proxy::WSTunnelOptions opt = {}) : guard_(wsasio::make_work_guard(ioc_)) {
        tunnel_ = proxy::WSTunnel::NewWSTunnel(ioc_.get_executor(), opt);
        // Two threads share the context, so handlers that are not serialised by the tunnel can run
        // at the same time.
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
        // The routes hold their own shared pointer to the tunnel, which is let go when the server
        // is destroyed.
        server_ = std::make_unique<TestServer>([t = tunnel_](httpkit::Router& r) { proxy::mountWSTunnel(r, t); });
    }
    ~TunnelServer() {
        // The order matters. Sessions are closed while the I/O threads still run, then the server
        // and its routes go, then the context stops. The tunnel is released only after the join,
        // when no handler can be running.
        tunnel_->CloseAll();
        server_.reset();
        guard_.reset();
        ioc_.stop();
        for (auto& t : threads_) t.join();
        tunnel_.reset();
    }
    std::uint16_t port() const { return server_->port(); }
    proxy::WSTunnel& tunnel() { return *tunnel_; }

    Reply connect(std::string_view body) { return request(port(), "POST", "/v1/proxy/ws/connect", body); }
    Reply close(std::string_view body) { return request(port(), "POST", "/v1/proxy/ws/close", body); }
    // Connects to `url` and returns the session id, or "" with the reply's body in `why`.
    std::string session(const std::string& url, std::string* why = nullptr) {
        // The URL is put into the JSON unescaped, so it must not contain quotes or backslashes.
        Reply r = connect(R"({"url":")" + url + R"("})");
        constexpr std::string_view prefix = R"({"sessionId":")";
        if (r.status != 200 || r.body.rfind(prefix, 0) != 0) {
            if (why) *why = std::to_string(r.status) + " " + r.body;
            return {};
        }
        // The prefix is 14 characters long, so this takes characters 14 to 45 of the body, the 32
        // of the id.
        return r.body.substr(prefix.size(), 32);
    }
    // Waits until the registry holds `n` sessions.
    bool wait_sessions(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        // Sessions end on the I/O threads, some time after a peer sees its connection close, so
        // the count is polled. The check after the loop catches a change during the last sleep and
        // makes a zero timeout test once.
        auto until = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < until) {
            if (tunnel_->sessionCount() == n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return tunnel_->sessionCount() == n;
    }

private:
    wsasio::io_context ioc_;
    wsasio::executor_work_guard<wsasio::io_context::executor_type> guard_;
    std::shared_ptr<proxy::WSTunnel> tunnel_;
    std::vector<std::thread> threads_;
    std::unique_ptr<TestServer> server_;
};

}  // namespace tavirex::test
