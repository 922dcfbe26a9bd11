/*
 * Serves HTTP/1.x over TCP with coroutines. An accept loop hands sockets to the I/O contexts in
 * turn, and every connection runs on its own strand, looping through idle wait, header, body,
 * routing and answer until something ends it. Handlers reach the connection through the Context:
 * one that streams has already written its head and body when routing returns, otherwise the
 * finished response is sent afterwards. A registry shared with the connections lets shutdown nudge
 * idle ones and wait until the set is empty. Call listen before start; the router is frozen as
 * soon as a Server is built.
 */
#include "httpkit/server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <mutex>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/string_body.hpp>

namespace tavirex::httpkit {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
// Awaiting with this token yields the error code as part of a tuple instead of throwing, so a
// closed or cancelled socket is handled right where it occurs.
constexpr auto ec_token = asio::as_tuple(asio::use_awaitable);

// Held by shared_ptr in the server, the accept loop and the connections, so a connection can still
// sign off from its destructor whoever goes first. The mutex guards the map; the draining flag is
// atomic because connections read it without the lock.
struct Server::Registry {
    std::mutex mu;
    std::condition_variable cv;
    // Each open connection with the function that tells it, on its own strand, to stop.
    std::unordered_map<const void*, std::function<void()>> conns;
    std::atomic<bool> draining{false};

