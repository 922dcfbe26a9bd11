/*
 * Wraps each request in three nested layers and writes its access line. The router registers
 * accessLogger first, so it encloses recovery, which in turn encloses localhostCORS and the route.
 * An exception therefore travels outwards to recovery, which turns it into a 500 answer, an ended
 * stream or a dropped connection, and the logger then records the resulting status. Finished lines
 * go into one AccessSink, whose mutex guards a text buffer shared by the request threads and its
 * writer thread; flushAccessLog waits for that buffer to drain.
 */
#include "server/middleware.hpp"

#include <execinfo.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include <boost/system/system_error.hpp>

#include "httpkit/json.hpp"
#include "httpkit/log.hpp"

namespace tavirex::server {
namespace asio = boost::asio;
using httpkit::Context;

namespace {

// Access lines are written by one thread of their own, so that a slow standard output never
// stalls an I/O thread. The writer collects lines for a moment (or until a batch is full) and
// writes them at once: waking it for every request would cost a system call per request. When
// the backlog is over its cap, new lines are dropped.
class AccessSink {
public:
    AccessSink() : colour_(::isatty(1) == 1), worker_([this] { loop(); }) {}
    ~AccessSink() {
        {
            std::lock_guard lk(mu_);
            stop_ = true;
        }
        // The flag is set under the lock, so the writer cannot miss it between testing its
        // condition and going to sleep. The join then waits until the remaining lines have been
        // handled.
        cv_.notify_one();
        worker_.join();
    }
    bool colour() const { return colour_; }
    void write(std::string_view line) {
        bool wake;
        {
            std::lock_guard lk(mu_);
            std::size_t before = pending_.size();
            // A line that would take the backlog past 8 MiB is dropped whole, so the output holds
            // no half lines from here and the request does not wait.
            if (before + line.size() > kMaxBacklog) return;
            pending_ += line;
            // Wakes the writer just twice per batch at most: for the first line, and for the line
            // that crosses kBatch. With 32700 bytes pending, a 100-byte line makes 32800, which
            // passes 32768 and notifies; the next line starts above the limit and does not.
            wake = before == 0 || (before < kBatch && pending_.size() >= kBatch);
        }
        if (wake) cv_.notify_one();
    }
    // Returns once every line written so far is on standard output.
    void flush() {
        std::unique_lock lk(mu_);
        // A non-zero count cuts the writer's gathering pause short, so a flush need not sit out
        // the full 20 ms.
        ++flush_waiters_;
        cv_.notify_one();
        // Both conditions are needed: the writer empties pending_ by swapping it out before the
        // bytes are written, and writing_ covers that gap.
        idle_cv_.wait(lk, [&] { return pending_.empty() && !writing_; });
        --flush_waiters_;
    }

private:
    static constexpr std::size_t kMaxBacklog = 8u << 20;
    static constexpr std::size_t kBatch = 32u << 10;
    static constexpr std::chrono::milliseconds kGather{20};
    // Runs on the worker thread. It holds the lock except during the write itself, so request
    // threads can go on appending while standard output is slow.
    void loop() {
        std::string out;
        std::unique_lock lk(mu_);
        for (;;) {
            cv_.wait(lk, [&] { return stop_ || !pending_.empty(); });
            // The first wait ends with the first line; this one lets more lines gather for up to
            // 20 ms, unless a stop, a flush or a full batch comes first.
            cv_.wait_for(lk, kGather, [&] { return stop_ || flush_waiters_ > 0 || pending_.size() >= kBatch; });
            // Swapping takes the whole batch without copying, and the cleared string handed back
            // keeps its capacity for the next lines.
            out.swap(pending_);
            writing_ = true;
            bool stop = stop_;
            lk.unlock();
            std::size_t off = 0;
            while (off < out.size()) {
                // A write may accept just part of the batch, so the loop goes on from the offset.
                // An error ends the batch, which keeps flush and the destructor from waiting on a
                // closed output.
                ssize_t n = ::write(1, out.data() + off, out.size() - off);
                if (n <= 0) break;
                off += static_cast<std::size_t>(n);
            }
            out.clear();
            lk.lock();
            writing_ = false;
            if (pending_.empty()) idle_cv_.notify_all();
            else if (flush_waiters_ > 0) continue;
            // Uses the stop flag as read before the write. If stop is set during the write, one
            // more round runs and picks up lines added meanwhile.
            if (stop && pending_.empty()) return;
        }
    }
    bool colour_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::condition_variable idle_cv_;
    std::string pending_;
    int flush_waiters_ = 0;
    bool writing_ = false;
    bool stop_ = false;
    // Declared last because members are initialised in declaration order: the thread uses the
    // mutex, the conditions and the flags as soon as it starts.
    std::thread worker_;
};

// The sink and its thread start at first use, and C++ makes that initialisation happen once even
// with concurrent callers. Destruction at normal exit writes out what is pending.
AccessSink& sink() {
    static AccessSink s;
    return s;
}

// "2025/03/07 - 09:05:02", recomputed once a second per thread.
const std::string& access_time() {
    // Being per thread, the cache needs no lock. The returned reference holds until the same
    // thread calls again, so it must not be kept across a co_await.
    thread_local std::time_t last = -1;
    thread_local std::string text;
    std::time_t now = std::time(nullptr);
    if (now != last) {
        last = now;
        text = httpkit::local_timestamp(" - ");
    }
    return text;
}

// Writes v / unit as a decimal without trailing zeros; `digits` must be the number of zeros in
// `unit`. For v = 1005000, unit = 1000000 and digits = 6, the remainder 5000 is padded to "005000"
// and trimmed to "005", giving "1.005".
void append_frac(std::string& out, std::int64_t v, std::int64_t unit, int digits) {
    out += std::to_string(v / unit);
    std::int64_t frac = v % unit;
    if (frac == 0) return;
    std::string f = std::to_string(frac);
    // Without the leading zeros, 1.005 would come out as 1.5.
    f.insert(0, static_cast<std::size_t>(digits) - f.size(), '0');
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += '.';
    out += f;
}

// Columns are counted in characters, not bytes: the "µ" of a duration takes two bytes in UTF-8 but
// one column.
std::size_t display_width(std::string_view s) { return httpkit::utf8_count(s); }

void pad_left(std::string& out, std::string_view s, std::size_t width) {
    std::size_t w = display_width(s);
    if (w < width) out.append(width - w, ' ');
    out += s;
}

void pad_right(std::string& out, std::string_view s, std::size_t width) {
    out += s;
    std::size_t w = display_width(s);
    if (w < width) out.append(width - w, ' ');
}

// A double-quoted string with Go-style escapes; printable UTF-8 is kept as it is.
void append_quoted(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            std::size_t n = httpkit::utf8_seq_len(s, i);
            // A zero length means no valid sequence starts here, so this single byte is escaped,
            // 0xff as \xff, and decoding resumes at the next one.
            if (n) {
                out.append(s.substr(i, n));
                i += n;
                continue;
            }
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
            ++i;
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\a': out += "\\a"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\v': out += "\\v"; break;
            default:
                // Remaining control characters are escaped too, so an escape sequence in a path
                // reaches the terminal as visible text.
                if (c < 0x20 || c == 0x7f) {
                    out += "\\x";
                    out += hex[c >> 4];
                    out += hex[c & 15];
                } else {
                    out += char(c);
                }
        }
        ++i;
    }
    out += '"';
}

