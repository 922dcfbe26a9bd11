/*
 * Runs WebSocket connections for both roles, server and client, on top of Beast's stream, and
 * reports failures as error codes or texts. On the server, is_upgrade_request checks the headers,
 * take_upgrade moves the socket to another executor and rebuilds the request head, and accept
 * answers the handshake. On the client, dial resolves and filters addresses, then connects and
 * shakes hands under one deadline. Both build the Connection first and call apply on it before the
 * handshake. Afterwards read and write share counters with a timer, which closes the connection
 * when the reply to a ping or close frame does not get out in time.
 */
#include "httpkit/websocket.hpp"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <stdexcept>

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace tavirex::httpkit::ws {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Makes an awaited operation return its error code as a value in a tuple. With plain use_awaitable
// a failure would be thrown as an exception, and the structured bindings below would not fit.
constexpr auto ec_token = asio::as_tuple(asio::use_awaitable);

// Walks a comma-separated header value. For "keep-alive, Upgrade" the first item is cut at index
// 10, then 11 characters are dropped and " Upgrade" is trimmed and compared. An empty list or a
// trailing comma ends the walk with false.
bool has_token(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        auto comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (iequals(item, token)) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

// A header may be repeated, so each of its lines is searched as a list of its own.
bool any_has_token(const Headers& h, std::string_view name, std::string_view token) {
    for (auto v : h.values(name))
        if (has_token(v, token)) return true;
    return false;
}

// A Sec-WebSocket-Key must be 16 bytes in Base64: 22 characters of the alphabet and "==".
bool valid_key(std::string_view key) {
    while (!key.empty() && (key.front() == ' ' || key.front() == '\t')) key.remove_prefix(1);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
    // The length is tested first because substr throws when its start lies past the end of the
    // view.
    if (key.size() != 24 || key.substr(22) != "==") return false;
    for (std::size_t i = 0; i < 22; ++i) {
        char c = key[i];
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
        if (!ok) return false;
    }
    // The last character carries 2 bits of data; the other 4 must be zero.
    static constexpr std::string_view tail = "AQgw";
    // 22 characters carry 132 bits and 16 bytes need 128, so 4 bits are left over. The characters
    // whose low 4 bits are zero have the values 0, 16, 32 and 48, which are A, Q, g and w. A key
    // ending in "B==" is therefore refused.
    return tail.find(key[21]) != std::string_view::npos;
}

// Works for both stream types and must run before the opening handshake, since permessage-deflate
// is negotiated there.
template <class Stream>
void apply_settings(Stream& s, const Settings& st) {
    // Unlimited for the stream: Connection::read enforces the limit itself.
    s.read_message_max(0);
    // Beast throws std::invalid_argument for a size below 8.
    s.write_buffer_bytes(st.write_buffer_bytes);
    // With 4096 bytes per frame, a message of 10000 bytes goes out as frames of 4096, 4096 and
    // 1808 bytes. Control replies can slip in between those frames.
    s.auto_fragment(true);
    websocket::permessage_deflate pmd;
    pmd.client_enable = false;
    pmd.server_enable = false;
    s.set_option(pmd);
}

// Asks the kernel, without waiting (timeout 0), whether the send buffer has room. A full buffer, a
// closed socket and a failed poll all give false.
bool socket_writable(tcp::socket& s) {
    if (!s.is_open()) return false;
    pollfd p{};
    p.fd = s.native_handle();
    p.events = POLLOUT;
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT);
}

}  // namespace

// The header only declares this type. Since it is completed here, code elsewhere cannot create one
// and so cannot call the public constructor, which has to be public for std::make_unique.
struct Connection::Private {};

Connection::Connection(Private, asio::any_io_executor ex, std::variant<std::monostate, PlainStream, TlsStream>&& s)
    : ex_(ex), stream_(std::move(s)), control_timer_(ex) {}

Connection::~Connection() { close(); }

// Requires a stream to be present: with std::monostate in the variant, std::get throws. close()
// tests for that before it calls this.
beast::tcp_stream& Connection::lowest() {
    if (auto* p = std::get_if<PlainStream>(&stream_)) return beast::get_lowest_layer(*p);
    return beast::get_lowest_layer(std::get<TlsStream>(stream_));
}