    void add(const void* key, std::function<void()> stop) {
        std::lock_guard lk(mu);
        conns.emplace(key, std::move(stop));
    }
    // A connection that gave its socket away signs off twice, in release and again in its
    // destructor. The second call finds nothing to erase and wakes nobody. The waiter is notified
    // after the lock is dropped, so it does not wake just to block on the mutex.
    void remove(const void* key) {
        {
            std::lock_guard lk(mu);
            if (conns.erase(key) == 0) return;
        }
        cv.notify_all();
    }
};

namespace {

// The Date header value, recomputed once a second per thread.
std::string_view http_date() {
    // Per-thread storage makes this lock-free. The returned view points into that buffer and is
    // overwritten when the second changes, so a caller must copy it at once, as append_header
    // does.
    thread_local std::time_t last = 0;
    thread_local char buf[40];
    std::time_t now = std::time(nullptr);
    if (now != last) {
        last = now;
        std::tm tm{};
        gmtime_r(&now, &tm);
        std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    }
    return buf;
}

// These statuses end at the header block. Both head writers ask here before stating a length or
// choosing chunking, because a client would take body bytes after such an answer for the start of
// the next one.
bool body_forbidden(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

void append_status_line(std::string& out, int status) {
    out += "HTTP/1.1 ";
    char num[8];
    auto r = std::to_chars(num, num + sizeof num, status);
    out.append(num, r.ptr);
    out.push_back(' ');
    out += status_text(status);
    out += "\r\n";
}

void append_header(std::string& out, std::string_view name, std::string_view value) {
    out += name;
    out += ": ";
    // A value must not end the header block early.
    for (char c : value) out.push_back((c == '\r' || c == '\n') ? ' ' : c);
    out += "\r\n";
}

// The largest 64-bit value has 20 decimal digits, so 24 characters hold the number in either base.
// Hex is for chunk sizes: 255 becomes ff.
void append_size(std::string& out, std::size_t n, bool hex) {
    char num[24];
    auto r = std::to_chars(num, num + sizeof num, n, hex ? 16 : 10);
    out.append(num, r.ptr);
}

// Status line and header block. `length` is written as Content-Length when set.
std::string serialize_head(const Response& res, bool close, bool http10_keep_alive, bool chunked,
                           std::optional<std::size_t> length) {
    std::string out;
    out.reserve(128 + res.headers.size() * 40);
    append_status_line(out, res.status);
    for (const auto& h : res.headers) {
        // How the body is framed and whether the connection stays open is decided by the
        // connection, so a handler's own values for these two headers are dropped; they could
        // contradict the bytes that follow.
        if (iequals(h.name, "Connection") || iequals(h.name, "Transfer-Encoding")) continue;
        // Avoids stating the length twice. Without a computed length the handler's header passes
        // through, which is how an answer to HEAD reports the size of a body it does not send.
        if (length && iequals(h.name, "Content-Length")) continue;
        append_header(out, h.name, h.value);
    }
    if (!res.headers.has("Date")) append_header(out, "Date", http_date());
    if (length) {
        out += "Content-Length: ";
        append_size(out, *length, false);
        out += "\r\n";
    }
    if (chunked) out += "Transfer-Encoding: chunked\r\n";
    // HTTP/1.1 connections persist by default, so only the closing case needs a header there; an
    // HTTP/1.0 client must be told explicitly that its connection stays open.
    if (close) out += "Connection: close\r\n";
    else if (http10_keep_alive) out += "Connection: keep-alive\r\n";
    out += "\r\n";
    return out;
}

bool split_target(std::string_view target, std::string& raw_path, std::string& raw_query) {
    std::string_view t = target;
    if (t == "*") {
        raw_path = "*";
        raw_query.clear();
        return true;
    }
    if (t.starts_with("http://") || t.starts_with("https://")) {
        auto start = t.find("//") + 2;
        auto slash = t.find_first_of("/?", start);
        t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
        if (!t.empty() && t.front() == '?') {
            raw_path = "/";
            raw_query = std::string(t.substr(1));
            return true;
        }
    }
    if (t.empty() || t.front() != '/') return false;
    auto q = t.find('?');
    raw_path = std::string(t.substr(0, q));
    raw_query = q == std::string_view::npos ? std::string() : std::string(t.substr(q + 1));
    return true;
}

// One accepted socket and its state across requests. The HTTP version, HEAD and keep-alive flags
// are set anew from each parsed header, and any later step may clear keep_alive_ to end the loop
// after the current answer. Router and options are held by reference and must outlive the
// connection.
class Connection final : public detail::Conn, public std::enable_shared_from_this<Connection> {
public:
    Connection(tcp::socket sock, Router& router, const ServerOptions& opt, std::shared_ptr<Server::Registry> reg)
        : stream_(std::move(sock)), router_(router), opt_(opt), registry_(std::move(reg)) {}
    // Signing off here means shutdown counts the connection as open until the object is really
    // gone, not merely until its last answer is written.
    ~Connection() override { registry_->remove(this); }

    // Joins the registry; from then on an orderly stop reaches this connection.
    void enlist() {
        // Needs an owning shared_ptr, so it cannot be done in the constructor. The weak pointer
        // keeps the registry from prolonging the connection's life, and the post moves the work
        // from the thread calling shutdown onto the strand, where idle_ may be read without a
        // lock.
        registry_->add(this, [weak = weak_from_this(), ex = stream_.get_executor()] {
            asio::post(ex, [weak] {
                if (auto self = weak.lock()) self->stop_when_idle();
            });
        });
    }

    asio::awaitable<void> run();

    asio::any_io_executor executor() override { return stream_.get_executor(); }
    asio::awaitable<bool> write_head(Context& ctx) override;
    asio::awaitable<bool> write_chunk(Context& ctx, std::string_view data) override;
    asio::awaitable<void> wait_closed() override;
    tcp::socket release(std::string& buffered) override;
    asio::awaitable<std::size_t> read_body(std::span<char> buf, boost::system::error_code& ec) override;
    asio::awaitable<bool> peer_closed() override;
    asio::awaitable<int> write_file(Context& ctx, int fd, std::uint64_t off, std::uint64_t len) override;

    bool released() const { return released_; }

private:
    // An orderly stop has begun: an idle connection closes now, a busy one after its answer.
    // Bytes that have already arrived are a request in flight.
    void stop_when_idle() {
        boost::system::error_code ec;
        // Cancelling makes the pending idle read in run finish with an error, which ends the loop.
        // A busy connection is left alone here; it notices the draining flag when it writes its
        // head.
        if (idle_ && !request_waiting()) stream_.socket().cancel(ec);
    }
    bool request_waiting() {
        boost::system::error_code ec;
        return stream_.socket().available(ec) > 0 && !ec;
    }
    bool draining() const { return registry_->draining.load(); }

    asio::awaitable<bool> write_plain(std::string_view status_and_body, int status);
    asio::awaitable<bool> write_response(Context& ctx);
    asio::awaitable<void> finish_stream(Context& ctx);
    asio::awaitable<void> linger_close();

    beast::tcp_stream stream_;
    beast::flat_buffer buf_;
    Router& router_;
    const ServerOptions& opt_;
    std::shared_ptr<Server::Registry> registry_;
    // What an idle connection holds for the first bytes of its next request.
    static constexpr std::size_t kIdleBuffer = 512;
    bool idle_ = false;
    bool keep_alive_ = true;
    bool http10_ = false;
    bool head_ = false;
    bool chunked_ = false;
    bool released_ = false;
    // Only while a route reads its body in pieces; idle connections do not carry a parser.
    std::unique_ptr<http::request_parser<http::buffer_body>> streamed_;
};

// Fills the caller's buffer with the next decoded piece of a streamed body, taking bytes already
// in buf_ first. Returns 0 without an error when no streamed body is open, when it has been read
// to its end, or when the buffer is empty.
asio::awaitable<std::size_t> Connection::read_body(std::span<char> out, boost::system::error_code& ec) {
    ec.clear();
    if (!streamed_ || streamed_->is_done() || out.empty()) co_return 0;
    auto& body = streamed_->get().body();
    body.data = out.data();
    body.size = out.size();
    auto [rec, n] = co_await http::async_read_some(stream_, buf_, *streamed_, ec_token);
    // The parser lowers body.size to the space still free: with a 4096-byte buffer and 1000 left,
    // 3096 bytes arrived. A full buffer is reported as need_buffer, which is normal here and not
    // passed on as a failure.
    std::size_t got = out.size() - body.size;
    if (rec == http::error::need_buffer) rec = {};
    if (rec) {
        ec = rec;
        keep_alive_ = false;
    }
    co_return got;
}

// The head and the file leave corked, so they share segments, and the file's bytes go from the
// page cache to the socket without passing through this process.
asio::awaitable<int> Connection::write_file(Context& ctx, int fd, std::uint64_t off, std::uint64_t len) {
    auto& sock = stream_.socket();
    if (ctx.streaming() && chunked_) co_return 0;
    boost::system::error_code ec;
    // sendfile is called directly on the descriptor, so the socket itself must be non-blocking;
    // otherwise a slow client would block the thread and every connection on it.
    sock.native_non_blocking(true, ec);
    if (ec) co_return 0;
    const int s = sock.native_handle();
    auto cork = [s](int on) { ::setsockopt(s, IPPROTO_TCP, TCP_CORK, &on, sizeof on); };
    // From here on each way out must uncork, or the last partial segment would be held back in the
    // kernel for a while.
    cork(1);
    if (!ctx.streaming()) {
        ctx.set_streaming();
        if (!co_await write_head(ctx)) {
            cork(0);
            co_return -1;
        }
        // Without a length the body is chunked, which the caller writes itself.
        if (chunked_) {
            cork(0);
            co_return 0;
        }
    }
    if (head_) {
        cork(0);
        co_return 1;
    }
    off_t pos = static_cast<off_t>(off);
    while (len > 0) {
        // sendfile advances pos itself, so only len is counted down. One call asks for at most 1
        // GiB, so a 3 GiB file takes at least three rounds; short writes just add more.
        ssize_t n = ::sendfile(s, fd, &pos, static_cast<std::size_t>(std::min<std::uint64_t>(len, 1u << 30)));
        if (n > 0) {
            len -= static_cast<std::uint64_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            auto [wec] = co_await sock.async_wait(tcp::socket::wait_write, ec_token);
            if (!wec) continue;
        }
        // Gone, failed, or the file ended before its promised length.
        cork(0);
        // The head has promised more bytes than were sent. If the connection stayed open, the
        // client would read the next answer as the rest of this file.
        keep_alive_ = false;
        co_return -1;
    }
    cork(0);
    co_return 1;
}

// Sends a short answer where no handler's response is used: bad requests and failed handlers. It
// announces the close, so callers must leave the loop afterwards. The text is only viewed, and
// must live until the write completes.
asio::awaitable<bool> Connection::write_plain(std::string_view text, int status) {
    Response res;
    res.status = status;
    res.headers.add("Content-Type", "text/plain; charset=utf-8");
    std::string head = serialize_head(res, true, false, false, text.size());
    std::array<asio::const_buffer, 2> bufs{asio::buffer(head), asio::buffer(text)};
    auto [ec, n] = co_await asio::async_write(stream_.socket(), bufs, ec_token);
    co_return !ec;
}

asio::awaitable<bool> Connection::write_response(Context& ctx) {
    Response& res = ctx.res();
    if (draining()) keep_alive_ = false;
    bool close = !keep_alive_ || ctx.closing();
    if (!res.body.empty() && !res.headers.has("Content-Type") && !body_forbidden(res.status))
        res.headers.add("Content-Type", "text/plain; charset=utf-8");
    std::optional<std::size_t> length;
    if (!body_forbidden(res.status)) {
        // A handler that answers HEAD may state the length of the body it leaves out.
        if (!(head_ && res.body.empty() && res.headers.has("Content-Length"))) length = res.body.size();
    }
    std::string head = serialize_head(res, close, http10_ && !close, false, length);
    bool with_body = !head_ && !body_forbidden(res.status) && !res.body.empty();
    // Head and body go out in one gathered write without being joined in memory. Both buffers only
    // point at their data, which stays alive in this coroutine and the Context during the await.
    std::array<asio::const_buffer, 2> bufs{asio::buffer(head),
                                           with_body ? asio::buffer(res.body) : asio::const_buffer()};
    auto [ec, n] = co_await asio::async_write(stream_.socket(), bufs, ec_token);
    co_return !ec;
}

// Starts a streamed answer and fixes its framing for write_chunk and finish_stream. A usable
// Content-Length is kept. Without one an HTTP/1.1 GET is chunked, while an HTTP/1.0 client gets a
// body that ends with the connection. Headers must be final before this call.
asio::awaitable<bool> Connection::write_head(Context& ctx) {
    Response& res = ctx.res();
    std::optional<std::size_t> length;
    if (auto cl = res.headers.get("Content-Length"); !cl.empty()) {
        std::size_t n = 0;
        auto r = std::from_chars(cl.data(), cl.data() + cl.size(), n);
        if (r.ec == std::errc() && r.ptr == cl.data() + cl.size()) length = n;
    }
    chunked_ = !http10_ && !length && !body_forbidden(res.status) && !head_;
    // Without a length or chunking the end of the body is the end of the connection.
    if (!chunked_ && !length && !body_forbidden(res.status)) keep_alive_ = false;
    if (draining()) keep_alive_ = false;
    bool close = !keep_alive_ || ctx.closing();
    std::string head = serialize_head(res, close, http10_ && !close, chunked_, length);
    auto [ec, n] = co_await asio::async_write(stream_.socket(), asio::buffer(head), ec_token);
    co_return !ec;
}

asio::awaitable<bool> Connection::write_chunk(Context&, std::string_view data) {
    if (head_) co_return true;
    if (!chunked_) {
        auto [ec, n] = co_await asio::async_write(stream_.socket(), asio::buffer(data), ec_token);
        co_return !ec;
    }
    // A chunk is its size in hex, the data and a line break: 300 bytes go out as "12c", CRLF, the
    // data, CRLF. The explicit size of 2 leaves out the literal's terminating zero.
    std::string size;
    append_size(size, data.size(), true);
    size += "\r\n";
    std::array<asio::const_buffer, 3> bufs{asio::buffer(size), asio::buffer(data), asio::buffer("\r\n", 2)};
    auto [ec, n] = co_await asio::async_write(stream_.socket(), bufs, ec_token);
    co_return !ec;
}

// Ends a streamed body. The zero-size chunk tells the client the body is complete, so after a
// failed stream it is withheld and the connection closes instead; the client can then see that the
// answer was cut short.
asio::awaitable<void> Connection::finish_stream(Context& ctx) {
    if (ctx.stream_failed()) {
        keep_alive_ = false;
        co_return;
    }
    if (chunked_) {
        auto [ec, n] = co_await asio::async_write(stream_.socket(), asio::buffer("0\r\n\r\n", 5), ec_token);
        if (ec) keep_alive_ = false;
    }
}

// Returns on end of stream, an error or cancellation. Whatever the client sends meanwhile is
// discarded, including a further request.
asio::awaitable<void> Connection::wait_closed() {
    std::array<char, 1024> scratch;
    for (;;) {
        auto [ec, n] = co_await stream_.socket().async_read_some(asio::buffer(scratch), ec_token);
        if (ec) co_return;
    }
}

// Tells whether the client has gone without taking any of its bytes. Peeking leaves data in the
// socket for the next read, so a pipelined request survives. Unread input or a cancelled wait
// counts as not closed, and a wake-up with nothing to read simply waits again.
asio::awaitable<bool> Connection::peer_closed() {
    if (buf_.size() > 0 || (streamed_ && !streamed_->is_done())) co_return false;
    for (;;) {
        auto [ec] = co_await stream_.socket().async_wait(tcp::socket::wait_read, ec_token);
        if (ec == asio::error::operation_aborted) co_return false;
        if (ec) co_return true;
        char c;
        ssize_t n = ::recv(stream_.socket().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0) co_return true;
        if (n > 0) co_return false;
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) co_return true;
    }
}

// Gives the socket to the handler, for good. Bytes read past the request are copied out before
// buf_ is emptied, because the new owner can no longer get them from the socket. Signing off now
// keeps shutdown from waiting for a socket this class no longer controls.
tcp::socket Connection::release(std::string& buffered) {
    released_ = true;
    registry_->remove(this);
    auto data = buf_.data();
    buffered.assign(static_cast<const char*>(data.data()), data.size());
    buf_.consume(buf_.size());
    return stream_.release_socket();
}

// Half-closes and reads what the client still sends for a moment, so that an answer given before
// the request was read whole is not destroyed by a reset.
asio::awaitable<void> Connection::linger_close() {
    boost::system::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    // Set once, so the two seconds cover the whole drain and not each read. The reads go through
    // stream_ because its deadline does not apply to operations on the bare socket. The 4 MiB
    // limit stops a client that sends quickly.
    stream_.expires_after(std::chrono::seconds(2));
    std::array<char, 4096> scratch;
    std::size_t total = 0;
    while (total < (4u << 20)) {
        auto [rec, n] = co_await stream_.async_read_some(asio::buffer(scratch), ec_token);
        if (rec) break;
        total += n;
    }
    stream_.socket().close(ec);
}

asio::awaitable<void> Connection::run() {
    boost::system::error_code ec;
    std::string client_ip;
    if (auto ep = stream_.socket().remote_endpoint(ec); !ec) client_ip = peer_ip_text(ep);

    for (;;) {
        if (buf_.size() == 0) {
            // A stop notice that arrived while the last request was being answered found idle_
            // false and did nothing, so the flag is checked again before waiting. Bytes left in
            // buf_ are a pipelined request and skip this wait altogether.
            if (draining() && !request_waiting()) break;
            // An idle connection keeps a small buffer only (a header that does not fit grows it); a large header's memory goes back.
            if (buf_.capacity() > kIdleBuffer) buf_.shrink_to_fit();
            // The wait for the next request has no time limit: the header time-out starts with
            // its first bytes.
            idle_ = true;
            auto [rec, rn] = co_await stream_.socket().async_read_some(buf_.prepare(kIdleBuffer), ec_token);
            idle_ = false;
            if (rec) break;
            buf_.commit(rn);
        }

        http::request_parser<http::empty_body> hparser;
        hparser.header_limit(static_cast<std::uint32_t>(opt_.max_header_bytes));
        // The body cap is applied once the route is known: a route may read or judge its own body.
        hparser.body_limit(boost::none);
        // A header usually arrives in one piece: parse what is here before waiting for more.
        boost::system::error_code hec;
        // Only the header is consumed; body bytes that came with it stay in buf_ for the body
        // parser.
        buf_.consume(hparser.put(buf_.data(), hec));
        if (hec == http::error::need_more) {
            // One deadline for the entire header, so sending it byte by byte does not extend it.
            // It is lifted afterwards, since it would otherwise also cut off a later body read on
            // the same stream.
            stream_.expires_after(opt_.header_timeout);
            auto [rec, rn] = co_await http::async_read_header(stream_, buf_, hparser, ec_token);
            stream_.expires_never();
            hec = rec;
        }
        if (hec) {
            if (hec == http::error::header_limit) co_await write_plain("431 Request Header Fields Too Large", 431);
            else if (hec != http::error::end_of_stream && hec != beast::error::timeout &&
                     hec != asio::error::eof && hec != asio::error::connection_reset &&
                     hec != asio::error::operation_aborted)
                co_await write_plain("400 Bad Request", 400);
            break;
        }

        auto& msg = hparser.get();
        Request req;
        req.method = std::string(msg.method_string());
        req.target = std::string(msg.target());
        req.version = msg.version();
        http10_ = req.version < 11;
        head_ = req.method == "HEAD";
        keep_alive_ = msg.keep_alive();
        req.headers.reserve(16);
        for (const auto& f : msg) req.headers.add(canonical_header_key(f.name_string()), std::string(f.value()));
        if (!split_target(req.target, req.raw_path, req.raw_query) || !percent_decode(req.raw_path, req.path)) {
            co_await write_plain("400 Bad Request", 400);
            break;
        }

        streamed_.reset();
        // Worked out before hparser is moved from. A client that asked for this holds its body
        // back until the interim answer arrives, so both branches send that before reading.
        bool expect_continue = iequals(req.headers.get("Expect"), "100-continue") && !http10_ && !hparser.is_done();
        // Three cases: a streaming route gets a parser that read_body drives, another request with
        // a body has it read whole up to the cap, and one without a body takes neither branch.
        if (!hparser.is_done() && router_.streams_body(req.method, req.path)) {
            streamed_ = std::make_unique<http::request_parser<http::buffer_body>>(std::move(hparser));
            streamed_->body_limit(boost::none);
            if (expect_continue) {
                auto [cec, cn] = co_await asio::async_write(
                    stream_.socket(), asio::buffer("HTTP/1.1 100 Continue\r\n\r\n", 25), ec_token);
                if (cec) break;
            }
        } else if (!hparser.is_done()) {
            auto len = hparser.content_length();
            http::request_parser<http::string_body> parser(std::move(hparser));
            parser.body_limit(opt_.max_body_bytes);
            // A declared length over the cap is refused without reading, and without inviting the
            // client to send it. A chunked body declares no length, so its excess shows up only
            // while reading, as body_limit below.
            if (len && *len > opt_.max_body_bytes) {
                req.body_too_large = true;
            } else {
                if (expect_continue) {
                    auto [cec, cn] = co_await asio::async_write(
                        stream_.socket(), asio::buffer("HTTP/1.1 100 Continue\r\n\r\n", 25), ec_token);
                    if (cec) break;
                }
                auto [bec, bn] = co_await http::async_read(stream_, buf_, parser, ec_token);
                if (bec == http::error::body_limit) req.body_too_large = true;
                else if (bec) {
                    if (bec != http::error::partial_message && bec != asio::error::eof &&
                        bec != asio::error::connection_reset)
                        co_await write_plain("400 Bad Request", 400);
                    break;
                } else {
                    req.body = std::move(parser.get().body());
                }
            }
        }

        Context ctx(req, client_ip, this);
        // Part of the oversized body is still unread or on its way and would be parsed as the next
        // request if the connection were kept.
        if (req.body_too_large) ctx.close_after();
        bool failed = false;
        try {
            co_await router_.serve(ctx);
        } catch (const std::exception&) {
            // Only noted here because co_await is not allowed inside a catch block; the answer is
            // written below. Once streaming has begun the head is already out, so a 500 can no
            // longer be sent.
            failed = true;
        }
        if (failed) {
            // Without a recovery middleware a failing handler only costs its connection.
            if (released_) co_return;
            if (!ctx.streaming()) co_await write_plain("", 500);
            break;
        }
        if (released_) co_return;
        if (ctx.dropped()) break;
        // A streamed body the handler left unread ends the connection.
        if (streamed_ && !streamed_->is_done()) keep_alive_ = false;
        if (ctx.streaming()) {
            co_await finish_stream(ctx);
        } else if (!co_await write_response(ctx)) {
            break;
        }
        if (!keep_alive_ || ctx.closing()) {
            // The client may still be sending the refused body. Closing with unread data can
            // trigger a reset that discards the 413 before it is read.
            if (req.body_too_large) co_await linger_close();
            break;
        }
    }
    if (!released_) {
        stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
        stream_.socket().close(ec);
    }
}

// Holds the shared_ptr that keeps the connection alive. When run ends the object is destroyed and
// leaves the registry, which is what shutdown waits for.
asio::awaitable<void> serve_connection(tcp::socket sock, Router& router, const ServerOptions& opt,
                                       std::shared_ptr<Server::Registry> reg) {
    auto conn = std::make_shared<Connection>(std::move(sock), router, opt, std::move(reg));
    conn->enlist();
    try {
        co_await conn->run();
    } catch (const std::exception&) {
    }
}

// Runs on the acceptor's strand until the acceptor is closed or draining is seen after an accept.
// With three contexts, sockets go to 0, 1, 2, 0 and so on. Other accept errors concern a single
// connection and the loop goes on.
asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, std::vector<asio::io_context*> contexts, Router& router,
                                  const ServerOptions& opt, std::shared_ptr<Server::Registry> reg) {
    asio::steady_timer backoff(acceptor.get_executor());
    std::size_t turn = 0;
    for (;;) {
        // A strand even where one thread runs the context: the same code then also serves a
        // context run by several threads.
        asio::io_context& ioc = *contexts[turn++ % contexts.size()];
        auto [ec, sock] = co_await acceptor.async_accept(asio::make_strand(ioc), ec_token);
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        if (ec) {
            // Out of descriptors: wait for some to be freed instead of spinning.
            if (ec == asio::error::no_descriptors || ec.value() == ENFILE || ec == asio::error::no_buffer_space) {
                backoff.expires_after(std::chrono::milliseconds(50));
                co_await backoff.async_wait(ec_token);
            }
            continue;
        }
        if (reg->draining.load()) co_return;
        boost::system::error_code ignored;
        sock.set_option(tcp::no_delay(true), ignored);
        // Fetched first because the order in which arguments are evaluated is not fixed, and sock
        // is moved from in the same call.
        auto ex = sock.get_executor();
        asio::co_spawn(ex, serve_connection(std::move(sock), router, opt, reg), asio::detached);
    }
}

}  // namespace

