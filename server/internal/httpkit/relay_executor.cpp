#include "httpkit/relay_executor.hpp"

#include <curl/curl.h>
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include "httpkit/context.hpp"

namespace tavirex::httpkit {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kRedirectBodyDiscard = 64 * 1024;
constexpr const char* kDefaultUserAgent = "Tavirex/1.0";

std::string env_any(const char* upper, const char* lower) {
    for (const char* name : {upper, lower})
        if (const char* v = std::getenv(name); v && *v) return v;
    return {};
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

std::string to_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = lower(c);
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

bool is_loopback_host(std::string_view host) {
    std::string h = to_lower(host);
    if (!h.empty() && h.back() == '.') h.pop_back();
    if (h == "localhost" || h.ends_with(".localhost")) return true;
    if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    in6_addr a6{};
    in_addr a4{};
    if (::inet_pton(AF_INET, h.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
    if (::inet_pton(AF_INET6, h.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
    return false;
}

bool is_redirect_status(int s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

// The host of an absolute URL as written (an IPv6 address in brackets), lower-cased, or "".
// Parsed here rather than by curl's URL API, which took a tenth of a small exchange's time.
std::string url_host(const std::string& url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed || !parsed->has_authority()) return {};
    return to_lower(parsed->encoded_host());
}

std::string url_scheme(const std::string& url) {
    auto p = url.find("://");
    return p == std::string::npos ? std::string() : to_lower(url.substr(0, p));
}

// Credentials go on to the host they were meant for and its subdomains only.
bool same_or_subdomain(const std::string& to, const std::string& from) {
    if (to == from) return true;
    return to.size() > from.size() && to.ends_with(from) && to[to.size() - from.size() - 1] == '.';
}

bool is_sensitive(std::string_view name) {
    return iequals(name, "Authorization") || iequals(name, "Www-Authenticate") || iequals(name, "Cookie") ||
           iequals(name, "Cookie2");
}

}  // namespace

ProxySettings ProxySettings::from_environment() {
    ProxySettings p;
    p.http = env_any("HTTP_PROXY", "http_proxy");
    p.https = env_any("HTTPS_PROXY", "https_proxy");
    p.no_proxy = env_any("NO_PROXY", "no_proxy");
    return p;
}

std::string ProxySettings::for_url(const std::string& url) const {
    if (http.empty() && https.empty()) return {};
    if (is_loopback_host(url_host(url))) return {};
    std::string scheme = url_scheme(url);
    if (scheme == "https") return https;
    if (scheme == "http") return http;
    return {};
}

std::string RelayExecutor::check_header(std::string_view name, std::string_view value) {
    if (name.empty() || !is_token(name)) return "invalid header field name \"" + std::string(name) + "\"";
    for (char c : value)
        if (c == '\r' || c == '\n' || c == '\0')
            return "invalid header field value for \"" + std::string(name) + "\"";
    return {};
}

// ---- the state one exchange shares between its strand and its lane ----

class RelayWaits;

struct RelayCall::State : std::enable_shared_from_this<State> {
    explicit State(asio::any_io_executor ex);

    asio::any_io_executor strand;
    // Strand only: the waiting handler, resumed directly by the wake-up, which runs on the strand
    // anyway (a timer would cost one more trip through the I/O context).
    RelayWaits* waits;
    struct Waiter {
        virtual ~Waiter() = default;
        virtual void complete(boost::system::error_code ec) = 0;
    };
    std::unique_ptr<Waiter> waiter;
    asio::cancellation_slot waiter_slot;
    bool notified = false;
    template <class Handler>
    void arm_waiter(Handler&& h);
    void complete_waiter(boost::system::error_code ec, bool deferred);

    RelayRequest req;

    // Lane only.
    RelayLane* core = nullptr;
    CURL* easy = nullptr;
    curl_slist* slist = nullptr;
    std::string method;
    std::string url;
    // The first hop's host, taken at the first redirect.
    std::string first_host;
    std::optional<std::string> body;
    std::vector<Header> fields;
    int redirects = 0;
    std::optional<Clock::time_point> deadline;
    Clock::time_point started{};
    bool watch_told = false;
    int hop_status = 0;
    std::vector<Header> hop_fields;
    bool hop_done_head = false;
    bool hop_redirect = false;
    bool hop_cut = false;
    std::size_t hop_discarded = 0;
    bool refused = false;
    std::size_t body_bytes = 0;
    bool over_limit = false;
    char errbuf[CURL_ERROR_SIZE] = {};

    // Shared, under mu.
    std::mutex mu;
    bool head_ready = false;
    RelayHead head;
    bool gzip = false;
    std::deque<std::string> pieces;
    std::size_t queued = 0;
    bool paused = false;
    bool resume_asked = false;
    bool ended = false;
    RelayEnd end = RelayEnd::ok;
    std::string error;
    std::string body_buf;
    bool notify_posted = false;
    // The exchange has run long enough that its client is worth watching.
    bool watch_due = false;

    // Wakes the strand; call with mu held, then post the returned flag's work after unlocking.
    bool want_notify() {
        if (notify_posted) return false;
        notify_posted = true;
        return true;
    }
    template <class Submit>
    void notify(Submit submit) {
        submit(strand, [self = shared_from_this()] {
            {
                std::lock_guard lk(self->mu);
                self->notify_posted = false;
            }
            self->notified = true;
            self->complete_waiter({}, false);
        });
    }
    void post_notify() {
        notify([](auto& ex, auto&& f) { asio::post(ex, std::forward<decltype(f)>(f)); });
    }
    // From a thread of the strand's I/O context: runs the wake-up, and the handler it resumes, at
    // once when the strand is free.
    void dispatch_notify() {
        notify([](auto& ex, auto&& f) { asio::dispatch(ex, std::forward<decltype(f)>(f)); });
    }
};

using State = RelayCall::State;

// The waiting handlers of an I/O context. A waiting handler is held by its exchange, which its
// coroutine holds in turn; when the context goes away with exchanges still waiting, this service
// destroys their handlers, as the context does with the operations of its own objects.
class RelayWaits : public asio::execution_context::service {
public:
    using key_type = RelayWaits;
    static inline asio::execution_context::id id;
    explicit RelayWaits(asio::execution_context& ctx) : service(ctx) {}

    void add(State* s) {
        std::lock_guard lk(mu_);
        waiting_.insert(s);
    }
    void remove(State* s) {
        std::lock_guard lk(mu_);
        waiting_.erase(s);
    }

private:
    void shutdown() override {
        std::vector<std::shared_ptr<State>> all;
        {
            std::lock_guard lk(mu_);
            for (State* s : waiting_) all.push_back(s->shared_from_this());
            waiting_.clear();
        }
        for (auto& s : all) {
            std::unique_ptr<State::Waiter> h = std::move(s->waiter);
            s->waiter_slot = {};
        }
    }

    std::mutex mu_;
    std::unordered_set<State*> waiting_;
};

State::State(asio::any_io_executor ex)
    : strand(ex), waits(&asio::use_service<RelayWaits>(asio::query(strand, asio::execution::context))) {}

template <class Handler>
void State::arm_waiter(Handler&& h) {
    struct Impl final : Waiter {
        explicit Impl(Handler&& x) : h(std::move(x)) {}
        void complete(boost::system::error_code ec) override { std::move(h)(ec); }
        std::decay_t<Handler> h;
    };
    asio::cancellation_slot slot = asio::get_associated_cancellation_slot(h);
    waiter = std::make_unique<Impl>(std::forward<Handler>(h));
    waits->add(this);
    if (slot.is_connected()) {
        waiter_slot = slot;
        slot.assign([this](asio::cancellation_type) { complete_waiter(asio::error::operation_aborted, true); });
    }
}

// On the strand. `deferred` when called from inside the cancellation of the wait itself.
void State::complete_waiter(boost::system::error_code ec, bool deferred) {
    if (!waiter) return;
    waits->remove(this);
    if (!deferred && waiter_slot.is_connected()) waiter_slot.clear();
    waiter_slot = {};
    // Out of the state first: resuming the handler may end the exchange and free the state.
    std::unique_ptr<Waiter> h = std::move(waiter);
    if (deferred)
        asio::post(strand, [h = std::move(h), ec] { h->complete(ec); });
    else
        h->complete(ec);
}

// One multi handle and the exchanges on it, bound to one I/O context: its passes run on a strand of
// that context, so that an exchange and the connection that asked for it share a thread, and
// handing an exchange over or waking its handler costs a queued handler rather than a thread's
// wake-up. curl's sockets sit in the lane's own epoll set, whose descriptor the I/O context watches;
// curl's timer is a timer of the context.
struct RelayLane : std::enable_shared_from_this<RelayLane> {
    enum class Op { add, cancel, resume };
    struct Command {
        Op op;
        std::shared_ptr<State> st;
    };

    RelayLane(asio::any_io_executor base, asio::io_context* io, ProxySettings p)
        : strand(asio::make_strand(base)), watch(strand), timer(strand), io(io), proxies(std::move(p)) {}

    asio::strand<asio::any_io_executor> strand;
    // Readable when one of curl's sockets has an event.
    asio::posix::stream_descriptor watch;
    asio::steady_timer timer;
    // The context, when it is an io_context (whether it has stopped tells how to stop the lane).
    asio::io_context* io;
    ProxySettings proxies;

    // Commands from the callers' strands, under mu; one pass is posted for a run of them.
    std::mutex mu;
    std::vector<Command> commands;
    bool pass_posted = false;
    bool stopped = false;
    std::atomic<std::size_t> count{0};

    // Strand only.
    bool opened = false;
    bool torn_down = false;
    bool watching = false;
    Clock::time_point timer_due = Clock::time_point::max();
    CURLM* multi = nullptr;
    int epoll_fd = -1;  // owned by `watch`
    // When curl wants to be driven for its time-outs; max() for no request.
    Clock::time_point curl_due = Clock::time_point::max();
    std::unordered_map<CURL*, std::shared_ptr<State>> active;
    // Finished easy handles kept for the next exchanges: their set-up is the costly part of a small
    // exchange, and the connection pool belongs to the multi handle anyway.
    std::vector<CURL*> spare;
    static constexpr std::size_t kMaxSpare = 256;
    // Exchanges to wake once this pass is over.
    std::vector<std::shared_ptr<State>> wake_list;
    // Bytes of buffered bodies since memory was last handed back to the system.
    std::size_t buffered_since_trim = 0;
    Clock::time_point last_finish{};
    // Every 100 ms while exchanges run, the long ones are marked so that their clients are watched.
    Clock::time_point last_sweep{};
    void sweep();

    void send(Op op, std::shared_ptr<State> st) {
        bool post;
        {
            std::lock_guard lk(mu);
            if (stopped) {
                if (op == Op::add) fail_now(*st, "relay stopped");
                return;
            }
            commands.push_back({op, std::move(st)});
            post = !pass_posted;
            pass_posted = true;
        }
        if (post) post_pass();
    }

    void post_pass() {
        asio::post(strand, [w = weak_from_this()] {
            if (auto self = w.lock()) self->pass();
        });
    }

    static void fail_now(State& st, std::string text) {
        bool post;
        {
            std::lock_guard lk(st.mu);
            st.ended = true;
            st.end = RelayEnd::failed_before_head;
            st.error = std::move(text);
            post = st.want_notify();
        }
        if (post) st.post_notify();
    }

    // Takes no more commands; the exchanges still queued to start fail with `text`.
    void refuse_commands(const char* text) {
        std::vector<Command> left;
        {
            std::lock_guard lk(mu);
            stopped = true;
            left.swap(commands);
        }
        for (auto& c : left)
            if (c.op == Op::add) fail_now(*c.st, text);
    }

    // Queues the wake-up of `s`'s strand for the end of this pass; call with s.mu not held.
    void wake_later(State& s) { wake_list.push_back(s.shared_from_this()); }
    void flush_wakes();

    bool open();
    void pass(bool events = false);
    void drain();
    void settle();
    void rearm();
    void watch_events();
    void teardown();
    void stop();
    void add(const std::shared_ptr<State>& st);
    bool configure(State& st);
    void done(CURL* easy, CURLcode rc);
    void finish(const std::shared_ptr<State>& st, RelayEnd end, std::string error);
    void resume(State& st);
    void release(CURL* easy);

    static int on_socket(CURL* easy, curl_socket_t fd, int what, void* core, void* socketp);
    static int on_timer(CURLM* multi, long timeout_ms, void* core);
    static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* p);
    static std::size_t on_write(char* data, std::size_t size, std::size_t n, void* p);
    static curl_socket_t on_open(void* p, curlsocktype purpose, curl_sockaddr* addr);
};

int RelayLane::on_socket(CURL*, curl_socket_t fd, int what, void* p, void*) {
    auto& c = *static_cast<RelayLane*>(p);
    if (what == CURL_POLL_REMOVE) {
        // The socket may already be closed, which took it out of the set.
        ::epoll_ctl(c.epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
        return 0;
    }
    epoll_event ev{};
    ev.data.fd = fd;
    if (what & CURL_POLL_IN) ev.events |= EPOLLIN;
    if (what & CURL_POLL_OUT) ev.events |= EPOLLOUT;
    if (::epoll_ctl(c.epoll_fd, EPOLL_CTL_MOD, fd, &ev) != 0 && errno == ENOENT)
        ::epoll_ctl(c.epoll_fd, EPOLL_CTL_ADD, fd, &ev);
    return 0;
}

int RelayLane::on_timer(CURLM*, long timeout_ms, void* p) {
    auto& c = *static_cast<RelayLane*>(p);
    c.curl_due = timeout_ms < 0 ? Clock::time_point::max() : Clock::now() + std::chrono::milliseconds(timeout_ms);
    return 0;
}

// Every exchange of a lane waits on a strand of the lane's own context, and this runs on a thread
// of it: each wake-up goes straight to its strand, and runs there at once when the strand is free.
void RelayLane::flush_wakes() {
    std::vector<std::shared_ptr<State>> batch;
    batch.swap(wake_list);
    for (const auto& st : batch) st->dispatch_notify();
}

// The library is set up with the first exchange rather than at start-up, so that start-up does not
// wait for the TLS library to load.
bool RelayLane::open() {
    opened = true;
    static std::once_flag global;
    std::call_once(global, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    multi = curl_multi_init();
    epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    boost::system::error_code ec;
    if (epoll_fd >= 0) {
        watch.assign(epoll_fd, ec);
        if (ec) ::close(epoll_fd);
    }
    if (!multi || epoll_fd < 0 || ec) {
        refuse_commands("cannot start the relay");
        if (multi) curl_multi_cleanup(multi);
        multi = nullptr;
        epoll_fd = -1;
        return false;
    }
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &RelayLane::on_socket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &RelayLane::on_timer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    // Idle connections kept for reuse. curl's own default follows the number of handles in the
    // multi handle, which here is only the exchanges running at the moment, so the end of a burst
    // would close most of its connections and the next one open them again.
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 256L);
    return true;
}

// On the strand, once the lane has stopped taking commands (or could not open): ends every
// exchange and frees curl. The epoll descriptor goes with `watch`.
void RelayLane::teardown() {
    if (torn_down) return;
    torn_down = true;
    if (multi) {
        while (!active.empty()) finish(active.begin()->second, RelayEnd::cancelled, "relay stopped");
        flush_wakes();
        for (CURL* e : spare) curl_easy_cleanup(e);
        spare.clear();
        curl_multi_cleanup(multi);
        multi = nullptr;
    }
    boost::system::error_code ec;
    timer.cancel();
    watch.close(ec);
    epoll_fd = -1;
}

void RelayLane::sweep() {
    auto now = Clock::now();
    if (now - last_sweep < std::chrono::milliseconds(100)) return;
    last_sweep = now;
    auto old = now - std::chrono::milliseconds(100);
    for (auto& [easy, st] : active) {
        if (st->watch_told || st->started > old) continue;
        st->watch_told = true;
        bool wake;
        {
            std::lock_guard lk(st->mu);
            st->watch_due = true;
            wake = st->want_notify();
        }
        if (wake) wake_later(*st);
    }
}

// One pass: the commands, the socket events (when the context saw some), curl's time-outs and the
// finished exchanges, then the next waits, then the wake-ups.
void RelayLane::pass(bool events) {
    if (torn_down) return;
    if (!opened && !open()) return;
    std::vector<Command> batch;
    {
        std::lock_guard lk(mu);
        batch.swap(commands);
        pass_posted = false;
    }
    for (auto& c : batch) {
        switch (c.op) {
        case Op::add:
            add(c.st);
            break;
        case Op::cancel:
            if (c.st->easy) finish(c.st, RelayEnd::cancelled, "cancelled");
            break;
        case Op::resume:
            resume(*c.st);
            break;
        }
    }
    batch.clear();
    if (events) drain();
    settle();
    sweep();

    // Large bodies leave the allocator holding their pages; once the lane has been idle for a
    // moment (and the answers are written), they go back to the system.
    if (active.empty() && buffered_since_trim >= (32u << 20) && Clock::now() - last_finish > std::chrono::seconds(1)) {
        ::malloc_trim(0);
        buffered_since_trim = 0;
    }
    rearm();
    flush_wakes();
}

// Hands curl the events of its sockets.
void RelayLane::drain() {
    epoll_event events[64];
    int running = 0;
    for (;;) {
        int n = ::epoll_wait(epoll_fd, events, 64, 0);
        for (int i = 0; i < n; ++i) {
            int mask = 0;
            if (events[i].events & EPOLLIN) mask |= CURL_CSELECT_IN;
            if (events[i].events & EPOLLOUT) mask |= CURL_CSELECT_OUT;
            if (events[i].events & (EPOLLERR | EPOLLHUP)) mask |= CURL_CSELECT_ERR;
            curl_multi_socket_action(multi, events[i].data.fd, mask, &running);
        }
        if (n < 64) break;
    }
}

// curl's due time-outs and the exchanges that ended.
void RelayLane::settle() {
    int running = 0;
    // Finished exchanges can start redirects, which ask to be driven at once: loop until quiet.
    for (int round = 0; round < 16; ++round) {
        if (curl_due <= Clock::now()) {
            curl_due = Clock::time_point::max();
            curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
        }
        bool any = false;
        int left = 0;
        while (CURLMsg* m = curl_multi_info_read(multi, &left))
            if (m->msg == CURLMSG_DONE) {
                any = true;
                done(m->easy_handle, m->data.result);
            }
        if (!any && curl_due > Clock::now()) break;
    }
}

// The wait for socket events (once armed it stays armed until it fires) and the timer for the
// earliest of curl's time-out, the next sweep and the memory hand-back.
void RelayLane::rearm() {
    if (!watching) watch_events();
    auto due = curl_due;
    if (!active.empty()) due = std::min(due, last_sweep + std::chrono::milliseconds(100));
    if (active.empty() && buffered_since_trim >= (32u << 20)) due = std::min(due, last_finish + std::chrono::seconds(1) + std::chrono::milliseconds(1));
    if (due == Clock::time_point::max()) return;
    if (due <= Clock::now()) {
        bool post;
        {
            std::lock_guard lk(mu);
            post = !pass_posted;
            pass_posted = true;
        }
        if (post) post_pass();
        return;
    }
    // A timer already due earlier serves: its pass arms the next one.
    if (due >= timer_due) return;
    timer_due = due;
    timer.expires_at(due);
    timer.async_wait([w = weak_from_this()](boost::system::error_code ec) {
        if (ec == asio::error::operation_aborted) return;
        if (auto self = w.lock()) {
            self->timer_due = Clock::time_point::max();
            self->pass();
        }
    });
}

void RelayLane::watch_events() {
    watching = true;
    watch.async_wait(asio::posix::descriptor_base::wait_read, [w = weak_from_this()](boost::system::error_code ec) {
        auto self = w.lock();
        if (!self || ec || self->torn_down) return;
        // Armed again before the events are taken: the I/O context reports only changes of the
        // epoll set's readiness, and one that came during the pass would be lost otherwise.
        self->watch_events();
        self->pass(true);
    });
}

// Stops taking commands and ends every exchange. When the context has stopped, or this thread runs
// it, the lane is torn down here and now; otherwise on its strand, which this waits for.
void RelayLane::stop() {
    refuse_commands("relay stopped");
    if (strand.running_in_this_thread() || (io && (io->stopped() || io->get_executor().running_in_this_thread()))) {
        teardown();
        return;
    }
    auto finished = std::make_shared<std::promise<void>>();
    auto done = finished->get_future();
    asio::post(strand, [self = shared_from_this(), finished] {
        self->teardown();
        finished->set_value();
    });
    // A context that stops meanwhile runs no more handlers: then the lane is torn down here.
    while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready)
        if (io && io->stopped()) {
            teardown();
            return;
        }
}

void RelayLane::add(const std::shared_ptr<State>& st) {
    State& s = *st;
    s.method = std::move(s.req.method);
    s.url = std::move(s.req.url);
    s.body = std::move(s.req.body);
    s.fields = std::move(s.req.headers);
    s.core = this;
    if (s.req.timeout.count() > 0) s.deadline = Clock::now() + s.req.timeout;
    if (!spare.empty()) {
        s.easy = spare.back();
        spare.pop_back();
    } else {
        s.easy = curl_easy_init();
    }
    if (!s.easy) {
        fail_now(s, "cannot create transfer");
        return;
    }
    active.emplace(s.easy, st);
    count.fetch_add(1, std::memory_order_relaxed);
    s.started = Clock::now();
    if (!configure(s)) {
        finish(st, RelayEnd::failed_before_head, s.errbuf[0] ? s.errbuf : "cannot create transfer");
        return;
    }
    curl_multi_add_handle(multi, s.easy);
}

// Sets up the easy handle for the next hop: URL, method, body, fields, time left, proxy.
bool RelayLane::configure(State& s) {
    CURL* e = s.easy;
    s.hop_status = 0;
    s.hop_fields.clear();
    s.hop_done_head = s.hop_redirect = s.hop_cut = s.refused = false;
    s.hop_discarded = 0;
    s.errbuf[0] = 0;

    curl_easy_setopt(e, CURLOPT_PRIVATE, &s);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, s.errbuf);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 32768L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 30L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 30L);
    curl_easy_setopt(e, CURLOPT_USERAGENT, kDefaultUserAgent);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &RelayLane::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &s);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &RelayLane::on_write);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &s);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &RelayLane::on_open);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &s);
    // A transfer stopped while its name is being resolved must not wait for the resolver.
    curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
    if (curl_easy_setopt(e, CURLOPT_URL, s.url.c_str()) != CURLE_OK) {
        std::snprintf(s.errbuf, sizeof s.errbuf, "malformed URL");
        return false;
    }

    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    if (s.method == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (s.body) {
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, s.body->data());
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(s.body->size()));
        if (s.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, s.method.c_str());
    } else if (s.method != "GET") {
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, s.method.c_str());
    }

    if (s.req.ask_gzip && s.method != "HEAD") {
        curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
        curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 1L);
    } else {
        curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, nullptr);
        curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    }

    // curl's own defaults that the description did not ask for are taken out.
    bool has_accept = false, has_expect = false, has_type = false;
    curl_slist_free_all(s.slist);
    s.slist = nullptr;
    auto append = [&](const std::string& line) {
        if (auto* n = curl_slist_append(s.slist, line.c_str())) s.slist = n;
    };
    for (const auto& h : s.fields) {
        has_accept |= iequals(h.name, "Accept");
        has_expect |= iequals(h.name, "Expect");
        has_type |= iequals(h.name, "Content-Type");
        append(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
    }
    if (!has_accept) append("Accept:");
    if (!has_expect) append("Expect:");
    if (!has_type && s.body) append("Content-Type:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, s.slist);

    long timeout_ms = 0;
    if (s.deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*s.deadline - Clock::now()).count();
        if (left <= 0) {
            std::snprintf(s.errbuf, sizeof s.errbuf, "timeout awaiting response headers");
            return false;
        }
        timeout_ms = static_cast<long>(left);
    }
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeout_ms);

    std::string proxy = proxies.for_url(s.url);
    curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(e, CURLOPT_NOPROXY, proxies.no_proxy.empty() ? nullptr : proxies.no_proxy.c_str());
    return true;
}