void Connection::apply(const Settings& st) {
    control_limit_ = st.control_reply_limit;
    message_max_ = st.read_message_max;
    std::visit([&](auto& s) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(s)>, std::monostate>) {
            apply_settings(s, st);
            // The callback keeps `this`, so the Connection must stay at one address. It cannot be
            // copied or moved, and accept() and dial() hold it in a unique_ptr. Beast calls back
            // from within a read; a pong needs no reply and is skipped.
            s.control_callback([this](websocket::frame_type kind, beast::string_view) {
                if (kind != websocket::frame_type::pong) on_control(kind == websocket::frame_type::close);
            });
        }
    }, stream_);
}

// A ping or a close frame arrived and the read now writes its reply. The reply shares the write
// side with the data writes; when it has not gone out within the limit the peer is not reading
// and the connection is closed, so that the reader is never stuck behind it.
void Connection::on_control(bool close_frame) {
    // The handler gets a snapshot: the number of this control frame, the write in flight (0 for
    // none) and how many writes had begun. check_control compares these with the state when the
    // limit has passed.
    std::uint64_t seq = ++control_seq_;
    close_frame_ = close_frame;
    std::uint64_t blocking_write = write_in_flight_;
    std::uint64_t started = writes_started_;
    // Setting a new expiry cancels the earlier wait, so one timer serves the newest control frame.
    // A handler that was already queued is turned away by its outdated `seq`.
    control_timer_.expires_after(control_limit_);
    control_timer_.async_wait([this, seq, blocking_write, started](boost::system::error_code ec) {
        if (ec || seq != control_seq_ || closed_) return;
        check_control(seq, blocking_write, started);
    });
}

// Suppose write 5 is in flight when a ping arrives, so both snapshots are 5. If 5 is still in
// flight at the limit, the connection is closed. If write 6 has finished, 6 > 5 and the pong is
// out. If 6 is in flight, the timer is set again with the same snapshots.
void Connection::check_control(std::uint64_t seq, std::uint64_t blocking_write, std::uint64_t started) {
    // After a close frame the read ends once the reply is out and the peer has closed; a peer that
    // has not done so within the limit is cut off.
    if (close_frame_) {
        close();
        return;
    }
    // A data write that began after the ping and finished shows that the pong went out first.
    if (last_write_done_ > started) return;
    // Without a write in flight, the socket itself is asked: a send buffer with no room means that
    // the peer is not taking data.
    bool stuck = false;
    if (blocking_write != 0 && write_in_flight_ == blocking_write) stuck = true;
    else if (write_in_flight_ == 0) stuck = !socket_writable(lowest().socket());
    if (stuck) {
        close();
        return;
    }
    // Nothing is being written and the socket has room, so the watch ends without another timer.
    if (write_in_flight_ == 0) return;
    // A newer write is on its way; it completes only once the reply is out. Look again later.
    control_timer_.expires_after(control_limit_);
    control_timer_.async_wait([this, seq, blocking_write, started](boost::system::error_code ec) {
        if (ec || seq != control_seq_ || closed_) return;
        check_control(seq, blocking_write, started);
    });
}

namespace {

// Collects the pieces of one message until its last frame is complete. On an error `buf` may hold
// part of a message and `binary` is left as it was.
template <class S>
asio::awaitable<boost::system::error_code> read_message(S& s, beast::flat_buffer& buf, std::size_t max, bool& binary) {
    // The limit is kept here rather than by the stream, which would first try a closing
    // handshake with a peer that may never finish it.
    constexpr std::size_t piece = 64 * 1024;
    for (;;) {
        // Each call adds at most 64 KiB, and the size is tested after each one, so `buf` grows to
        // no more than `max` plus 64 KiB. A message of exactly `max` bytes passes.
        auto [ec, n] = co_await s.async_read_some(buf, piece, ec_token);
        if (ec) co_return ec;
        if (buf.size() > max) co_return websocket::error::message_too_big;
        if (s.is_message_done()) break;
    }
    binary = s.got_binary();
    co_return boost::system::error_code{};
}

}  // namespace

// Only an oversized message makes this method close the connection, because the rest of that
// message is still unread. Other errors are handed back and closing is left to the caller. Raising
// control_seq_ at the end disarms a pending reply check without touching the timer.
asio::awaitable<boost::system::error_code> Connection::read(beast::flat_buffer& buf, bool& binary) {
    buf.clear();
    boost::system::error_code ec;
    if (auto* p = plain()) ec = co_await read_message(*p, buf, message_max_, binary);
    else if (auto* t = tls()) ec = co_await read_message(*t, buf, message_max_, binary);
    else ec = asio::error::not_connected;
    // The read has moved past any control frame it answered.
    ++control_seq_;
    if (ec == websocket::error::message_too_big) close();
    co_return ec;
}

