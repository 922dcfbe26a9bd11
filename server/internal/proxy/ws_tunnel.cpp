#include "proxy/ws_tunnel.hpp"

#include <ctime>
#include <future>

#include <openssl/rand.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/json/stream_parser.hpp>

#include "httpkit/bind.hpp"
#include "httpkit/json.hpp"
#include "httpkit/query.hpp"
#include "httpkit/websocket.hpp"
#include "proxy/guard.hpp"

namespace tavirex::proxy {
namespace asio = boost::asio;
namespace json = boost::json;
using httpkit::Context;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view openMessage = R"({"type":"open"})";
constexpr std::string_view closedMessage = R"({"type":"closed","reason":"target closed"})";

// A pump's buffer keeps at most this much room between messages.
constexpr std::size_t keptBufferBytes = 64 * 1024;

void answerError(Context& ctx, int status, std::string_view error, std::string_view detail = {}, bool with_detail = false) {
    httpkit::JsonWriter w;
    w.begin_object();
    if (with_detail) w.member("detail", detail);
    w.member("error", error);
    w.end_object();
    ctx.json(status, w.take());
}

std::string_view jsonKind(const json::value& v) {
    switch (v.kind()) {
        case json::kind::null: return "null";
        case json::kind::bool_: return "bool";
        case json::kind::int64:
        case json::kind::uint64:
        case json::kind::double_: return "number";
        case json::kind::string: return "string";
        case json::kind::array: return "array";
        case json::kind::object: return "object";
    }
    return "value";
}

// The member `name` of `o`: an exact match first, otherwise any letter case.
const json::value* memberOf(const json::object& o, std::string_view name) {
    if (auto it = o.find(name); it != o.end()) return &it->value();
    for (const auto& kv : o)
        if (httpkit::iequals(kv.key(), name)) return &kv.value();
    return nullptr;
}

std::string typeError(std::string_view field, std::string_view want, const json::value& got) {
    return "json: cannot unmarshal " + std::string(jsonKind(got)) + " into field wsTunnelSpec." + std::string(field) +
           " of type " + std::string(want);
}

}  // namespace

bool bindWSTunnelSpec(std::string_view body, wsTunnelSpec& desc, std::string& detail) {
    desc = {};
    detail.clear();
    std::size_t b = body.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos) {
        detail = "EOF";
        return false;
    }
    json::stream_parser p;
    boost::system::error_code ec;
    p.write_some(body.data(), body.size(), ec);
    if (!ec && !p.done()) p.finish(ec);
    if (ec) {
        detail = ec == json::error::incomplete ? std::string("unexpected EOF") : "json: " + ec.message();
        return false;
    }
    json::value v = p.release();
    if (v.is_object()) {
        const auto& o = v.get_object();
        if (const auto* u = memberOf(o, "url"); u && !u->is_null()) {
            if (!u->is_string()) {
                detail = typeError("url", "string", *u);
                return false;
            }
            desc.URL = std::string(u->get_string());
        }
        if (const auto* h = memberOf(o, "headers"); h && !h->is_null()) {
            if (!h->is_object()) {
                detail = typeError("headers", "map[string]string", *h);
                return false;
            }
            for (const auto& kv : h->get_object()) {
                if (kv.value().is_null()) {
                    desc.Headers[std::string(kv.key())];
                    continue;
                }
                if (!kv.value().is_string()) {
                    detail = typeError("headers", "string", kv.value());
                    return false;
                }
                desc.Headers[std::string(kv.key())] = std::string(kv.value().get_string());
            }
        }
        if (const auto* ps = memberOf(o, "protocols"); ps && !ps->is_null()) {
            if (!ps->is_array()) {
                detail = typeError("protocols", "[]string", *ps);
                return false;
            }
            for (const auto& e : ps->get_array()) {
                if (!e.is_string()) {
                    detail = typeError("protocols", "string", e);
                    return false;
                }
                desc.Protocols.emplace_back(e.get_string());
            }
        }
    } else if (!v.is_null()) {
        detail = "json: cannot unmarshal " + std::string(jsonKind(v)) + " into value of type wsTunnelSpec";
        return false;
    }
    if (desc.URL.empty()) {
        detail = "Key: 'wsTunnelSpec.URL' Error:Field validation for 'URL' failed on the 'required' tag";
        return false;
    }
    return true;
}

