// Outbound HTTP for the whole process: libcurl multi handles driven by socket events, one per
// I/O context ("lanes"), each made with the first exchange started from that context.
// Handlers describe an exchange (RelayRequest), start it as a RelayCall on their connection's
// strand and await its head, its body pieces and its end there; a lane never touches a connection
// and the connection never touches curl.
//
// A lane's passes run on its own strand of its context, and only they call curl for its handle
// (add, remove, pause, socket actions). Handlers reach it through a locked command queue; a run of
// commands costs one posted pass. curl's sockets are in the lane's epoll set, which the context
// watches; curl's timer is a timer of the context. After each pass, the wake-ups of that pass are
// dispatched to the waiting handlers' strands, on the same thread.
// Redirects are followed here, hop by hop, so that each target passes the caller's check and each
// hop gets the right method; the connection pool, DNS cache and TLS sessions of a multi handle are
// shared by the exchanges of its lane.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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
    // The proxy for an absolute target URL ("" for none). Loopback targets never go through a
    // proxy. Without proxy settings the URL is not looked at.
    std::string for_url(const std::string& url) const;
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
    // Called by the lane before a redirect is followed; a non-empty text refuses it and becomes the
    // failure's text.
    std::function<std::string(std::string_view url)> check_redirect;
    // Called by the lane for every address a connection is about to be opened to; true refuses the
    // connection before it is made.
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
// One multi handle with its exchanges, on one I/O context.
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
    // The executor; a context's lane (and curl) starts with the first exchange made from it.
    static std::shared_ptr<RelayExecutor> create(ProxySettings proxies = ProxySettings::from_environment());
    ~RelayExecutor();
    RelayExecutor(const RelayExecutor&) = delete;
    RelayExecutor& operator=(const RelayExecutor&) = delete;

    // Ends every exchange and frees curl; later exchanges fail at once. Call it with the I/O
    // contexts stopped, or from a thread that runs none of them (it then waits for each lane's
    // strand). The executor must be stopped (or destroyed) before its contexts are destroyed.
    void stop();

    // Bytes a streamed exchange may hold for its reader before the transfer pauses.
    static constexpr std::size_t stream_window = 64 * 1024;
    // Exchanges currently running.
    std::size_t active() const;

    // Why a header field cannot be sent, or "" when it can: the name must be a token and the
    // value free of CR, LF and NUL.
    static std::string check_header(std::string_view name, std::string_view value);


private:
    friend class RelayCall;
    explicit RelayExecutor(ProxySettings proxies);
    // The lane of the I/O context `ex` belongs to, made on first use.
    RelayLane& lane_for(const boost::asio::any_io_executor& ex);
    const std::uint64_t id_;
    const ProxySettings proxies_;
    mutable std::mutex lanes_mu_;
    std::vector<std::pair<const boost::asio::execution_context*, std::shared_ptr<RelayLane>>> lanes_;
    bool stopped_ = false;
};

}  // namespace tavirex::httpkit