// Needs at most one write at a time, because write_in_flight_ holds a single id. `data` is a view,
// so the caller must keep the bytes alive until the write has completed.
asio::awaitable<boost::system::error_code> Connection::write(bool binary, asio::const_buffer data) {
    // Ids start at 1, which leaves 0 free to mean that no write is in flight.
    std::uint64_t id = ++writes_started_;
    write_in_flight_ = id;
    boost::system::error_code ec;
    if (auto* p = std::get_if<PlainStream>(&stream_)) {
        p->binary(binary);
        auto [wec, n] = co_await p->async_write(data, ec_token);
        ec = wec;
    } else if (auto* t = std::get_if<TlsStream>(&stream_)) {
        t->binary(binary);
        auto [wec, n] = co_await t->async_write(data, ec_token);
        ec = wec;
    } else {
        ec = asio::error::not_connected;
    }
    // Reached after a failure too, so an ended write is not taken for one that is still blocking a
    // reply.
    write_in_flight_ = 0;
    last_write_done_ = id;
    co_return ec;
}

void Connection::close() {
    if (closed_) return;
    // Set before anything else so that a repeated call returns at once and timer handlers still
    // queued see it and do nothing.
    closed_ = true;
    control_timer_.cancel();
    if (std::holds_alternative<std::monostate>(stream_)) return;
    boost::system::error_code ec;
    auto& sock = lowest().socket();
    // Errors are collected and dropped: shutdown fails when the peer has already gone, and the
    // destructor calls this, where an exception must not escape.
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
}

// HTTP/1.1 is version 11 here, so HTTP/1.0 is refused. Connection and Upgrade are searched as
// token lists, while the version header must be exactly "13".
bool is_upgrade_request(const Request& req) {
    if (req.method != "GET" || req.version < 11) return false;
    if (!any_has_token(req.headers, "Connection", "upgrade")) return false;
    if (!any_has_token(req.headers, "Upgrade", "websocket")) return false;
    if (req.headers.get("Sec-Websocket-Version") != "13") return false;
    auto keys = req.headers.values("Sec-Websocket-Key");
    // A repeated key header is refused, and the size test also keeps front() from being called on
    // an empty list.
    return keys.size() == 1 && valid_key(keys.front());
}

// On each failure path `socket` stays empty although `head` is filled, so callers must judge by
// `socket`, as accept() does.
Upgrade take_upgrade(Context& ctx, asio::any_io_executor ex) {
    TakenConnection taken = ctx.take_over();
    Upgrade up;
    // The request head again, followed by what the client sent behind it, for the stream to parse.
    const Request& req = ctx.req();
    up.head.reserve(512 + taken.buffered.size());
    up.head += req.method;
    up.head += ' ';
    up.head += req.target;
    // The version is written as a constant, which fits requests that passed is_upgrade_request,
    // since those are at least HTTP/1.1.
    up.head += " HTTP/1.1\r\n";
    for (const auto& h : req.headers) {
        up.head += h.name;
        up.head += ": ";
        up.head += h.value;
        up.head += "\r\n";
    }
    up.head += "\r\n";
    // These bytes may already be WebSocket frames. They must follow the blank line directly to be
    // parsed in order.
    up.head += taken.buffered;

    tcp::socket& old = taken.socket;
    boost::system::error_code ec;
    // Read before the release because assign() has to be told whether the descriptor is IPv4 or
    // IPv6.
    auto protocol = old.local_endpoint(ec).protocol();
    if (ec) {
        old.close(ec);
        return up;
    }
    // A socket is bound to its executor, so the descriptor is taken out and given to a new socket
    // on `ex`. Between release and a successful assign no object owns it, which is why a failed
    // assign closes `fd` by hand.
    auto fd = old.release(ec);
    if (ec) {
        old.close(ec);
        return up;
    }
    tcp::socket sock(ex);
    sock.assign(protocol, fd, ec);
    if (ec) {
        ::close(fd);
        return up;
    }
    up.socket.emplace(std::move(sock));
    return up;
}