bool prepareDialHeaders(const wsTunnelSpec& desc, std::vector<httpkit::Header>& headers,
                        std::vector<std::string>& subprotocols, std::string& error) {
    headers.clear();
    subprotocols = desc.Protocols;
    error.clear();
    for (const auto& [name, value] : desc.Headers) {
        if (isHopByHop(name)) continue;
        std::string key = httpkit::canonical_header_key(name);
        if (key == "Sec-Websocket-Key" || key == "Sec-Websocket-Version" || key == "Sec-Websocket-Extensions" ||
            (key == "Sec-Websocket-Protocol" && !desc.Protocols.empty())) {
            error = "websocket: duplicate header not allowed: " + key;
            return false;
        }
        if (key == "Sec-Websocket-Protocol") key = "Sec-WebSocket-Protocol";
        bool replaced = false;
        for (auto& h : headers) {
            if (h.name == key) {
                h.value = value;
                replaced = true;
            }
        }
        if (!replaced) headers.push_back({key, value});
    }
    return true;
}

std::string randomSessionID() {
    unsigned char raw[16];
    if (RAND_bytes(raw, sizeof raw) == 1) {
        static constexpr char hex[] = "0123456789abcdef";
        std::string id(32, '0');
        for (std::size_t i = 0; i < sizeof raw; ++i) {
            id[2 * i] = hex[raw[i] >> 4];
            id[2 * i + 1] = hex[raw[i] & 0xf];
        }
        return id;
    }
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    std::tm tm{};
    ::localtime_r(&ts.tv_sec, &tm);
    char buf[40];
    std::size_t n = std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
    std::snprintf(buf + n, sizeof buf - n, ".%09ld", static_cast<long>(ts.tv_nsec));
    return buf;
}

std::string refuseMetadataAddress(const asio::ip::address& a) {
    if (a.is_v4()) {
        auto b = a.to_v4().to_bytes();
        if (isMetadataAddress(b.data(), b.size())) return "blocked metadata address";
    } else {
        auto b = a.to_v6().to_bytes();
        if (isMetadataAddress(b.data(), b.size())) return "blocked metadata address";
    }
    return {};
}

// A session: the dialled target, the client once attached, and the state that moves between
// them. Everything but `id` and `createdAt` belongs to the session's strand.
struct WSTunnel::wsTunnelSession {
    enum class State { waiting, bridged, ended };

    wsTunnelSession(asio::any_io_executor strand, std::string id_, std::unique_ptr<httpkit::ws::Connection> t)
        : id(std::move(id_)), ex(std::move(strand)), target(std::move(t)), attach(ex), grace(ex) {}

    const std::string id;
    asio::any_io_executor ex;
    std::unique_ptr<httpkit::ws::Connection> target;
    std::unique_ptr<httpkit::ws::Connection> client;
    // The attach wait, then (bridged) the limit on the closed message after the target ended.
    asio::steady_timer attach;
    asio::steady_timer grace;
    State state = State::waiting;
    Clock::time_point createdAt = Clock::now();
};

TunnelIO::TunnelIO(unsigned threads) {
    if (threads == 0) threads = std::clamp(std::thread::hardware_concurrency() / 4, 1u, 8u);
    for (unsigned i = 0; i < threads; ++i) {
        contexts_.push_back(std::make_unique<asio::io_context>(1));
        guards_.push_back(asio::make_work_guard(*contexts_.back()));
    }
    running_ = threads;
    for (auto& c : contexts_) {
        threads_.emplace_back([this, ctx = c.get()] {
            ctx->run();
            std::lock_guard lk(mu_);
            --running_;
            done_.notify_all();
        });
    }
}

TunnelIO::~TunnelIO() {
    bool own_thread = false;
    for (auto& t : threads_) own_thread |= t.get_id() == std::this_thread::get_id();
    stop(std::chrono::milliseconds(0));
    // Abandoned work, and whatever it holds, goes with the contexts; a context this thread is
    // still inside is left to the end of the process.
    if (own_thread) {
        for (auto& c : contexts_) c.release();
        return;
    }
    contexts_.clear();
}

asio::any_io_executor TunnelIO::next() {
    return contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()]->get_executor();
}

bool TunnelIO::stop(std::chrono::milliseconds grace) {
    std::unique_lock lk(mu_);
    guards_.clear();
    const bool drained = done_.wait_for(lk, grace, [&] { return running_ == 0; });
    if (!drained)
        for (auto& c : contexts_) c->stop();
    lk.unlock();
    for (auto& t : threads_) {
        if (!t.joinable()) continue;
        if (t.get_id() == std::this_thread::get_id()) t.detach();
        else t.join();
    }
    return drained;
}