std::string peer_ip_text(const tcp::endpoint& ep) {
    auto a = ep.address();
    // On a socket that serves both families an IPv4 client appears as a mapped IPv6 address;
    // unwrapping it gives the same text as an IPv4-only listener would.
    if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
    return a.to_string();
}

Server::Server(asio::io_context& ioc, Router& router, ServerOptions opt) : Server({&ioc}, router, opt) {}

Server::Server(IoPool& pool, Router& router, ServerOptions opt) : Server(pool.contexts(), router, opt) {}

Server::Server(std::vector<asio::io_context*> contexts, Router& router, ServerOptions opt)
    : contexts_(std::move(contexts)), router_(router), opt_(opt), acceptor_(asio::make_strand(*contexts_.front())),
      registry_(std::make_shared<Registry>()) {
    // Routes and middleware must be registered before this point; the connections then share the
    // router across threads without locking.
    router_.freeze();
}

Server::~Server() = default;

// Takes "host:port", splitting at the last colon so that a bracketed IPv6 host keeps its own.
// Candidates are tried in order and the first that listens wins. If none does, ec keeps the last
// candidate's error, which is why the final close reports into a separate variable.
void Server::listen(std::string_view addr, boost::system::error_code& ec) {
    ec.clear();
    auto colon = addr.rfind(':');
    if (colon == std::string_view::npos) {
        ec = asio::error::invalid_argument;
        return;
    }
    std::string host(addr.substr(0, colon));
    std::string port(addr.substr(colon + 1));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

    std::vector<tcp::endpoint> candidates;
    // With no host, as in ":8080", the lookup serves only to turn the port text into a number. The
    // IPv6 wildcard comes first because it can accept both families; IPv4 is the fallback where
    // IPv6 is unavailable.
    if (host.empty()) {
        tcp::resolver resolver(*contexts_.front());
        auto res = resolver.resolve("::", port, tcp::resolver::passive | tcp::resolver::numeric_host, ec);
        if (ec) return;
        auto p = res.begin()->endpoint().port();
        candidates.emplace_back(asio::ip::address_v6::any(), p);
        candidates.emplace_back(asio::ip::address_v4::any(), p);
    } else {
        tcp::resolver resolver(*contexts_.front());
        auto res = resolver.resolve(host, port, tcp::resolver::passive, ec);
        if (ec) return;
        for (const auto& e : res) candidates.push_back(e.endpoint());
    }
    for (const auto& ep : candidates) {
        acceptor_.close(ec);
        acceptor_.open(ep.protocol(), ec);
        if (ec) continue;
        acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
        if (ep.address().is_v6() && ep.address().is_unspecified()) acceptor_.set_option(asio::ip::v6_only(false), ec);
        acceptor_.bind(ep, ec);
        if (ec) continue;
        acceptor_.listen(asio::socket_base::max_listen_connections, ec);
        if (!ec) return;
    }
    boost::system::error_code ignored;
    acceptor_.close(ignored);
}