// Codes outside 200 to 499, 1xx included, share the last colour.
std::string_view status_colour(int s) {
    if (s >= 200 && s < 300) return "\033[97;42m";
    if (s >= 300 && s < 400) return "\033[90;47m";
    if (s >= 400 && s < 500) return "\033[90;43m";
    return "\033[97;41m";
}

std::string_view method_colour(std::string_view m) {
    if (m == "GET") return "\033[97;44m";
    if (m == "POST") return "\033[97;46m";
    if (m == "PUT") return "\033[90;43m";
    if (m == "DELETE") return "\033[97;41m";
    if (m == "PATCH") return "\033[97;42m";
    if (m == "HEAD") return "\033[97;45m";
    if (m == "OPTIONS") return "\033[90;47m";
    return "\033[0m";
}

// Tells whether the peer has gone away. Two casts are needed because boost::system::system_error
// does not derive from std::system_error.
bool broken_connection(const std::exception& e) {
    if (auto* se = dynamic_cast<const boost::system::system_error*>(&e)) {
        auto code = se->code();
        return code == asio::error::broken_pipe || code == asio::error::connection_reset;
    }
    if (auto* se = dynamic_cast<const std::system_error*>(&e))
        return se->code() == std::errc::broken_pipe || se->code() == std::errc::connection_reset;
    return false;
}