void RelayLane::resume(State& s) {
    if (!s.easy) return;
    {
        std::lock_guard lk(s.mu);
        s.paused = false;
        s.resume_asked = false;
    }
    curl_easy_pause(s.easy, CURLPAUSE_CONT);
}

void RelayLane::finish(const std::shared_ptr<State>& st, RelayEnd end, std::string error) {
    State& s = *st;
    if (s.easy) {
        curl_multi_remove_handle(multi, s.easy);
        release(s.easy);
        active.erase(s.easy);
        count.fetch_sub(1, std::memory_order_relaxed);
        s.easy = nullptr;
    }
    curl_slist_free_all(s.slist);
    s.slist = nullptr;
    buffered_since_trim += s.body_bytes;
    last_finish = Clock::now();
    bool wake;
    {
        std::lock_guard lk(s.mu);
        if (s.ended) return;
        s.ended = true;
        s.end = end;
        s.error = std::move(error);
        wake = s.want_notify();
    }
    if (wake) wake_later(s);
}

// Keeps a finished handle for reuse, with its options back to their defaults and nothing of the
// last exchange left pointing into its state.
void RelayLane::release(CURL* easy) {
    if (spare.size() >= kMaxSpare) {
        curl_easy_cleanup(easy);
        return;
    }
    curl_easy_reset(easy);
    spare.push_back(easy);
}