std::shared_ptr<WSTunnel> WSTunnel::NewWSTunnel(asio::any_io_executor ex, WSTunnelOptions opt) {
    auto t = std::make_shared<WSTunnel>(std::move(ex), opt);
    t->startSweep();
    return t;
}

WSTunnel::WSTunnel(asio::any_io_executor ex, WSTunnelOptions opt)
    : ex_(std::move(ex)),
      opt_(opt),
      io_(std::make_unique<TunnelIO>(opt.ioThreads)),
      sweep_strand_(asio::make_strand(ex_)) {}

// The tunnel threads hold the tunnel while sessions run on them, so it goes only after CloseAll
// or with the process.
WSTunnel::~WSTunnel() = default;

asio::awaitable<asio::ssl::context*> WSTunnel::tlsContext() {
    if (!tls_ready_.load(std::memory_order_acquire))
        co_await asio::co_spawn(tls_loader_, loadTls(), asio::use_awaitable);
    co_return tls_.get();
}

// On the loader thread; later callers wait for the first one there, not on an I/O thread.
asio::awaitable<void> WSTunnel::loadTls() {
    std::call_once(tls_once_, [this] {
        tls_ = httpkit::ws::make_client_tls_context();
        tls_ready_.store(true, std::memory_order_release);
    });
    co_return;
}

std::size_t WSTunnel::sessionCount() const {
    std::lock_guard lk(mu);
    return sessions.size();
}

void WSTunnel::forget(const wsTunnelSession& s) {
    std::lock_guard lk(mu);
    if (auto it = sessions.find(s.id); it != sessions.end() && it->second.get() == &s) sessions.erase(it);
}

asio::awaitable<void> WSTunnel::Connect(Context& ctx) {
    bool closed = false;
    {
        std::lock_guard lk(mu);
        closed = closed_;
    }
    if (closed) {
        answerError(ctx, 502, "dial failed", "the tunnel is shutting down", true);
        co_return;
    }
    wsTunnelSpec desc;
    std::string detail;
    if (!bindWSTunnelSpec(ctx.req().body, desc, detail)) {
        answerError(ctx, 400, "invalid spec", detail, true);
        co_return;
    }
    auto checked = ValidateWSURL(desc.URL);
    if (!checked) {
        answerError(ctx, 400, checked.error());
        co_return;
    }
    httpkit::ws::DialOptions dial;
    std::string error;
    if (!prepareDialHeaders(desc, dial.headers, dial.subprotocols, error)) {
        answerError(ctx, 502, "dial failed", error, true);
        co_return;
    }
    dial.timeout = opt_.dialTimeout;
    if (checked.url->scheme() == "wss") dial.tls = co_await tlsContext();
    dial.refuse_address = refuseMetadataAddress;
    dial.settings.read_message_max = opt_.maxMessageBytes;
    dial.settings.write_buffer_bytes = opt_.targetWriteBuffer;
    dial.settings.control_reply_limit = opt_.controlReplyLimit;

    // The session's executor: a context with one thread, which makes it the session's strand.
    // The dial runs there, and to its end even if the client leaves meanwhile. Only text comes
    // back: this frame lives on a server thread, and what lives on the session's thread stays
    // there, so that neither side's teardown at exit meets the other's objects.
    auto strand = io_->next();
    Opened opened = co_await asio::co_spawn(strand, open(strand, *checked.url, std::move(dial)), asio::use_awaitable);
    if (opened.id.empty()) {
        answerError(ctx, 502, "dial failed", opened.error, true);
        co_return;
    }
    httpkit::JsonWriter w;
    w.begin_object().member("sessionId", opened.id).end_object();
    ctx.json(200, w.take());
}

asio::awaitable<WSTunnel::Opened> WSTunnel::open(asio::any_io_executor strand, boost::urls::url url,
                                                 httpkit::ws::DialOptions dial) {
    Opened opened;
    auto conn = co_await httpkit::ws::dial(strand, url, std::move(dial), opened.error);
    if (!conn) co_return opened;
    auto s = std::make_shared<wsTunnelSession>(strand, randomSessionID(), std::move(conn));
    {
        std::lock_guard lk(mu);
        if (!closed_) sessions.emplace(s->id, s);
        else opened.error = "the tunnel is shutting down";
    }
    if (!opened.error.empty()) {
        s->target->close();
        co_return opened;
    }
    opened.id = s->id;
    startWaiter(s);
    co_return opened;
}