constexpr std::array<std::string_view, 6> kAllowedOrigins = {
    "http://localhost:5173", "http://127.0.0.1:5173", "http://localhost:1420",
    "http://127.0.0.1:1420", "tauri://localhost",     "http://tauri.localhost",
};

}  // namespace

void flushAccessLog() { sink().flush(); }

std::string formatElapsed(std::chrono::nanoseconds d) {
    using namespace std::chrono;
    // Drops the fraction above one minute: 90.7 s becomes 90 s and prints as "1m30s". Exactly one
    // minute prints as "1m0s".
    if (d > minutes(1)) d = duration_cast<seconds>(d);
    std::int64_t ns = d.count();
    std::string out;
    if (ns < 0) {
        out += '-';
        ns = -ns;
    }
    if (ns == 0) return "0s";
    if (ns < 1000) return out + std::to_string(ns) + "ns";
    if (ns < 1000000) {
        append_frac(out, ns, 1000, 3);
        return out + "\u00b5s";
    }
    if (ns < 1000000000) {
        append_frac(out, ns, 1000000, 6);
        return out + "ms";
    }
    std::int64_t h = ns / 3600000000000LL;
    ns -= h * 3600000000000LL;
    std::int64_t m = ns / 60000000000LL;
    ns -= m * 60000000000LL;
    if (h) out += std::to_string(h) + "h";
    // Minutes are printed whenever hours are, even at zero, as in "1h0m5s".
    if (h || m) out += std::to_string(m) + "m";
    append_frac(out, ns, 1000000000, 9);
    return out + "s";
}

// Columns have minimum widths, so a longer value shifts the rest of its line and is not cut.
// Colour codes are added outside the padded fields and do not count towards their width.
std::string accessLine(std::string_view when, int status, std::chrono::nanoseconds elapsed,
                       std::string_view client_ip, std::string_view method, std::string_view path,
                       bool colour) {
    std::string line;
    line.reserve(96 + path.size());
    line += "[TAVIREX] ";
    line += when;
    line += " |";
    if (colour) line += status_colour(status);
    char st[16];
    std::snprintf(st, sizeof st, " %3d ", status);
    line += st;
    if (colour) line += "\033[0m";
    line += "| ";
    pad_left(line, formatElapsed(elapsed), 13);
    line += " | ";
    pad_left(line, client_ip, 15);
    line += " |";
    if (colour) line += method_colour(method);
    line += ' ';
    pad_right(line, method, 7);
    line += ' ';
    if (colour) line += "\033[0m";
    line += ' ';
    // Quoting keeps a line break inside the path from splitting the record in two.
    append_quoted(line, path);
    line += '\n';
    return line;
}

asio::awaitable<void> accessLogger(Context& ctx) {
    auto start = std::chrono::steady_clock::now();
    // The path as received, before any handler rewrites it.
    std::string path = ctx.req().path;
    if (!ctx.req().raw_query.empty()) {
        path += '?';
        path += ctx.req().raw_query;
    }
    std::exception_ptr failure;
    try {
        co_await ctx.next();
    } catch (...) {
        // The exception is held back so that a failed request gets its line too, then rethrown
        // below unchanged.
        failure = std::current_exception();
    }
    auto elapsed = std::chrono::steady_clock::now() - start;
    AccessSink& s = sink();
    s.write(accessLine(access_time(), ctx.res().status, elapsed, ctx.client_ip(), ctx.req().method, path,
                       s.colour()));
    if (failure) std::rethrow_exception(failure);
}