void RelayLane::done(CURL* easy, CURLcode rc) {
    auto it = active.find(easy);
    if (it == active.end()) return;
    std::shared_ptr<State> st = it->second;
    State& s = *st;
    auto text = [&] { return std::string(s.errbuf[0] ? s.errbuf : curl_easy_strerror(rc)); };

    bool usable_redirect = s.hop_redirect && (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && s.hop_cut) ||
                                              rc == CURLE_PARTIAL_FILE || rc == CURLE_RECV_ERROR);
    if (usable_redirect) {
        char* loc = nullptr;
        curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &loc);
        if (!loc || !*loc) return finish(st, RelayEnd::failed_before_head, "failed to parse Location header");
        std::string next = loc;
        if (s.redirects >= s.req.max_redirects)
            return finish(st, RelayEnd::failed_before_head,
                          "stopped after " + std::to_string(s.req.max_redirects) + " redirects");
        if (s.req.check_redirect)
            if (std::string why = s.req.check_redirect(next); !why.empty())
                return finish(st, RelayEnd::failed_before_head, why);
        if ((s.hop_status == 301 || s.hop_status == 302 || s.hop_status == 303) && s.method != "HEAD") {
            s.method = "GET";
            s.body.reset();
        }
        if (s.redirects == 0) s.first_host = url_host(s.url);
        if (!same_or_subdomain(url_host(next), s.first_host))
            std::erase_if(s.fields, [](const Header& h) { return is_sensitive(h.name); });
        ++s.redirects;
        s.url = std::move(next);
        curl_multi_remove_handle(multi, easy);
        if (!configure(s)) return finish(st, RelayEnd::failed_before_head, text());
        curl_multi_add_handle(multi, easy);
        return;
    }

    bool head;
    {
        std::lock_guard lk(s.mu);
        head = s.head_ready;
    }
    if (s.over_limit) return finish(st, RelayEnd::too_large, "response body too large");
    if (rc == CURLE_OK && s.hop_redirect) return finish(st, RelayEnd::failed_before_head, text());
    if (rc == CURLE_OK) return finish(st, RelayEnd::ok, {});
    if (!head) {
        if (s.refused && rc == CURLE_COULDNT_CONNECT) return finish(st, RelayEnd::failed_before_head, s.req.refused_text);
        return finish(st, RelayEnd::failed_before_head, text());
    }
    finish(st, RelayEnd::failed_reading, text());
}