void Server::start() {
    asio::co_spawn(acceptor_.get_executor(), accept_loop(acceptor_, contexts_, router_, opt_, registry_), asio::detached);
}

// The close is posted to the strand the accept loop runs on, so the acceptor is not touched from
// two threads at once. The server must outlive the posted call.
void Server::stop_accepting() {
    asio::post(acceptor_.get_executor(), [this] {
        boost::system::error_code ec;
        acceptor_.close(ec);
    });
}

// Returns true once no connection is registered, false if the grace period runs out first; those
// left over are not cut off. It blocks its thread, so the contexts must be running on others, or
// nothing could finish. The flag is set before the notices are copied, so a connection that
// registers later sees it in run.
bool Server::shutdown(std::chrono::milliseconds grace) {
    auto deadline = std::chrono::steady_clock::now() + grace;
    registry_->draining.store(true);
    stop_accepting();
    std::vector<std::function<void()>> notices;
    {
        std::lock_guard lk(registry_->mu);
        for (auto& [key, notice] : registry_->conns) notices.push_back(notice);
    }
    // Called on copies outside the lock, so connections can sign off meanwhile without waiting for
    // this loop.
    for (auto& n : notices) n();
    std::unique_lock lk(registry_->mu);
    return registry_->cv.wait_until(lk, deadline, [&] { return registry_->conns.empty(); });
}

std::size_t Server::open_connections() const {
    std::lock_guard lk(registry_->mu);
    return registry_->conns.size();
}

// Useful after listening on port 0, where the system picks the number. Returns 0 when the acceptor
// is not open.
std::uint16_t Server::port() const {
    boost::system::error_code ec;
    auto ep = acceptor_.local_endpoint(ec);
    return ec ? 0 : ep.port();
}

}  // namespace tavirex::httpkit
