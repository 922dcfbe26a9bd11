// The WebSocket tunnel under load: round-trip latency of 64-byte text messages and one-way
// messages per second, each through the tunnel and directly to the same target, and the memory
// the server holds per idle tunnel.
//
//   ws_tunnel_bench [path/to/tavirex] [round trips] [one-way messages] [idle tunnels]
//
// The server runs as a child process on a loopback port; the targets and clients run here.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

// Compares WebSocket traffic sent straight to a local target with the same traffic sent through
// the server, which runs as a child process. Targets are asynchronous and have their own threads,
// while the clients are blocking streams driven from the main thread. A tunnel takes two steps, a
// POST that returns a session id and a WebSocket attach with that id, after which it is used like
// a direct connection. Latency, one-way rate and idle memory are measured in that order, and the
// child is stopped and its directory removed even when a phase throws.
extern char** environ;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// An echo target (or, for `sink`, one that only counts) on its own threads.
class Target {
public:
    // ioc_ is declared before acceptor_ and so is built first, as the acceptor needs it. The
    // accept loop is spawned before the threads start, which gives run() work to wait for.
    explicit Target(bool sink) : sink_(sink), acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        asio::co_spawn(ioc_, accept_loop(), asio::detached);
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
    }
    // The threads are joined here, before the members are destroyed, because they still use the
    // context and the acceptor.
    ~Target() {
        ioc_.stop();
        for (auto& t : threads_) t.join();
    }
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/"; }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    // Counts messages over all connections and is never reset, so readers have to compare it with
    // an earlier value.
    std::atomic<std::uint64_t> received{0};

private:
    asio::awaitable<void> accept_loop() {
        for (;;) {
            // Two threads run the context and a WebSocket stream must not be used from both at
            // once, so each connection gets its own strand. as_tuple returns errors as values
            // instead of throwing them.
            auto [ec, s] = co_await acceptor_.async_accept(asio::make_strand(ioc_), asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            asio::co_spawn(s.get_executor(), serve(std::move(s)), asio::detached);
        }
    }
    asio::awaitable<void> serve(tcp::socket s) {
        constexpr auto tok = asio::as_tuple(asio::use_awaitable);
        // Without this option small messages could be held back to be merged, which would distort
        // the latency.
        s.set_option(tcp::no_delay(true));
        websocket::stream<tcp::socket> ws(std::move(s));
        auto [aec] = co_await ws.async_accept(tok);
        if (aec) co_return;
        beast::flat_buffer buf;
        for (;;) {
            // async_read appends to the buffer, so without the clear an echo would repeat all
            // earlier messages.
            buf.clear();
            auto [ec, n] = co_await ws.async_read(buf, tok);
            if (ec) co_return;
            received.fetch_add(1, std::memory_order_relaxed);
            if (sink_) continue;
            // The echo keeps the kind of the message, text or binary.
            ws.text(ws.got_text());
            auto [wec, wn] = co_await ws.async_write(buf.data(), tok);
            if (wec) co_return;
        }
    }
    bool sink_;
    asio::io_context ioc_;
    tcp::acceptor acceptor_;
    std::vector<std::thread> threads_;
};

// Sends one blocking request on a fresh connection and returns the body alone. The status is not
// passed on, so the caller must judge the answer by its content.
std::string post(std::uint16_t port, const std::string& target, const std::string& body) {
    asio::io_context ioc;
    tcp::socket s(ioc);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    http::request<http::string_body> req{http::verb::post, target, 11};
    req.set(http::field::host, "127.0.0.1");
    req.body() = body;
    // Sets Content-Length from the body, so it has to follow the assignment above.
    req.prepare_payload();
    http::write(s, req);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(s, buf, res);
    return res.body();
}

using Client = websocket::stream<tcp::socket>;

// The blocking calls need nobody to run the context, but ioc must outlive the returned client. Any
// failure to connect or upgrade throws.
std::unique_ptr<Client> dial(asio::io_context& ioc, std::uint16_t port, const std::string& path) {
    auto c = std::make_unique<Client>(ioc);
    c->next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    c->next_layer().set_option(tcp::no_delay(true));
    c->handshake("127.0.0.1:" + std::to_string(port), path);
    return c;
}

// A tunnel to `target_url`; the open message is read.
std::unique_ptr<Client> tunnel(asio::io_context& ioc, std::uint16_t server, const std::string& target_url) {
    // The target URL is pasted into the JSON unescaped, so it must hold no quotes.
    std::string answer = post(server, "/v1/proxy/ws/connect", R"({"url":")" + target_url + R"("})");
    auto at = answer.find(R"("sessionId":")");
    if (at == std::string::npos) throw std::runtime_error("connect: " + answer);
    // The key with its quotes and colon is 13 characters long, and the 32 characters after it are
    // the id.
    std::string id = answer.substr(at + 13, 32);
    auto c = dial(ioc, server, "/v1/proxy/ws/attach?sessionId=" + id);
    beast::flat_buffer buf;
    // If this message were left unread, the first round trip would take it for its echo and each
    // later read would be one message behind.
    c->read(buf);
    return c;
}

struct Latency {
    double p50_us, p99_us;
};