// The coroutine owns `up`, so the head stays alive while the handshake reads from it. `settings`
// and `ec` are references and must outlive the awaited call.
asio::awaitable<std::unique_ptr<Connection>> accept(Upgrade up, const Settings& settings, boost::system::error_code& ec) {
    ec.clear();
    if (!up.socket) {
        ec = asio::error::not_connected;
        co_return nullptr;
    }
    auto ex = up.socket->get_executor();
    std::variant<std::monostate, PlainStream, TlsStream> v;
    v.emplace<PlainStream>(std::move(*up.socket));
    auto conn = std::make_unique<Connection>(Connection::Private{}, ex, std::move(v));
    conn->apply(settings);
    // Taken after the move into the Connection, so it refers to the stream in its final place.
    auto& s = std::get<PlainStream>(conn->stream_);
    // Removes the Server field that Beast puts into its response.
    s.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.erase(beast::http::field::server); }));
    auto [aec] = co_await s.async_accept(asio::buffer(up.head), ec_token);
    if (aec) {
        ec = aec;
        conn->close();
        co_return nullptr;
    }
    co_return conn;
}

std::unique_ptr<asio::ssl::context> make_client_tls_context() {
    auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    boost::system::error_code ec;
    ctx->set_default_verify_paths(ec);
    // Streams made from this context inherit the setting. It covers the certificate chain; the
    // match with the host name is added for each connection in handshake().
    ctx->set_verify_mode(asio::ssl::verify_peer);
    return ctx;
}

namespace {

// Connecting, TLS for wss, and the opening handshake of a dial, under one deadline.
template <class S>
asio::awaitable<void> handshake(S& s, const std::vector<tcp::endpoint>& endpoints,
                        std::chrono::steady_clock::time_point deadline, const std::string& host,
                        const std::string& host_field, const std::string& target, DialOptions& opt,
                        Connection& conn, boost::system::error_code& ec, std::string& error) {
    auto& lowest = beast::get_lowest_layer(s);
    // The expiry belongs to the TCP stream under the other layers, so this one setting bounds the
    // connect, the TLS handshake and the WebSocket handshake.
    lowest.expires_at(deadline);
    // Tries the endpoints in order until one accepts.
    auto [cec, ep] = co_await lowest.async_connect(endpoints, ec_token);
    if (cec) {
        ec = cec;
        error = "dial tcp " + host_field + ": " + (cec == beast::error::timeout ? "i/o timeout" : cec.message());
        co_return;
    }
    // The address actually reached is checked again, whatever the resolver said.
    if (opt.refuse_address) {
        boost::system::error_code rec2;
        auto peer = lowest.socket().remote_endpoint(rec2);
        if (rec2) {
            ec = rec2;
            error = "dial tcp " + host_field + ": " + rec2.message();
            co_return;
        }
        if (std::string why = opt.refuse_address(peer.address()); !why.empty()) {
            ec = asio::error::access_denied;
            error = std::move(why);
            co_return;
        }
    }
    boost::system::error_code nd;
    // A failure is ignored, as it only leaves small writes subject to Nagle's delay.
    lowest.socket().set_option(tcp::no_delay(true), nd);
    // Decided at compile time, because the plain stream's next layer has no TLS calls to compile.
    if constexpr (std::is_same_v<S, TlsStream>) {
        auto& tls = s.next_layer();
        boost::system::error_code ip_ec;
        asio::ip::make_address(host, ip_ec);
        if (ip_ec && !SSL_set_tlsext_host_name(tls.native_handle(), host.c_str())) {
            ec = asio::error::invalid_argument;
            error = "tls: cannot set the server name";
            co_return;
        }
        tls.set_verify_mode(asio::ssl::verify_peer);
        // Without this, a valid certificate issued for a different host would be accepted.
        tls.set_verify_callback(asio::ssl::host_name_verification(host));
        auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::client, ec_token);
        if (hec) {
            ec = hec;
            error = "tls: " + (hec == beast::error::timeout ? std::string("i/o timeout") : hec.message());
            co_return;
        }
    }
    // Empties opt.headers in the caller's DialOptions, so the options cannot serve a second
    // handshake unchanged.
    std::vector<Header> headers = std::move(opt.headers);
    std::string protocols;
    for (const auto& p : opt.subprotocols) {
        if (!protocols.empty()) protocols += ", ";
        protocols += p;
    }
    // The stream keeps this function after the coroutine has ended, so it captures copies.
    // User-Agent is erased first, which lets an entry in `headers` put one back. set() replaces,
    // so of two entries with the same name the later one wins.
    s.set_option(websocket::stream_base::decorator([headers, protocols](websocket::request_type& req) {
        req.erase(beast::http::field::user_agent);
        if (!protocols.empty()) req.set(beast::http::field::sec_websocket_protocol, protocols);
        for (const auto& h : headers) req.set(h.name, h.value);
    }));
    websocket::response_type res;
    auto [wec] = co_await s.async_handshake(res, host_field, target, ec_token);
    // Must come before the connection is handed out; otherwise the dial's deadline would later cut
    // off ordinary reads and writes.
    lowest.expires_never();
    if (wec) {
        ec = wec;
        if (wec == beast::error::timeout) error = "websocket: i/o timeout";
        else if (wec == websocket::error::upgrade_declined)
            error = "websocket: bad handshake (status " + std::to_string(res.result_int()) + ")";
        else error = "websocket: " + wec.message();
        co_return;
    }
    // A response without this field yields an empty string.
    conn.set_subprotocol(std::string(res[beast::http::field::sec_websocket_protocol]));
}

}  // namespace

