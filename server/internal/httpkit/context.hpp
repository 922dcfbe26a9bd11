// The request context a handler works on: the request, the response it builds, path parameters,
// per-request values, the client address, streamed writes and taking over the connection.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "httpkit/http.hpp"

namespace tavirex::httpkit {

class Context;
using Handler = std::function<boost::asio::awaitable<void>(Context&)>;

namespace detail {
// What a context needs from the connection it belongs to; the server implements it.
class Conn {
public:
    virtual ~Conn() = default;
    virtual boost::asio::any_io_executor executor() = 0;
    virtual boost::asio::awaitable<bool> write_head(Context& ctx) = 0;
    virtual boost::asio::awaitable<bool> write_chunk(Context& ctx, std::string_view data) = 0;
    virtual boost::asio::awaitable<void> wait_closed() = 0;
    virtual boost::asio::ip::tcp::socket release(std::string& buffered) = 0;
    virtual boost::asio::awaitable<std::size_t> read_body(std::span<char> buf, boost::system::error_code& ec) = 0;
    // True once the peer has closed or reset the connection; false as soon as it has sent more
    // bytes instead (they stay unread for the next request).
    virtual boost::asio::awaitable<bool> peer_closed();
    // Sends file bytes as body bytes, the status and headers first when they have not gone out:
    // 1 when sent, 0 when this connection cannot (nothing of the body was sent), -1 on failure.
    virtual boost::asio::awaitable<int> write_file(Context&, int /*fd*/, std::uint64_t /*off*/, std::uint64_t /*len*/) {
        co_return 0;
    }
};
}  // namespace detail

// The bytes of a connection handed over to a handler: the socket and whatever the client had
// already sent behind the request.
struct TakenConnection {
    boost::asio::ip::tcp::socket socket;
    std::string buffered;
};

class Context {
public:
    using Params = std::vector<std::pair<std::string_view, std::string>>;

    Context(Request& req, std::string client_ip, detail::Conn* conn = nullptr)
        : req_(req), client_ip_(std::move(client_ip)), conn_(conn) {}
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    Request& req() { return req_; }
    const Request& req() const { return req_; }
    Response& res() { return res_; }

    // A path parameter of the matched route (":id" or "*path"), or "".
    std::string_view param(std::string_view name) const;
    Params& params() { return params_; }

    // The IP address of the TCP peer, in canonical text form; forwarding headers are never read.
    const std::string& client_ip() const { return client_ip_; }

    // Per-request values that middleware hands to the handlers after it.
    void set_value(std::string_view key, std::string value);
    // The value, or nullptr when none was set.
    const std::string* value(std::string_view key) const;

    // Buffered answers, written by the connection once the chain has run.
    void json(int status, std::string body);
    void text(int status, std::string body);  // text/plain; charset=utf-8
    void send(int status, std::string_view content_type, std::string body);
    void status(int status) { res_.status = status; }

    // Runs the rest of the chain: the next middleware, then the handler.
    boost::asio::awaitable<void> next();
    // Stops the chain: no later middleware or handler runs.
    void abort() { aborted_ = true; }
    bool aborted() const { return aborted_; }

    // Streaming. The first call sends the status and headers of res() (chunked on HTTP/1.1); each
    // write sends one chunk at once. False when the client is gone; the stream is then over.
    boost::asio::awaitable<bool> flush();
    boost::asio::awaitable<bool> write(std::string_view chunk);
    bool streaming() const { return streaming_; }
    // For a response whose Content-Length is set: sends `len` bytes of the open file `fd` from
    // `off` straight from the kernel, the status and headers first when they have not gone out.
    // `unsupported` when the connection cannot; the caller then writes the bytes with write().
    // `failed` when the client is gone or the file ended early; the stream is then over.
    enum class FileSend { sent, unsupported, failed };
    boost::asio::awaitable<FileSend> send_file(int fd, std::uint64_t off, std::uint64_t len);
    // Completes when the client closes the connection or it fails. Bytes the client sends
    // meanwhile are dropped and the connection closes after this request.
    boost::asio::awaitable<void> wait_client_gone();
    // Like wait_client_gone, but consumes nothing: completes with true when the client has closed
    // the connection, with false as soon as it has sent more bytes (such as a pipelined request),
    // which stay for the next request. Cancellable.
    boost::asio::awaitable<bool> wait_peer_closed();

    // For a route marked `streams_body`: reads the next piece of the body into `buf`; 0 once the
    // body is over. `ec` is set when the body is broken or the client went away.
    boost::asio::awaitable<std::size_t> read_body(std::span<char> buf, boost::system::error_code& ec);

    // Takes the connection out of the server: after the handler returns, the server neither
    // writes to nor closes it. Throws std::logic_error on a context without a connection.
    TakenConnection take_over();
    bool taken_over() const { return taken_over_; }

    // The executor this request runs on (the connection's strand).
    boost::asio::any_io_executor executor() const;

    // Closes the connection after this answer.
    void close_after() { close_after_ = true; }
    // Writes nothing more and closes the connection (the client is known to be gone).
    void drop_connection() { dropped_ = close_after_ = true; }
    bool dropped() const { return dropped_; }
    bool closing() const { return close_after_; }

    // Used by the router.
    void set_chain(std::span<const Handler> chain) {
        chain_ = chain;
        index_ = 0;
    }
    void set_streaming() { streaming_ = true; }
    void set_stream_failed() { stream_failed_ = true; }
    bool stream_failed() const { return stream_failed_; }

private:
    Request& req_;
    Response res_;
    std::string client_ip_;
    detail::Conn* conn_;
    Params params_;
    std::vector<std::pair<std::string, std::string>> values_;
    std::span<const Handler> chain_;
    std::size_t index_ = 0;
    bool aborted_ = false;
    bool streaming_ = false;
    bool stream_failed_ = false;
    bool taken_over_ = false;
    bool close_after_ = false;
    bool dropped_ = false;
};

inline constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";

}  // namespace tavirex::httpkit