// Keeps one message in flight at a time, so a sample is the full way there and back. n must be at
// least 1, since the percentiles index into the samples.
Latency round_trips(Client& c, int n) {
    const std::string msg(64, 'm');
    std::vector<double> us;
    us.reserve(n);
    beast::flat_buffer buf;
    c.text(true);
    // The first 200 trips are warm-up and are not recorded.
    for (int i = 0; i < n + 200; ++i) {
        auto t0 = Clock::now();
        c.write(asio::buffer(msg));
        buf.clear();
        c.read(buf);
        auto t1 = Clock::now();
        if (i >= 200) us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    std::sort(us.begin(), us.end());
    // With 20000 sorted samples these are entries 10000 and 19800.
    return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

// Measures delivery rather than sending: the clock runs from the first write until the sink has
// counted n messages. The starting count is subtracted, so several runs can share one sink.
double one_way(Client& c, Target& sink, int n) {
    const std::string msg(64, 'o');
    c.text(true);
    std::uint64_t start = sink.received.load();
    auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) c.write(asio::buffer(msg));
    // The 60 seconds begin after the last write. If they run out, the rate is worked out from the
    // messages that did arrive.
    auto deadline = Clock::now() + std::chrono::seconds(60);
    while (sink.received.load() - start < static_cast<std::uint64_t>(n) && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    return static_cast<double>(sink.received.load() - start) / secs;
}

// Reads resident memory from /proc. rfind with position 0 tests for a prefix only, the number
// follows the 6 characters of the label, and -1 means there was no such line.
long rss_kib(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

// The acceptor closes on return, which frees the port for the server to bind.
std::uint16_t free_port() {
    asio::io_context ioc;
    tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
}

// Tries up to 200 times with 50 ms between tries, about 10 seconds in all, and uses a new socket
// for each try.
bool wait_listening(std::uint16_t port) {
    for (int i = 0; i < 200; ++i) {
        asio::io_context ioc;
        tcp::socket s(ioc);
        boost::system::error_code ec;
        s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
        if (!ec) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    std::string bin = argc > 1 ? argv[1] : (std::getenv("TAVIREX_BIN") ? std::getenv("TAVIREX_BIN") : "");
    int trips = argc > 2 ? std::atoi(argv[2]) : 20000;
    int oneway = argc > 3 ? std::atoi(argv[3]) : 200000;
    int idle = argc > 4 ? std::atoi(argv[4]) : 1000;
    if (bin.empty()) {
        std::fprintf(stderr, "usage: %s path/to/tavirex [round trips] [one-way messages] [idle tunnels]\n", argv[0]);
        return 2;
    }
    rlimit rl{};
    ::getrlimit(RLIMIT_NOFILE, &rl);
    // An idle tunnel takes two descriptors in this process, the client's and the echo target's, so
    // 1000 tunnels need over 2000. The limit is raised before the spawn because the child inherits
    // it.
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);

    auto dir = std::filesystem::temp_directory_path() / ("tavirex-wsbench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::uint16_t port = free_port();
    std::string addr = "TAVIREX_ADDR=127.0.0.1:" + std::to_string(port);
    std::string db = "TAVIREX_DB=" + (dir / "bench.db").string();
    // The array only borrows its pointers from environ, addr and db, so those strings must stay
    // unchanged until the spawn.
    std::vector<char*> env;
    for (char** e = environ; *e; ++e) env.push_back(*e);
    env.push_back(addr.data());
    env.push_back(db.data());
    env.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args{bin.data(), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, bin.c_str(), &fa, nullptr, args.data(), env.data()) != 0) {
        std::perror("spawn");
        return 1;
    }
    int rc = 0;
    try {
        if (!wait_listening(port)) throw std::runtime_error("the server did not start");
        Target echo(false), sink(true);
        // Declared before the clients so that it is destroyed after them.
        asio::io_context ioc;

        auto direct = dial(ioc, echo.port(), "/");
        auto through = tunnel(ioc, port, echo.url());
        // Both runs use the same echo target, so the difference is what the tunnel adds: 30 us
        // direct and 85 us through it print as 55 us. It is the difference of two percentiles, not
        // a percentile of differences.
        Latency d = round_trips(*direct, trips);
        Latency t = round_trips(*through, trips);
        std::printf("round trip, 64-byte text, %d messages\n", trips);
        std::printf("  direct   p50 %8.1f us   p99 %8.1f us\n", d.p50_us, d.p99_us);
        std::printf("  tunnel   p50 %8.1f us   p99 %8.1f us\n", t.p50_us, t.p99_us);
        std::printf("  added    p50 %8.1f us   p99 %8.1f us\n", t.p50_us - d.p50_us, t.p99_us - d.p99_us);

        auto direct_sink = dial(ioc, sink.port(), "/");
        auto through_sink = tunnel(ioc, port, sink.url());
        double dm = one_way(*direct_sink, sink, oneway);
        double tm = one_way(*through_sink, sink, oneway);
        std::printf("one way, 64-byte text, %d messages\n", oneway);
        std::printf("  direct   %10.0f msg/s\n  tunnel   %10.0f msg/s   (%.0f%% of direct)\n", dm, tm, 100 * tm / dm);

        // Idle tunnels: the server's resident memory before and after.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        long before = rss_kib(pid);
        // The clients are held so that the tunnels stay open while the second reading is taken.
        std::vector<std::unique_ptr<Client>> held;
        held.reserve(idle);
        for (int i = 0; i < idle; ++i) held.push_back(tunnel(ioc, port, echo.url()));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        long after = rss_kib(pid);
        std::printf("idle tunnels: %d\n", idle);
        std::printf("  server RSS %ld KiB -> %ld KiB, %.1f KiB per tunnel\n", before, after,
                    idle ? static_cast<double>(after - before) / idle : 0.0);
        for (auto& c : held) {
            boost::system::error_code ec;
            // Closes the TCP sockets directly and so skips a closing handshake per tunnel; errors
            // are ignored.
            c->next_layer().close(ec);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ws_tunnel_bench: %s\n", e.what());
        // The error only sets the exit code, so the code below still stops the child and cleans
        // up.
        rc = 1;
    }
    ::kill(pid, SIGTERM);
    // The child is reaped before the directory is removed, so it no longer has the database open.
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return rc;
}