// On the session's strand.
void WSTunnel::startWaiter(const std::shared_ptr<wsTunnelSession>& s) {
    s->attach.expires_after(opt_.attachWait);
    s->attach.async_wait([self = shared_from_this(), s](boost::system::error_code ec) {
        if (ec || s->state != wsTunnelSession::State::waiting) return;
        // Nobody attached in time. A close request may have removed the entry already.
        s->state = wsTunnelSession::State::ended;
        self->forget(*s);
        s->target->close();
    });
}

asio::awaitable<void> WSTunnel::Attach(Context& ctx) {
    // The session and the taken-over socket pass to the upgrade, which runs on the session's
    // strand; this frame, on a server thread, keeps nothing of theirs once the block ends.
    asio::any_io_executor strand;
    asio::awaitable<void> run;
    {
        auto q = httpkit::parse_query(ctx.req().raw_query);
        std::string id(httpkit::query_value(q, "sessionId"));
        std::shared_ptr<wsTunnelSession> s;
        {
            std::lock_guard lk(mu);
            if (auto it = sessions.find(id); it != sessions.end()) s = it->second;
        }
        if (!s) {
            answerError(ctx, 404, "session not found");
            co_return;
        }
        if (!httpkit::ws::is_upgrade_request(ctx.req())) {
            ctx.res().headers.set("Sec-WebSocket-Version", "13");
            ctx.text(400, "Bad Request");
            co_return;
        }
        httpkit::ws::Upgrade up;
        try {
            up = httpkit::ws::take_upgrade(ctx, s->ex);
        } catch (const std::logic_error&) {
            ctx.res().headers.set("Sec-WebSocket-Version", "13");
            ctx.text(500, "Internal Server Error");
            co_return;
        }
        if (!up.socket) co_return;

        httpkit::ws::Settings settings;
        settings.read_message_max = opt_.maxMessageBytes;
        settings.write_buffer_bytes = opt_.clientWriteBuffer;
        settings.control_reply_limit = opt_.controlReplyLimit;
        strand = s->ex;
        run = upgrade(std::move(s), std::move(up), settings);
    }
    // The hand-over runs right after the upgrade, on the same strand.
    co_await asio::co_spawn(strand, std::move(run), asio::use_awaitable);
}

asio::awaitable<void> WSTunnel::upgrade(std::shared_ptr<wsTunnelSession> s, httpkit::ws::Upgrade up,
                                        httpkit::ws::Settings settings) {
    boost::system::error_code ec;
    auto conn = co_await httpkit::ws::accept(std::move(up), settings, ec);
    if (conn) handOver(s, std::move(conn));
}

// The one place where a client connection meets its session: the first one within the attach
// wait bridges it, any other is closed at once and leaves the session alone.
void WSTunnel::handOver(const std::shared_ptr<wsTunnelSession>& s, std::unique_ptr<httpkit::ws::Connection> c) {
    if (s->state != wsTunnelSession::State::waiting) {
        c->close();
        return;
    }
    s->state = wsTunnelSession::State::bridged;
    s->attach.cancel();
    s->client = std::move(c);
    asio::co_spawn(s->ex, bridge(s), asio::detached);
}

asio::awaitable<void> WSTunnel::bridge(std::shared_ptr<wsTunnelSession> s) {
    asio::co_spawn(s->ex, clientToTarget(s), asio::detached);
    // A failure here shows in the loop below.
    co_await s->client->write(false, asio::buffer(openMessage));
    boost::beast::flat_buffer buf;
    for (;;) {
        bool binary = false;
        auto ec = co_await s->target->read(buf, binary);
        if (ec) {
            if (s->state == wsTunnelSession::State::bridged && !s->client->is_closed()) {
                // The closed message gets a bounded time: a client that does not read is let go.
                s->grace.expires_after(opt_.controlReplyLimit);
                s->grace.async_wait([s](boost::system::error_code gec) {
                    if (!gec) s->client->close();
                });
                co_await s->client->write(false, asio::buffer(closedMessage));
                s->grace.cancel();
            }
            teardown(s);
            co_return;
        }
        ec = co_await s->client->write(binary, buf.data());
        if (ec) {
            teardown(s);
            co_return;
        }
        if (buf.capacity() > keptBufferBytes) buf = boost::beast::flat_buffer();
    }
}

asio::awaitable<void> WSTunnel::clientToTarget(std::shared_ptr<wsTunnelSession> s) {
    boost::beast::flat_buffer buf;
    for (;;) {
        bool binary = false;
        auto ec = co_await s->client->read(buf, binary);
        if (ec) {
            // The client is gone: nobody is left to relay to.
            teardown(s);
            co_return;
        }
        ec = co_await s->target->write(binary, buf.data());
        if (ec) {
            // The target is gone; the other pump tells the client and tears down.
            s->target->close();
            co_return;
        }
        if (buf.capacity() > keptBufferBytes) buf = boost::beast::flat_buffer();
    }
}

