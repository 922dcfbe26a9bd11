// The HTTP/1.1 server: a listener and one coroutine per connection running the keep-alive loop
// (read a request within its limits, route it, write the answer, in order for pipelined requests).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "httpkit/io_pool.hpp"
#include "httpkit/router.hpp"

namespace tavirex::httpkit {

struct ServerOptions {
    // Request line and header fields together; above it the answer is 431.
    std::size_t max_header_bytes = 64 * 1024;
    // The server-wide body cap; above it the router answers 413 (or the route itself).
    std::size_t max_body_bytes = 64 * 1024 * 1024;
    // Time allowed for a request's header once its first byte has arrived. Idle keep-alive
    // connections, bodies, streams and taken-over connections have no time limit.
    std::chrono::milliseconds header_timeout{30000};
};

class Server {
public:
    // Connections run on strands of `ioc`, which any number of threads may run.
    Server(boost::asio::io_context& ioc, Router& router, ServerOptions opt = {});
    // Connections are spread over the pool's contexts in turn, each staying on the one it got.
    Server(IoPool& pool, Router& router, ServerOptions opt = {});
    ~Server();

    // Binds "host:port", "[v6]:port" or ":port" (every interface). The host may be a name.
    void listen(std::string_view addr, boost::system::error_code& ec);
    // Starts accepting (on the first I/O context).
    void start();
    // Stops accepting new connections; open ones go on.
    void stop_accepting();
    // The orderly stop: stops accepting, closes every idle connection, and lets each request in
    // flight finish, its answer then closing its connection. Blocks until no connection is left
    // or `grace` has run out; true when every connection finished in time. Taken-over connections
    // belong to their handlers and are not waited for. Must not be called on an I/O thread.
    bool shutdown(std::chrono::milliseconds grace);
    std::uint16_t port() const;
    // Connections currently open (taken-over ones are no longer counted).
    std::size_t open_connections() const;

    // The connections of one server, shared with their coroutines.
    struct Registry;

private:
    Server(std::vector<boost::asio::io_context*> contexts, Router& router, ServerOptions opt);
    // Where accepted connections go; the first also runs the acceptor.
    std::vector<boost::asio::io_context*> contexts_;
    Router& router_;
    ServerOptions opt_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::shared_ptr<Registry> registry_;
};

// The canonical text of a peer address; an IPv4 address mapped into IPv6 is written as IPv4.
std::string peer_ip_text(const boost::asio::ip::tcp::endpoint& ep);

}  // namespace tavirex::httpkit
