// The WebSocket tunnel: connect dials the target and registers a session, attach joins the
// client's WebSocket connection to it and relays messages both ways, close ends it. Sessions
// live in memory; a sweep ends those older than the maximum age.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <atomic>
#include <thread>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "httpkit/context.hpp"
#include "httpkit/http.hpp"
#include "httpkit/router.hpp"

namespace boost::urls {
class url;
}

namespace tavirex::httpkit::ws {
class Connection;
struct DialOptions;
struct Upgrade;
struct Settings;
}

namespace tavirex::proxy {

// The body of a connect request.
struct wsTunnelSpec {
    std::string URL;
    std::map<std::string, std::string> Headers;
    // Offered to the target as the subprotocol list of the opening handshake.
    std::vector<std::string> Protocols;
};

// Decodes a connect body (first JSON value, member names in any letter case) and checks that
// `url` is given. On failure `detail` holds the binding message: "EOF" for an empty body, the
// decoder's message, or the "required" line for a missing or empty url.
bool bindWSTunnelSpec(std::string_view body, wsTunnelSpec& desc, std::string& detail);

// The handshake fields of a description: hop-by-hop names dropped, names in canonical form. A field the
// opening handshake sets itself is refused with "websocket: duplicate header not allowed: " and
// its name.
bool prepareDialHeaders(const wsTunnelSpec& desc, std::vector<httpkit::Header>& headers,
                        std::vector<std::string>& subprotocols, std::string& error);

// 32 lower-case hexadecimal digits from 16 secure random bytes; the local time to the nanosecond
// should the random source fail.
std::string randomSessionID();

// "blocked metadata address" when `a` is the metadata address in any form, else "".
std::string refuseMetadataAddress(const boost::asio::ip::address& a);

// The tunnel's timings and limits.
struct WSTunnelOptions {
    // How long a session waits for its attach, from the connect answer.
    std::chrono::milliseconds attachWait{30000};
    // How often the sweep runs, and the age above which it ends a session.
    std::chrono::milliseconds sweepInterval{30000};
    std::chrono::milliseconds maxAge{600000};
    // One limit over connecting, TLS and the opening handshake.
    std::chrono::milliseconds dialTimeout{15000};
    // The longest a pong or close reply may take; also bounds the closed message.
    std::chrono::milliseconds controlReplyLimit{1000};
    // A longer message from either side ends the tunnel.
    std::size_t maxMessageBytes = 64u << 20;
    // Outgoing frame sizes.
    std::size_t clientWriteBuffer = 32768;
    std::size_t targetWriteBuffer = 4096;
    // Threads that carry the tunnels' traffic, each with an I/O context of its own; 0 picks a
    // quarter of the cores (at least one, at most eight).
    unsigned ioThreads = 0;
};

// The I/O contexts the tunnels run on, one thread each. A session stays on one of them, so its
// messages never hop between threads.
class TunnelIO {
public:
    explicit TunnelIO(unsigned threads);
    ~TunnelIO();
    TunnelIO(const TunnelIO&) = delete;
    TunnelIO& operator=(const TunnelIO&) = delete;
    // The next context in turn.
    boost::asio::any_io_executor next();
    // Lets the threads finish the work they have, then joins them; work still running after
    // `grace` is abandoned. Not from one of those threads. True when nothing was abandoned.
    bool stop(std::chrono::milliseconds grace);

private:
    std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
    std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards_;
    std::vector<std::thread> threads_;
    std::atomic<unsigned> next_{0};
    std::mutex mu_;
    std::condition_variable done_;
    unsigned running_ = 0;
};

class WSTunnel : public std::enable_shared_from_this<WSTunnel> {
public:
    struct wsTunnelSession;

    // The one registry of the process; sessions and the sweep run on `ex` (an I/O context).
    static std::shared_ptr<WSTunnel> NewWSTunnel(boost::asio::any_io_executor ex, WSTunnelOptions opt = {});
    ~WSTunnel();

    // POST /v1/proxy/ws/connect, GET /v1/proxy/ws/attach, POST /v1/proxy/ws/close.
    boost::asio::awaitable<void> Connect(httpkit::Context& ctx);
    boost::asio::awaitable<void> Attach(httpkit::Context& ctx);
    boost::asio::awaitable<void> Close(httpkit::Context& ctx);

    // Ends every session, stops the sweep and the tunnel threads; for an orderly stop. Waits
    // (bounded) until the sessions' connections are closed. Not from a tunnel thread. True when
    // every session's work ended in time; false when some was abandoned.
    bool CloseAll();

    std::size_t sessionCount() const;
    const WSTunnelOptions& options() const { return opt_; }

    WSTunnel(boost::asio::any_io_executor ex, WSTunnelOptions opt);

private:
    void startSweep();
    void gc();
    // A dialled and registered session's id, or why there is none.
    struct Opened {
        std::string id;
        std::string error;
    };
    boost::asio::awaitable<Opened> open(boost::asio::any_io_executor strand, boost::urls::url url,
                                        httpkit::ws::DialOptions dial);
    void startWaiter(const std::shared_ptr<wsTunnelSession>& s);
    boost::asio::awaitable<void> upgrade(std::shared_ptr<wsTunnelSession> s, httpkit::ws::Upgrade up,
                                         httpkit::ws::Settings settings);
    void handOver(const std::shared_ptr<wsTunnelSession>& s, std::unique_ptr<httpkit::ws::Connection> c);
    boost::asio::awaitable<void> bridge(std::shared_ptr<wsTunnelSession> s);
    boost::asio::awaitable<void> clientToTarget(std::shared_ptr<wsTunnelSession> s);
    void teardown(const std::shared_ptr<wsTunnelSession>& s);
    // On the session's strand: closes the target for a close request, the waiter or the sweep.
    void endTarget(const std::shared_ptr<wsTunnelSession>& s);
    void forget(const wsTunnelSession& s);

    boost::asio::any_io_executor ex_;
    WSTunnelOptions opt_;
    std::unique_ptr<TunnelIO> io_;
    // The TLS settings for wss targets, made at the first wss dial: loading the system's trust
    // store takes tens of milliseconds of file reading, which start-up need not wait for and which
    // runs on the loader thread, never on an I/O thread.
    boost::asio::awaitable<boost::asio::ssl::context*> tlsContext();
    boost::asio::awaitable<void> loadTls();
    std::once_flag tls_once_;
    std::atomic<bool> tls_ready_{false};
    std::unique_ptr<boost::asio::ssl::context> tls_;
    boost::asio::thread_pool tls_loader_{1};
    mutable std::mutex mu;
    std::map<std::string, std::shared_ptr<wsTunnelSession>, std::less<>> sessions;
    bool closed_ = false;  // under mu
    boost::asio::any_io_executor sweep_strand_;
    std::unique_ptr<boost::asio::steady_timer> sweep_timer_;
};

// A handle whose release ends every session of `t` (CloseAll), for the owner of the tunnel: the
// sessions keep the tunnel itself alive while they run.
std::shared_ptr<void> closeOnRelease(std::shared_ptr<WSTunnel> t);

// The three routes on `r`, sharing `t`.
void mountWSTunnel(httpkit::Router& r, std::shared_ptr<WSTunnel> t);

}  // namespace tavirex::proxy