// `url` is a view, and its parts are copied into strings before the first wait. `error` must
// outlive the call; it receives the text for each null result.
asio::awaitable<std::unique_ptr<Connection>> dial(asio::any_io_executor ex, boost::urls::url_view url,
                                                  DialOptions opt, std::string& error) {
    error.clear();
    const bool secure = url.scheme() == "wss";
    if ((!secure && url.scheme() != "ws") || url.host().empty()) {
        error = "malformed ws or wss URL";
        co_return nullptr;
    }
    if (url.has_userinfo()) {
        error = "malformed ws or wss URL: credentials are not allowed in the URL";
        co_return nullptr;
    }
    if (secure && !opt.tls) {
        error = "no TLS settings for wss";
        co_return nullptr;
    }
    const auto deadline = std::chrono::steady_clock::now() + opt.timeout;

    // The host name without brackets, the port, and the Host field as the URL wrote them.
    std::string host = url.host_type() == boost::urls::host_type::ipv6 ? url.host_address() : url.host();
    std::string port = url.has_port() ? std::string(url.port()) : std::string(secure ? "443" : "80");
    std::string host_field(url.encoded_host_and_port());
    std::string target(url.encoded_path());
    if (target.empty()) target = "/";
    if (url.has_query()) {
        target += '?';
        target += url.encoded_query();
    }

    // Resolve, bounded by the same deadline.
    tcp::resolver resolver(ex);
    asio::steady_timer limit(ex);
    limit.expires_at(deadline);
    bool timed_out = false;
    limit.async_wait([&](boost::system::error_code ec) {
        // A cancelled wait arrives with an error and must not count as a timeout.
        if (!ec) {
            timed_out = true;
            resolver.cancel();
        }
    });
    // Every address family the name has, whether or not this host has a route for it: the
    // connect tries them in turn.
    auto [rec, results] = co_await resolver.async_resolve(host, port, tcp::resolver::numeric_service, ec_token);
    limit.cancel();
    // Tested before `rec`, since a resolve cancelled by the timer also reports an error and would
    // hide the real reason.
    if (timed_out) {
        error = "dial tcp " + host_field + ": i/o timeout";
        co_return nullptr;
    }
    if (rec) {
        error = "dial tcp " + host_field + ": " + rec.message();
        co_return nullptr;
    }
    std::vector<tcp::endpoint> endpoints;
    std::string refusal;
    for (const auto& r : results) {
        // Refused addresses are left out and the others are still tried. If all are refused, the
        // last refusal becomes the error text.
        if (opt.refuse_address) {
            if (std::string why = opt.refuse_address(r.endpoint().address()); !why.empty()) {
                refusal = std::move(why);
                continue;
            }
        }
        endpoints.push_back(r.endpoint());
    }
    if (endpoints.empty()) {
        error = refusal.empty() ? "dial tcp " + host_field + ": no address" : refusal;
        co_return nullptr;
    }

    std::variant<std::monostate, PlainStream, TlsStream> v;
    // `opt.tls` was checked for null above, so it can be dereferenced here.
    if (secure) v.emplace<TlsStream>(ex, *opt.tls);
    else v.emplace<PlainStream>(ex);
    auto conn = std::make_unique<Connection>(Connection::Private{}, ex, std::move(v));
    conn->apply(opt.settings);
    boost::system::error_code ec;

    if (auto* p = conn->plain())
        co_await handshake(*p, endpoints, deadline, host, host_field, target, opt, *conn, ec, error);
    else if (auto* t = conn->tls())
        co_await handshake(*t, endpoints, deadline, host, host_field, target, opt, *conn, ec, error);
    // handshake() has already filled `error`; `ec` only tells that it failed.
    if (ec) {
        conn->close();
        co_return nullptr;
    }
    co_return conn;
}

}  // namespace tavirex::httpkit::ws
