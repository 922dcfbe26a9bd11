// Outbound HTTP for the whole process: a few relay threads ("lanes"), each with one libcurl multi
// handle driven by socket events on its own epoll, started with the first exchange.
// Handlers describe an exchange (RelayRequest), start it as a RelayCall on their connection's
// strand and await its head, its body pieces and its end there; a relay thread never touches a
// connection and the connection never touches curl.
//
// A lane's thread owns every curl call of its handle (add, remove, pause, socket actions).
// Handlers reach it through a locked command queue and an eventfd that is written only when the
// queue was empty. Events go the other way: after each pass, the wake-ups of that pass go to the
// I/O context in a few posts, and each resumes its waiting handler directly on its strand.
// Redirects are followed here, hop by hop, so that each target passes the caller's check and each
// hop gets the right method; the connection pool, DNS cache and TLS sessions of a multi handle are
// shared by the exchanges of its lane.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "httpkit/http.hpp"

namespace tavirex::httpkit {

class Context;

// The proxies named by the environment, read once: HTTP_PROXY, HTTPS_PROXY and NO_PROXY, each in
// upper or lower case (the upper-case name wins when both are set and not empty).
struct ProxySettings {
    std::string http;
    std::string https;
    std::string no_proxy;
    static ProxySettings from_environment();
    // The proxy for a target URL ("" for none). Loopback targets never go through a proxy.
    std::string for_url(std::string_view scheme, std::string_view host) const;
};

struct RelayRequest {
    std::string method = "GET";
    std::string url;
    // Fields sent as given (names and values already checked); see RelayExecutor::check_header.
    std::vector<Header> headers;
    std::optional<std::string> body;
    // The whole exchange, redirects and body included; zero for no limit.
    std::chrono::milliseconds timeout{0};
    // Ask for gzip and decode it; the reported head then drops Content-Encoding and Content-Length.
    bool ask_gzip = false;
    // Collect the whole body and deliver it with the end; above `max_body` bytes the exchange stops.
    // Otherwise the body is handed out in pieces with back-pressure (RelayCall::next_piece).
    bool buffered = true;
    std::size_t max_body = 0;
    int max_redirects = 10;
    // Called on the relay thread before a redirect is followed; a non-empty text refuses it and
    // becomes the failure's text.
    std::function<std::string(std::string_view url)> check_redirect;
    // Called on the relay thread for every address a connection is about to be opened to; true
    // refuses the connection before it is made.
    std::function<bool(const sockaddr* addr, socklen_t len)> refuse_peer;
    // The failure text when refuse_peer refused the connection that made the exchange fail.
    std::string refused_text = "connection refused by policy";
};

struct RelayHead {
    int status = 0;
    // Fields as received, in order, names as sent by the peer (transfer coding fields removed).
    std::vector<Header> headers;
};

// How an exchange ended.
enum class RelayEnd {
    ok,
    failed_before_head,  // no response head: connection, TLS, time-out, redirects, refusals
    failed_reading,      // the head came, the body broke off
    too_large,           // the buffered body passed max_body
    cancelled,
};

class RelayExecutor;
// One relay thread with its multi handle.
struct RelayLane;

// One exchange, driven from the strand it was made on. Destroying it cancels the exchange.
class RelayCall {
public:
    RelayCall(std::shared_ptr<RelayExecutor> exec, boost::asio::any_io_executor strand, RelayRequest req);
    ~RelayCall();
    RelayCall(const RelayCall&) = delete;
    RelayCall& operator=(const RelayCall&) = delete;

    // Sends the request. `watch`, when given, is the client's request: if its client goes away
    // while a wait below is pending, the exchange is cancelled and the wait gives false.
    void start(Context* watch = nullptr);

    // Waits for the response head; false when the exchange ended without one (see end()).
    boost::asio::awaitable<bool> wait_head();
    // Waits until the exchange has ended; false when the client went away.
    boost::asio::awaitable<bool> wait_end();
    // The next piece of body (at most `max` bytes), or nullopt once the body is over or the
    // client went away. Pieces already received are handed out before the end is reported.
    boost::asio::awaitable<std::optional<std::string>> next_piece(std::size_t max);

    const RelayHead& head() const;
    RelayEnd end() const;
    // The failure's text when end() is not ok.
    const std::string& error() const;
    // The buffered body, once ended.
    std::string& body();
    // Whether gzip was asked for and the answer came gzip-encoded (and was decoded).
    bool decoded_gzip() const;
    bool client_gone() const { return client_gone_; }

    // Stops the exchange now.
    void cancel();

    struct State;

private:
    boost::asio::awaitable<bool> wait_for(std::function<bool()> ready);
    std::shared_ptr<RelayExecutor> exec_;
    RelayLane* lane_ = nullptr;
    std::shared_ptr<State> st_;
    Context* watch_ = nullptr;
    bool watching_ = false;
    bool client_gone_ = false;
    bool started_ = false;
};

class RelayExecutor : public std::enable_shared_from_this<RelayExecutor> {
public:
    // The executor; its thread starts with the first exchange.
    static std::shared_ptr<RelayExecutor> create(ProxySettings proxies = ProxySettings::from_environment());
    ~RelayExecutor();
    RelayExecutor(const RelayExecutor&) = delete;
    RelayExecutor& operator=(const RelayExecutor&) = delete;

    // Ends every exchange and joins the thread; later exchanges fail at once.
    void stop();

    // Bytes a streamed exchange may hold for its reader before the transfer pauses.
    static constexpr std::size_t stream_window = 64 * 1024;
    // Exchanges currently on the relay thread.
    std::size_t active() const;

    // Why a header field cannot be sent, or "" when it can: the name must be a token and the
    // value free of CR, LF and NUL.
    static std::string check_header(std::string_view name, std::string_view value);


private:
    friend class RelayCall;
    explicit RelayExecutor(ProxySettings proxies);
    RelayLane& lane();
    // The relay threads; each exchange goes to the next in turn.
    std::vector<std::unique_ptr<RelayLane>> lanes_;
    std::atomic<std::size_t> next_lane_{0};
};

}  // namespace tavirex::httpkit