std::size_t RelayLane::on_header(char* data, std::size_t size, std::size_t n, void* p) {
    auto& s = *static_cast<State*>(p);
    std::size_t len = size * n;
    if (s.hop_done_head) return len;  // trailers
    std::string_view line(data, len);
    if (line.starts_with("HTTP/")) {
        s.hop_fields.clear();
        s.hop_status = 0;
        auto sp = line.find(' ');
        if (sp != std::string_view::npos) {
            auto code = line.substr(sp + 1, 3);
            int v = 0;
            for (char c : code) v = (c >= '0' && c <= '9') ? v * 10 + (c - '0') : -1000;
            s.hop_status = v > 0 ? v : 0;
        }
        return len;
    }
    if (line == "\r\n" || line == "\n") {
        if (s.hop_status >= 100 && s.hop_status < 200 && s.hop_status != 101) return len;
        bool has_location = false;
        for (const auto& h : s.hop_fields) has_location |= iequals(h.name, "Location");
        s.hop_done_head = true;
        if (is_redirect_status(s.hop_status) && has_location && s.redirects <= s.req.max_redirects) {
            s.hop_redirect = true;
            return len;
        }
        RelayHead head;
        head.status = s.hop_status;
        bool gz = false;
        if (s.req.ask_gzip && s.method != "HEAD")
            for (const auto& h : s.hop_fields)
                if (iequals(h.name, "Content-Encoding") && iequals(trim(h.value), "gzip")) gz = true;
        for (auto& h : s.hop_fields) {
            if (iequals(h.name, "Transfer-Encoding")) continue;
            if (gz && (iequals(h.name, "Content-Encoding") || iequals(h.name, "Content-Length"))) continue;
            head.headers.push_back(std::move(h));
        }
        s.hop_fields.clear();
        bool post = false;
        {
            std::lock_guard lk(s.mu);
            s.head = std::move(head);
            s.gzip = gz;
            s.head_ready = true;
            if (!s.req.buffered) post = s.want_notify();
        }
        if (post) s.core->wake_later(s);
        return len;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !s.hop_fields.empty()) {
        auto more = trim(line);
        if (!more.empty()) {
            s.hop_fields.back().value += ' ';
            s.hop_fields.back().value += more;
        }
        return len;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return len;
    // A peer may send a header block without bound; curl caps each line, this caps the count.
    if (s.hop_fields.size() >= 1000) return 0;
    s.hop_fields.push_back({std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
    return len;
}

std::size_t RelayLane::on_write(char* data, std::size_t size, std::size_t n, void* p) {
    auto& s = *static_cast<State*>(p);
    std::size_t len = size * n;
    if (s.hop_redirect) {
        s.hop_discarded += len;
        if (s.hop_discarded > kRedirectBodyDiscard) {
            s.hop_cut = true;
            return 0;
        }
        return len;
    }
    if (s.req.buffered) {
        if (s.req.max_body && s.body_bytes + len > s.req.max_body) {
            s.over_limit = true;
            return 0;
        }
        s.body_bytes += len;
        s.body_buf.append(data, len);
        return len;
    }
    bool post;
    {
        std::lock_guard lk(s.mu);
        if (s.queued >= RelayExecutor::stream_window) {
            s.paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        s.pieces.emplace_back(data, len);
        s.queued += len;
        post = s.want_notify();
    }
    if (post) s.core->wake_later(s);
    return len;
}

curl_socket_t RelayLane::on_open(void* p, curlsocktype purpose, curl_sockaddr* addr) {
    auto& s = *static_cast<State*>(p);
    if (purpose == CURLSOCKTYPE_IPCXN && s.req.refuse_peer &&
        s.req.refuse_peer(&addr->addr, static_cast<socklen_t>(addr->addrlen))) {
        s.refused = true;
        return CURL_SOCKET_BAD;
    }
    return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

// ---- the executor ----

namespace {

// Each executor has a number of its own, so that a thread's cached look-up can never name a lane
// of an executor that is gone.
std::atomic<std::uint64_t> next_executor_id{1};

}  // namespace

RelayExecutor::RelayExecutor(ProxySettings proxies)
    : id_(next_executor_id.fetch_add(1, std::memory_order_relaxed)), proxies_(std::move(proxies)) {}

std::shared_ptr<RelayExecutor> RelayExecutor::create(ProxySettings proxies) {
    return std::shared_ptr<RelayExecutor>(new RelayExecutor(std::move(proxies)));
}

RelayLane& RelayExecutor::lane_for(const asio::any_io_executor& ex) {
    const asio::execution_context* ctx = &asio::query(ex, asio::execution::context);
    // The lane of the context this thread last asked for: with one context per I/O thread, nearly
    // always the answer.
    struct Last {
        std::uint64_t exec = 0;
        const asio::execution_context* ctx = nullptr;
        RelayLane* lane = nullptr;
    };
    thread_local Last last;
    if (last.exec == id_ && last.ctx == ctx) return *last.lane;
    std::lock_guard lk(lanes_mu_);
    RelayLane* found = nullptr;
    for (auto& [c, lane] : lanes_)
        if (c == ctx) found = lane.get();
    if (!found) {
        // The lane's passes run on the context itself (not on the caller's strand, which belongs
        // to one connection).
        using IoExecutor = asio::io_context::executor_type;
        asio::io_context* io = nullptr;
        if (auto* strand = ex.target<asio::strand<IoExecutor>>()) io = &strand->get_inner_executor().context();
        else if (auto* plain = ex.target<IoExecutor>()) io = &plain->context();
        asio::any_io_executor base = io ? asio::any_io_executor(io->get_executor()) : ex;
        lanes_.emplace_back(ctx, std::make_shared<RelayLane>(base, io, proxies_));
        found = lanes_.back().second.get();
        // Made after the stop: it never opens, and fails its exchanges at once.
        found->stopped = stopped_;
    }
    last = {id_, ctx, found};
    return *found;
}

void RelayExecutor::stop() {
    std::vector<std::shared_ptr<RelayLane>> all;
    {
        std::lock_guard lk(lanes_mu_);
        stopped_ = true;
        for (auto& [c, lane] : lanes_) all.push_back(lane);
    }
    for (auto& lane : all) lane->stop();
}

RelayExecutor::~RelayExecutor() { stop(); }

std::size_t RelayExecutor::active() const {
    std::lock_guard lk(lanes_mu_);
    std::size_t n = 0;
    for (const auto& [c, lane] : lanes_) n += lane->count.load(std::memory_order_relaxed);
    return n;
}

// ---- one call, on its strand ----

RelayCall::RelayCall(std::shared_ptr<RelayExecutor> exec, asio::any_io_executor strand, RelayRequest req)
    : exec_(std::move(exec)), st_(std::make_shared<State>(strand)) {
    st_->req = std::move(req);
}

RelayCall::~RelayCall() { cancel(); }

void RelayCall::start(Context* watch) {
    if (started_) return;
    started_ = true;
    watch_ = watch;
    watching_ = watch != nullptr;
    lane_ = &exec_->lane_for(st_->strand);
    lane_->send(RelayLane::Op::add, st_);
}

void RelayCall::cancel() {
    if (!started_) return;
    {
        std::lock_guard lk(st_->mu);
        if (st_->ended) return;
    }
    lane_->send(RelayLane::Op::cancel, st_);
}

namespace {

// Waits for the next wake-up of `st`; returns early when the wait is cancelled.
asio::awaitable<void> wait_signal(State& st) {
    if (!st.notified)
        co_await asio::async_initiate<const asio::as_tuple_t<asio::use_awaitable_t<>>&, void(boost::system::error_code)>(
            [&st](auto handler) { st.arm_waiter(std::move(handler)); }, asio::as_tuple(asio::use_awaitable));
    st.notified = false;
}

}  // namespace

asio::awaitable<bool> RelayCall::wait_for(std::function<bool()> ready) {
    for (;;) {
        bool watch;
        {
            std::lock_guard lk(st_->mu);
            if (ready()) co_return true;
            // Watching the client costs a socket wait per wake-up: only exchanges that have run
            // for a while do it.
            watch = watching_ && st_->watch_due;
        }
        if (watch) {
            auto r = co_await (wait_signal(*st_) || watch_->wait_peer_closed());
            if (r.index() == 1) {
                if (std::get<1>(r)) {
                    client_gone_ = true;
                    cancel();
                    co_return false;
                }
                // The client sent more; its leaving can no longer be seen from here.
                watching_ = false;
            }
        } else {
            co_await wait_signal(*st_);
        }
    }
}

asio::awaitable<bool> RelayCall::wait_head() {
    State& s = *st_;
    if (!co_await wait_for([&] { return s.head_ready || s.ended; })) co_return false;
    std::lock_guard lk(s.mu);
    co_return s.head_ready;
}

asio::awaitable<bool> RelayCall::wait_end() {
    State& s = *st_;
    co_return co_await wait_for([&] { return s.ended; });
}

asio::awaitable<std::optional<std::string>> RelayCall::next_piece(std::size_t max) {
    State& s = *st_;
    if (!co_await wait_for([&] { return !s.pieces.empty() || s.ended; })) co_return std::nullopt;
    std::string out;
    bool resume = false;
    {
        std::lock_guard lk(s.mu);
        if (s.pieces.empty()) co_return std::nullopt;
        while (!s.pieces.empty() && out.size() < max) {
            std::string& front = s.pieces.front();
            std::size_t room = max - out.size();
            if (front.size() <= room) {
                if (out.empty()) out = std::move(front);
                else out += front;
                s.pieces.pop_front();
            } else {
                out.append(front, 0, room);
                front.erase(0, room);
            }
        }
        s.queued -= out.size();
        if (s.paused && !s.resume_asked && s.queued <= RelayExecutor::stream_window / 2) {
            s.resume_asked = true;
            resume = true;
        }
    }
    if (resume) lane_->send(RelayLane::Op::resume, st_);
    co_return out;
}

const RelayHead& RelayCall::head() const { return st_->head; }
RelayEnd RelayCall::end() const {
    std::lock_guard lk(st_->mu);
    return st_->end;
}
const std::string& RelayCall::error() const { return st_->error; }
std::string& RelayCall::body() { return st_->body_buf; }
bool RelayCall::decoded_gzip() const { return st_->gzip; }

}  // namespace tavirex::httpkit