void WSTunnel::teardown(const std::shared_ptr<wsTunnelSession>& s) {
    s->state = wsTunnelSession::State::ended;
    s->attach.cancel();
    s->grace.cancel();
    if (s->client) s->client->close();
    s->target->close();
    forget(*s);
}

void WSTunnel::endTarget(const std::shared_ptr<wsTunnelSession>& s) {
    s->target->close();
    if (s->state == wsTunnelSession::State::waiting) {
        // The entry is gone, so only an attach that found it before can still hand over; the
        // bridge then meets the closed target at once. The attach wait has nothing left to end
        // and must not keep the session's thread busy.
        s->attach.cancel();
        return;
    }
    if (s->state != wsTunnelSession::State::bridged) return;
    // The target pump notices at its next read; one stuck writing to a client that does not read
    // is let go after the grace time.
    s->grace.expires_after(opt_.controlReplyLimit);
    s->grace.async_wait([self = shared_from_this(), s](boost::system::error_code ec) {
        if (!ec && s->state == wsTunnelSession::State::bridged) self->teardown(s);
    });
}

asio::awaitable<void> WSTunnel::Close(Context& ctx) {
    std::string id;
    json::value v;
    if (httpkit::parse_first_json(ctx.req().body, v) && v.is_object()) {
        if (const auto* m = memberOf(v.get_object(), "sessionId"); m && m->is_string()) id = m->get_string();
    }
    std::shared_ptr<wsTunnelSession> s;
    {
        std::lock_guard lk(mu);
        if (auto it = sessions.find(id); it != sessions.end()) {
            s = it->second;
            sessions.erase(it);
        }
    }
    if (s) asio::post(s->ex, [self = shared_from_this(), s] { self->endTarget(s); });
    ctx.json(200, R"({"ok":true})");
    co_return;
}

void WSTunnel::startSweep() {
    sweep_timer_ = std::make_unique<asio::steady_timer>(sweep_strand_);
    asio::post(sweep_strand_, [self = shared_from_this()] { self->gc(); });
}

void WSTunnel::gc() {
    sweep_timer_->expires_after(opt_.sweepInterval);
    sweep_timer_->async_wait([self = shared_from_this()](boost::system::error_code ec) {
        if (ec) return;
        const auto now = Clock::now();
        {
            std::lock_guard lk(self->mu);
            if (self->closed_) return;
            for (auto it = self->sessions.begin(); it != self->sessions.end();) {
                auto s = it->second;
                if (now - s->createdAt > self->opt_.maxAge) {
                    it = self->sessions.erase(it);
                    asio::post(s->ex, [self, s] { self->endTarget(s); });
                } else {
                    ++it;
                }
            }
        }
        self->gc();
    });
}

bool WSTunnel::CloseAll() {
    std::map<std::string, std::shared_ptr<wsTunnelSession>, std::less<>> all;
    {
        std::lock_guard lk(mu);
        closed_ = true;
        all.swap(sessions);
    }
    asio::post(sweep_strand_, [self = shared_from_this()] { self->sweep_timer_->cancel(); });
    std::vector<std::future<void>> done;
    for (auto& entry : all) {
        auto& s = entry.second;
        auto p = std::make_shared<std::promise<void>>();
        done.push_back(p->get_future());
        asio::post(s->ex, [self = shared_from_this(), s, p] {
            self->teardown(s);
            p->set_value();
        });
    }
    const auto until = Clock::now() + std::chrono::seconds(2);
    for (auto& f : done) f.wait_until(until);
    // What is left are pumps meeting their closed sockets and dials running into their limit.
    return io_->stop(opt_.dialTimeout + std::chrono::seconds(1));
}

std::shared_ptr<void> closeOnRelease(std::shared_ptr<WSTunnel> t) {
    return std::shared_ptr<void>(nullptr, [t](void*) { t->CloseAll(); });
}

void mountWSTunnel(httpkit::Router& r, std::shared_ptr<WSTunnel> t) {
    r.post("/v1/proxy/ws/connect", [t](Context& c) { return t->Connect(c); });
    r.get("/v1/proxy/ws/attach", [t](Context& c) { return t->Attach(c); });
    r.post("/v1/proxy/ws/close", [t](Context& c) { return t->Close(c); });
}

}  // namespace tavirex::proxy