asio::awaitable<void> recovery(Context& ctx) {
    std::exception_ptr failure;
    try {
        co_await ctx.next();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_return;
    std::string what = "unknown failure";
    bool broken = false;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        what = e.what();
        broken = broken_connection(e);
    } catch (...) {
    }
    std::string report = "[Recovery] panic recovered:\n" + what + "\n";
    void* frames[64];
    int n = ::backtrace(frames, 64);
    char** names = ::backtrace_symbols(frames, n);
    // backtrace_symbols returns null on failure, and otherwise one allocated block holding all the
    // strings, so a single free releases everything.
    for (int i = 0; names && i < n; ++i) {
        report += "\t";
        report += names[i];
        report += "\n";
    }
    std::free(names);
    httpkit::log_error_line(report);
    // With the connection broken there is nobody to answer, so no 500 is prepared.
    if (broken || ctx.stream_failed()) {
        ctx.drop_connection();
        co_return;
    }
    ctx.abort();
    if (ctx.streaming()) {
        // The status is already on the wire; the stream ends here.
        ctx.close_after();
        co_return;
    }
    ctx.res().status = 500;
    ctx.res().body.clear();
    // These two headers described the discarded body. Others stay, among them the CORS headers set
    // earlier, without which an allowed page could not read the 500.
    ctx.res().headers.remove("Content-Type");
    ctx.res().headers.remove("Content-Length");
}

bool allowedOrigin(std::string_view origin) {
    // The rest must match exactly, scheme and port included; an empty origin matches nothing.
    if (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
    for (auto o : kAllowedOrigins)
        if (o == origin) return true;
    return false;
}

// A browser sends a "simple" cross-site request (a form post, a no-cors fetch) without asking
// first, and CORS only hides the answer from the page. So a request that changes something or
// makes the server reach out (the account API, the relay, the tunnel) is refused when a browser
// sends it from a page whose origin is neither allowed nor this server's own. Clients that are no
// browser send no Origin and are not affected; reading routes, the echo service and the public
// mock endpoints are served as before.
static bool crossSiteWrite(const httpkit::Request& req, std::string_view origin) {
    if (origin.empty() || req.method == "GET" || req.method == "HEAD") return false;
    std::string_view path(req.path);
    if (!path.starts_with("/api/") && !path.starts_with("/v1/proxy/")) return false;
    if (allowedOrigin(origin)) return false;
    std::string_view host = req.headers.get("Host");
    for (std::string_view scheme : {"http://", "https://"}) {
        if (!host.empty() && origin.size() == scheme.size() + host.size() && origin.starts_with(scheme) &&
            origin.substr(scheme.size()) == host)
            return false;
    }
    return true;
}

asio::awaitable<void> localhostCORS(Context& ctx) {
    std::string_view origin = ctx.req().headers.get("Origin");
    if (allowedOrigin(origin)) {
        auto& h = ctx.res().headers;
        h.add("Access-Control-Allow-Origin", std::string(origin));
        // The answer differs by origin, so caches must not reuse it for another one.
        h.add("Vary", "Origin");
        h.add("Access-Control-Allow-Headers", "Content-Type, Authorization, Cookie, X-Tavx-Probe, X-Tavx-Cookie");
        h.add("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
    }
    // Preflights end here for all origins. An unlisted origin gets the 204 without the allow
    // headers, which makes the browser withhold the real request.
    if (ctx.req().method == "OPTIONS") {
        ctx.status(204);
        ctx.abort();
        co_return;
    }
    if (crossSiteWrite(ctx.req(), origin)) {
        ctx.json(403, httpkit::json_error("origin not allowed"));
        ctx.abort();
        co_return;
    }
    co_await ctx.next();
}

asio::awaitable<void> handleHealth(Context& ctx) {
    ctx.json(200, R"({"ok":true,"service":"tavirex"})");
    co_return;
}

}  // namespace tavirex::server
