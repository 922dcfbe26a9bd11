// WebSocket connections on both sides: the server side upgrades a request whose connection the
// handler takes over, the client side dials a ws:// or wss:// URL. Either way the result is one
// message-level Connection over plain TCP or TLS.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/system/error_code.hpp>
#include <boost/url/url_view.hpp>

#include "httpkit/context.hpp"
#include "httpkit/http.hpp"

namespace tavirex::httpkit::ws {

struct Upgrade;

using PlainStream = boost::beast::websocket::stream<boost::beast::tcp_stream>;
using TlsStream = boost::beast::websocket::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>>;

struct Settings {
    // The largest message read whole; a longer one fails the read and closes the connection.
    std::size_t read_message_max = 16u << 20;
    // Outgoing messages are cut into frames of this size.
    std::size_t write_buffer_bytes = 4096;
    // The longest a pong or a close reply may take to go out; after that the connection is closed.
    std::chrono::milliseconds control_reply_limit{1000};
};

// One WebSocket connection. Every call runs on the connection's executor (a strand), with at most
// one read and one write in flight. The reads keep answering pings with pongs and close frames
// with a close frame of the same code.
class Connection {
public:
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // Reads one whole data message into `buf` (cleared first). `binary` tells its type.
    boost::asio::awaitable<boost::system::error_code> read(boost::beast::flat_buffer& buf, bool& binary);
    // Writes one whole data message of the given type.
    boost::asio::awaitable<boost::system::error_code> write(bool binary, boost::asio::const_buffer data);
    // Closes the network connection at once, without a close frame; pending calls then fail.
    // Harmless when repeated.
    void close();
    bool is_closed() const { return closed_; }

    const boost::asio::any_io_executor& executor() const { return ex_; }
    // The subprotocol agreed in the opening handshake (client side), or "".
    const std::string& subprotocol() const { return subprotocol_; }

    // Used by accept() and dial().
    struct Private;
    Connection(Private, boost::asio::any_io_executor ex, std::variant<std::monostate, PlainStream, TlsStream>&& s);
    PlainStream* plain() { return std::get_if<PlainStream>(&stream_); }
    TlsStream* tls() { return std::get_if<TlsStream>(&stream_); }
    void apply(const Settings& s);
    void set_subprotocol(std::string p) { subprotocol_ = std::move(p); }

private:
    friend boost::asio::awaitable<std::unique_ptr<Connection>> accept(Upgrade, const Settings&,
                                                                      boost::system::error_code&);
    void on_control(bool close_frame);
    void check_control(std::uint64_t seq, std::uint64_t blocking_write, std::uint64_t started);
    boost::beast::tcp_stream& lowest();
    boost::asio::any_io_executor ex_;
    std::variant<std::monostate, PlainStream, TlsStream> stream_;
    boost::asio::steady_timer control_timer_;
    std::chrono::milliseconds control_limit_{1000};
    std::size_t message_max_ = 16u << 20;
    // Bumped whenever a read makes progress past a control frame, so the timer knows whether the
    // reply it watches went out.
    std::uint64_t control_seq_ = 0;
    bool close_frame_ = false;
    // Data writes: how many began, which one is in flight (0: none), the last one finished.
    std::uint64_t writes_started_ = 0;
    std::uint64_t write_in_flight_ = 0;
    std::uint64_t last_write_done_ = 0;
    std::string subprotocol_;
    bool closed_ = false;
};

// Whether `req` is a valid opening handshake: GET on HTTP/1.1, "Connection: upgrade",
// "Upgrade: websocket", "Sec-WebSocket-Version: 13" and a key of 16 bytes in Base64.
bool is_upgrade_request(const Request& req);

// A request's connection taken out of the server for an upgrade: the socket, already moved onto
// the executor the WebSocket connection will run on, and the request head followed by any bytes
// the client sent behind it.
struct Upgrade {
    std::optional<boost::asio::ip::tcp::socket> socket;
    std::string head;
};

// Takes over the connection of `ctx`; call it on the request's executor. An empty socket when
// the connection could not be moved (it is closed then). Throws std::logic_error when the context
// has no connection to take over.
Upgrade take_upgrade(Context& ctx, boost::asio::any_io_executor ex);

// Completes the server side of the opening handshake (no subprotocol, no extension, any origin).
// Runs on the upgrade's executor. Null with `ec` set on failure; the connection is then closed.
boost::asio::awaitable<std::unique_ptr<Connection>> accept(Upgrade up, const Settings& settings,
                                                           boost::system::error_code& ec);

struct DialOptions {
    // Extra header fields of the opening handshake, names in canonical form.
    std::vector<Header> headers;
    // Offered as "Sec-WebSocket-Protocol" when not empty.
    std::vector<std::string> subprotocols;
    // One limit over resolving, connecting, the TLS handshake and the opening handshake.
    std::chrono::milliseconds timeout{15000};
    // Certificates of wss targets are verified with this context; required for wss.
    boost::asio::ssl::context* tls = nullptr;
    // A resolved address for which this returns a text is not connected to; the text becomes the
    // error when no address is left.
    std::function<std::string(const boost::asio::ip::address&)> refuse_address;
    Settings settings;
};

// Dials a ws:// or wss:// URL directly (no proxy). Runs on `ex`. Null with `error` set on failure.
boost::asio::awaitable<std::unique_ptr<Connection>> dial(boost::asio::any_io_executor ex, boost::urls::url_view url,
                                                         DialOptions opt, std::string& error);

// A TLS client context that verifies peers against the system's trust store.
std::unique_ptr<boost::asio::ssl::context> make_client_tls_context();

}  // namespace tavirex::httpkit::ws
