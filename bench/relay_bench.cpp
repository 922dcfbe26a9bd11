// The relay under load, against the server binary as its own process:
//   1. overhead: wrk through POST /v1/proxy/http to a small local upstream, against wrk straight at
//      that upstream (requests/s, p50, p99 at 64 connections);
//   2. streaming: a 1 GiB upstream body read through POST /v1/proxy/http/stream, against reading it
//      straight from the upstream (MB/s of body);
//   3. memory: the server's RSS per open stream whose client reads nothing, and the peak RSS of
//      100 concurrent 10 MiB relays and the RSS once they are over.
//
// Usage: relay_bench SERVER_BINARY [seconds-per-wrk-run]
//   RELAY_BENCH_OVERHEAD_ONLY=1   stop after the overhead figures (quick comparisons of two builds)
//   RELAY_BENCH_STREAM_ONLY=1     the stream figures alone
//   RELAY_BENCH_SERVER_ERR=FILE   keep the server's standard error there
// For the relayed run it also prints the server's CPU time and context switches per request: on a
// shared or virtual machine they vary far less from run to run than the throughput does.
// Every peer is on 127.0.0.1. wrk must be on the PATH.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

// Starts an upstream inside this process and the server binary as a child, drives load at both,
// and prints the direct figures beside the relayed ones. The upstream runs as coroutines on four
// threads of one io_context, while the measuring side uses plain blocking sockets or wrk. Load
// reaches the server as a JSON spec naming an upstream URL, and the server's cost is read from its
// /proc entries around a phase. The phases run one after the other against the same server
// process, so memory left by one shows up in the baseline of the next.
extern char** environ;

namespace {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// ---- the upstream: fixed answers on keep-alive connections, several threads ----

const std::string kSmall = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 13\r\n\r\nhello, world\n";

// The length is declared up front, so a client can tell where the body ends on a connection that
// stays open. The direct stream run also uses the size of this text to work out when to stop
// reading.
std::string big_head(std::uint64_t n) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(n) +
           "\r\n\r\n";
}

// Serves one connection, one request at a time, until the peer closes or an operation throws; the
// catch then ends the coroutine quietly and the socket closes with it. Only the head is read, so
// requests must come without a body. Each connection is a single coroutine, so its buffers need no
// lock although four threads run the context.
asio::awaitable<void> upstream_conn(tcp::socket s) {
    // One 1 MiB block is shared by the connections and only read, so a large body needs no buffer
    // of its own size.
    static const std::string block(1 << 20, 'b');
    std::string buf;
    char tmp[8192];
    try {
        for (;;) {
            std::size_t end;
            while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
                std::size_t n = co_await s.async_read_some(asio::buffer(tmp), asio::use_awaitable);
                buf.append(tmp, n);
                // A head that has not ended after 1 MiB closes the connection, which bounds the
                // buffer.
                if (buf.size() > (1 << 20)) co_return;
            }
            std::string head = buf.substr(0, end);
            // Bytes past the blank line belong to the next request and stay in the buffer, so
            // requests sent back to back are answered in order.
            buf.erase(0, end + 4);
            // The target lies between the first two spaces: in "GET /bytes/10 HTTP/1.1" they are
            // at 3 and 13, so the 9 characters from position 4 give "/bytes/10".
            auto sp = head.find(' ');
            std::string target = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
            // Zero selects the small fixed answer, which therefore goes to /bytes/0 and to unknown
            // paths as well.
            std::uint64_t size = 0;
            if (target.starts_with("/bytes/")) size = std::stoull(target.substr(7));
            else if (target == "/endless") size = ~std::uint64_t(0) >> 1;
            if (size == 0) {
                co_await asio::async_write(s, asio::buffer(kSmall), asio::use_awaitable);
                continue;
            }
            // The temporary string lives until the whole co_await expression is done, so the
            // buffer stays valid while the write is suspended.
            co_await asio::async_write(s, asio::buffer(big_head(size)), asio::use_awaitable);
            // The last write is cut to what remains: 1500000 bytes go out as 1048576 and then
            // 451424. For /endless the size is 2^63 - 1, so in practice the loop ends when the
            // client goes away and the write throws.
            for (std::uint64_t sent = 0; sent < size;) {
                std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - sent));
                co_await asio::async_write(s, asio::buffer(block.data(), k), asio::use_awaitable);
                sent += k;
            }
        }
    } catch (const std::exception&) {
    }
}

// The acceptor is taken by reference and must outlive the threads that run the context. Errors
// land in ec instead of being thrown, so a failed accept is reported and the loop goes on.
asio::awaitable<void> upstream_accept(tcp::acceptor& a) {
    for (;;) {
        boost::system::error_code ec;
        tcp::socket s = co_await a.async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            std::fprintf(stderr, "upstream accept: %s\n", ec.message().c_str());
            continue;
        }
        s.set_option(tcp::no_delay(true), ec);
        // The executor is taken before the socket is moved, because the order in which call
        // arguments are evaluated is unspecified.
        auto ex = s.get_executor();
        asio::co_spawn(ex, upstream_conn(std::move(s)), asio::detached);
    }
}

// ---- processes and measurements ----

struct Child {
    // A pid of -1 means nothing was started. The destructor kills and also reaps the process, so
    // no zombie is left, but it does not run when the program leaves through _Exit.
    pid_t pid = -1;
    ~Child() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            int st;
            ::waitpid(pid, &st, 0);
        }
    }
};

// Starts argv[0], looked up on the PATH, with this process's environment plus extra_env, and sends
// its output to the two files, truncating them. It returns without waiting; the caller has to reap
// the pid.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env, const std::string& out,
            const std::string& err = "/dev/null") {
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) envs.emplace_back(*e);
    for (const auto& e : extra_env) envs.push_back(e);
    // The pointer arrays are built only after envs is complete, since a growing vector moves its
    // strings and would leave earlier pointers dangling. Both arrays must end in a null pointer.
    std::vector<char*> av, ev;
    for (auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    for (auto& e : envs) ev.push_back(e.data());
    ev.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    // posix_spawnp returns the error number itself, hence the check on rc rather than errno.
    int rc = posix_spawnp(&pid, av[0], &fa, nullptr, av.data(), ev.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
    return pid;
}

// A file that cannot be opened gives an empty string, which the /proc readers below turn into -1
// or 0.
std::string slurp(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// VmRSS or VmHWM of a process, in KiB.
long status_kib(pid_t pid, const char* field) {
    // The field is passed with its colon, as in "VmRSS:". The number is parsed just past it, and
    // -1 means the field or the process is gone.
    std::string s = slurp("/proc/" + std::to_string(pid) + "/status");
    auto p = s.find(field);
    if (p == std::string::npos) return -1;
    return std::strtol(s.c_str() + p + std::strlen(field) + 1, nullptr, 10);
}

// User plus system CPU seconds the process has used so far.
double cpu_seconds(pid_t pid) {
    std::string s = slurp("/proc/" + std::to_string(pid) + "/stat");
    // The second field is the program name in parentheses and may hold spaces, so counting starts
    // after the last ')'. Skipping ") " makes the first word read field 3; fields 14 and 15 are
    // user and system time in clock ticks.
    auto p = s.rfind(')');
    if (p == std::string::npos) return 0;
    std::istringstream in(s.substr(p + 2));
    std::string field;
    unsigned long long ut = 0, st = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
        if (i == 14) ut = std::stoull(field);
        if (i == 15) st = std::stoull(field);
    }
    return static_cast<double>(ut + st) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Context switches of all the process's threads so far: each is a thread that went to sleep and
// was woken again, the cost that dominates hand-overs between threads.
long long context_switches(pid_t pid) {
    // Only threads alive at the moment of reading are listed, so the difference of two readings is
    // meaningful as long as the server keeps its threads.
    long long total = 0;
    std::error_code ec;
    for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::string s = slurp(t.path().string() + "/status");
        for (const char* key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
            // "voluntary_ctxt_switches:" is also the tail of the other key. The search finds the
            // right line because the kernel prints the voluntary count first.
            auto p = s.find(key);
            if (p != std::string::npos) total += std::strtoll(s.c_str() + p + std::strlen(key), nullptr, 10);
        }
    }
    return total;
}

// Writing 5 to clear_refs sets VmHWM back to the current RSS, so that a later peak covers only
// what follows.
void reset_peak(pid_t pid) {
    std::ofstream f("/proc/" + std::to_string(pid) + "/clear_refs");
    f << "5";
}

int connect_to(std::uint16_t port, int rcvbuf = 0) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The receive buffer is set before connecting because the TCP window is negotiated during the
    // handshake. Zero leaves the system's default.
    if (rcvbuf) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// send may take only part of the data, so the view is advanced until it is empty. MSG_NOSIGNAL
// turns a closed peer into a false result instead of a SIGPIPE.
bool send_all(int fd, std::string_view s) {
    while (!s.empty()) {
        ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        s.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// The request does not ask for the connection to be closed, so readers stop at a known text or
// byte count instead of relying on the peer to close.
std::string post(std::string_view path, std::string_view body) {
    return "POST " + std::string(path) + " HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

std::string spec_for(std::uint16_t up, std::string_view path) {
    return R"({"method":"GET","url":"http://127.0.0.1:)" + std::to_string(up) + std::string(path) + "\"}";
}

// Reads from fd until `needle` is seen at the end of what arrived or the peer closes; returns bytes read.
std::uint64_t drain_until(int fd, std::string_view needle, std::uint64_t limit = ~0ull) {
    std::vector<char> buf(1 << 18);
    // Keeping the last 4096 bytes lets a needle split over two reads still be found without
    // storing the whole answer. It is searched for after trimming, so it must lie within the last
    // 4096 bytes received.
    std::string tail;
    std::uint64_t total = 0;
    while (total < limit) {
        ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        total += static_cast<std::uint64_t>(n);
        tail.append(buf.data(), static_cast<std::size_t>(n));
        if (tail.size() > 4096) tail.erase(0, tail.size() - 4096);
        if (!needle.empty() && tail.find(needle) != std::string::npos) break;
    }
    return total;
}

struct WrkFigures {
    // Latencies stay text because wrk chooses the unit itself, for example us or ms.
    double rps = 0;
    std::string p50, p99;
};

WrkFigures run_wrk(const std::string& url, const std::string& script, int seconds, const std::string& dir,
                   int connections = 64) {
    std::string out = dir + "/wrk.txt";
    // wrk refuses fewer connections than threads, so the one-connection run has to use a single
    // thread.
    std::vector<std::string> argv{"wrk", connections >= 4 ? "-t4" : "-t1", "-c" + std::to_string(connections),
                                  "-d" + std::to_string(seconds) + "s", "--latency"};
    if (!script.empty()) {
        argv.push_back("-s");
        argv.push_back(script);
    }
    argv.push_back(url);
    pid_t pid = spawn(argv, {}, out);
    int st = 0;
    ::waitpid(pid, &st, 0);
    std::string text = slurp(out);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
        std::printf("  (wrk ended with %s %d)\n", WIFSIGNALED(st) ? "signal" : "status",
                    WIFSIGNALED(st) ? WTERMSIG(st) : WEXITSTATUS(st));
    WrkFigures f;
    // The label is 13 characters long, and strtod skips the blanks after it. Without the label the
    // rate stays 0, which makes the whole wrk output get printed below.
    if (auto p = text.find("Requests/sec:"); p != std::string::npos) f.rps = std::strtod(text.c_str() + p + 13, nullptr);
    // Returns the first word after the key, or "?" when the key is missing. The space at the start
    // of the keys keeps them from matching inside a figure such as 72.50%.
    auto pct = [&](const char* key) {
        auto p = text.find(key);
        if (p == std::string::npos) return std::string("?");
        std::istringstream in(text.substr(p + std::strlen(key)));
        std::string v;
        in >> v;
        return v;
    };
    f.p50 = pct(" 50%");
    f.p99 = pct(" 99%");
    if (text.find("Non-2xx") != std::string::npos) std::printf("  (wrk saw non-2xx answers)\n");
    if (f.rps == 0) std::printf("  (wrk printed: %s)\n", text.c_str());
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s SERVER_BINARY [seconds-per-wrk-run]\n", argv[0]);
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    int seconds = argc > 2 ? std::atoi(argv[2]) : 10;
    std::string dir = (std::filesystem::temp_directory_path() / ("relay-bench-" + std::to_string(::getpid()))).string();
    std::filesystem::create_directories(dir);

    asio::io_context up_ioc;
    // Port 0 lets the system choose a free port, which is read back on the next line.
    tcp::acceptor acc(up_ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::uint16_t up_port = acc.local_endpoint().port();
    // The accept loop is spawned before the threads start, since run() returns at once on a
    // context without work.
    asio::co_spawn(up_ioc, upstream_accept(acc), asio::detached);
    std::vector<std::thread> up_threads;
    for (int i = 0; i < 4; ++i) up_threads.emplace_back([&] { up_ioc.run(); });

    std::uint16_t srv_port;
    {
        // The probe only finds a free port. Its scope ends before the server is started, which
        // releases the port for the server to bind.
        tcp::acceptor probe(up_ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        srv_port = probe.local_endpoint().port();
    }
    Child server;
    server.pid = spawn({argv[1]}, {"TAVIREX_ADDR=127.0.0.1:" + std::to_string(srv_port), "TAVIREX_DB=" + dir + "/b.db"},
                       "/dev/null", std::getenv("RELAY_BENCH_SERVER_ERR") ? std::getenv("RELAY_BENCH_SERVER_ERR") : "/dev/null");
    // Polls until the server accepts a connection, up to 500 tries with 10 ms between them, so
    // about 5 seconds.
    for (int i = 0; i < 500; ++i) {
        int fd = connect_to(srv_port);
        if (fd >= 0) {
            ::close(fd);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::printf("server pid %d on port %u, upstream on port %u, %u cores\n", server.pid, srv_port, up_port,
                std::thread::hardware_concurrency());

    // RELAY_BENCH_STREAM_ONLY=1 skips the overhead figures.
    if (!std::getenv("RELAY_BENCH_STREAM_ONLY")) {
    // 1. Overhead.
    std::string script = dir + "/post.lua";
    // The spec sits in a single-quoted Lua string, which works because its JSON contains only
    // double quotes.
    std::ofstream(script) << "wrk.method = \"POST\"\nwrk.body = '" << spec_for(up_port, "/small")
                          << "'\nwrk.headers[\"Content-Type\"] = \"application/json\"\n";
    run_wrk("http://127.0.0.1:" + std::to_string(srv_port) + "/v1/proxy/http", script, 2, dir);  // warm-up
    WrkFigures direct = run_wrk("http://127.0.0.1:" + std::to_string(up_port) + "/small", "", seconds, dir);
    // CPU time and switches are read after the warm-up and the direct run, so only the relayed run
    // counts.
    double cpu0 = cpu_seconds(server.pid);
    long long cs0 = context_switches(server.pid);
    WrkFigures relayed = run_wrk("http://127.0.0.1:" + std::to_string(srv_port) + "/v1/proxy/http", script, seconds, dir);
    double cpu = cpu_seconds(server.pid) - cpu0;
    double switches = static_cast<double>(context_switches(server.pid) - cs0);
    std::printf("overhead, 64 connections, %d s each:\n", seconds);
    std::printf("  direct  %10.0f req/s  p50 %s  p99 %s\n", direct.rps, direct.p50.c_str(), direct.p99.c_str());
    // The request count is estimated as rate times duration: 20000 req/s over 10 s is 200000
    // requests, so 4 s of CPU would print as 20 us per request.
    double n = relayed.rps * seconds;
    std::printf("  relayed %10.0f req/s  p50 %s  p99 %s  (%.0f%% of direct)  server: %.1f us CPU, %.1f context switches per request\n",
                relayed.rps, relayed.p50.c_str(), relayed.p99.c_str(),
                direct.rps > 0 ? 100.0 * relayed.rps / direct.rps : 0.0, n > 0 ? cpu * 1e6 / n : 0.0,
                n > 0 ? switches / n : 0.0);

    {
        // Half the normal duration but at least 2 seconds: 10 gives 5, and 3 gives 2.
        int secs = std::max(2, seconds / 2);
        WrkFigures d1 = run_wrk("http://127.0.0.1:" + std::to_string(up_port) + "/small", "", secs, dir, 1);
        WrkFigures r1 = run_wrk("http://127.0.0.1:" + std::to_string(srv_port) + "/v1/proxy/http", script, secs, dir, 1);
        std::printf("one connection, %d s each:\n", secs);
        std::printf("  direct  %10.0f req/s  p50 %s  p99 %s\n", d1.rps, d1.p50.c_str(), d1.p99.c_str());
        std::printf("  relayed %10.0f req/s  p50 %s  p99 %s\n", r1.rps, r1.p50.c_str(), r1.p99.c_str());
    }

    }

    // RELAY_BENCH_OVERHEAD_ONLY=1: the overhead figures alone, for quick comparisons of builds.
    if (std::getenv("RELAY_BENCH_OVERHEAD_ONLY")) {
        ::kill(server.pid, SIGKILL);
        // _Exit skips destructors and need not flush stdio, so the server is killed by hand and
        // the output flushed first. A plain return would destroy up_threads while they are still
        // joinable, which terminates the program.
        std::fflush(stdout);
        std::_Exit(0);
    }

    // 2. Streaming throughput of 1 GiB.
    const std::uint64_t gib = 1ull << 30;
    {
        int fd = connect_to(up_port);
        auto t0 = Clock::now();
        send_all(fd, "GET /bytes/" + std::to_string(gib) + " HTTP/1.1\r\nHost: b\r\n\r\n");
        // The upstream keeps the connection open, so the read must stop at exactly head plus body;
        // waiting for a close would block.
        std::uint64_t got = drain_until(fd, "", gib + big_head(gib).size());
        double s = std::chrono::duration<double>(Clock::now() - t0).count();
        ::close(fd);
        // The rate is based on the nominal 1 GiB, while the printed byte count shows what really
        // arrived, head included.
        std::printf("stream 1 GiB:\n  direct  %8.1f MB/s of body (%llu bytes in %.2f s)\n", gib / s / 1e6,
                    static_cast<unsigned long long>(got), s);
    }
    {
        int fd = connect_to(srv_port);
        double cpu0 = cpu_seconds(server.pid);
        auto t0 = Clock::now();
        send_all(fd, post("/v1/proxy/http/stream", spec_for(up_port, "/bytes/" + std::to_string(gib))));
        // The stream's closing line marks the end. The upstream's body is nothing but the letter
        // b, so it cannot contain this text.
        std::uint64_t got = drain_until(fd, "\"type\":\"end\"");
        double s = std::chrono::duration<double>(Clock::now() - t0).count();
        ::close(fd);
        std::printf("  relayed %8.1f MB/s of body (%llu bytes of lines in %.2f s, server CPU %.2f s)\n", gib / s / 1e6,
                    static_cast<unsigned long long>(got), s, cpu_seconds(server.pid) - cpu0);
    }

    if (std::getenv("RELAY_BENCH_STREAM_ONLY")) {
        ::kill(server.pid, SIGKILL);
        std::fflush(stdout);
        std::_Exit(0);
    }

    // 3a. Memory per open stream whose client has stopped reading.
    {
        // A pause lets the previous stream's buffers be released before the baseline is taken.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        long before = status_kib(server.pid, "VmRSS:");
        const int n = 200;
        std::vector<int> fds;
        for (int i = 0; i < n; ++i) {
            // A small receive buffer fills quickly, so the unread data backs up towards the server
            // instead of resting in the client's kernel buffers.
            int fd = connect_to(srv_port, 4096);
            send_all(fd, post("/v1/proxy/http/stream", spec_for(up_port, "/endless")));
            char b[2048];
            ::recv(fd, b, sizeof b, 0);  // the head and the first line, then nothing more
            fds.push_back(fd);
        }
        // The streams get 3 seconds to fill whatever buffers lie between upstream and client.
        // Growth from 20000 to 30000 KiB would then print as 50 KiB per stream.
        std::this_thread::sleep_for(std::chrono::seconds(3));
        long during = status_kib(server.pid, "VmRSS:");
        for (int fd : fds) ::close(fd);
        std::this_thread::sleep_for(std::chrono::seconds(2));
        long after = status_kib(server.pid, "VmRSS:");
        std::printf("%d stalled streams: RSS %ld KiB before, %ld KiB while open (%.1f KiB per stream), %ld KiB after\n",
                    n, before, during, double(during - before) / n, after);
    }

    // 3b. 100 concurrent 10 MiB relays.
    {
        // The idle figure is read first and the peak reset after it, so the peak belongs to this
        // phase alone.
        long idle = status_kib(server.pid, "VmRSS:");
        reset_peak(server.pid);
        const int n = 100;
        std::atomic<int> ok{0};
        std::vector<std::thread> clients;
        auto t0 = Clock::now();
        for (int i = 0; i < n; ++i) {
            // The threads capture locals by reference, which holds because they are joined before
            // this block ends. Only the atomic counter is written by more than one of them.
            clients.emplace_back([&] {
                int fd = connect_to(srv_port);
                send_all(fd, post("/v1/proxy/http", spec_for(up_port, "/bytes/10485760")));
                // The answer holds the body as JSON text: at least 10 MiB.
                std::uint64_t got = drain_until(fd, ",\"size\":10485760}");
                // An error answer would be far shorter than the body, so a relay counts as
                // answered only above 10 MiB.
                if (got > 10485760) ++ok;
                ::close(fd);
            });
        }
        for (auto& t : clients) t.join();
        double s = std::chrono::duration<double>(Clock::now() - t0).count();
        long peak = status_kib(server.pid, "VmHWM:");
        // Memory is read again after 2 seconds, to show what the server keeps rather than what it
        // is still releasing.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        long after = status_kib(server.pid, "VmRSS:");
        std::printf("%d concurrent 10 MiB relays: %d answered 200 in %.2f s; RSS idle %ld KiB, peak %ld KiB, after %ld KiB\n",
                    n, ok.load(), s, idle, peak, after);
    }

    // Stopping the context makes run() return in the four threads. They must be joined before the
    // acceptor and the context are destroyed.
    up_ioc.stop();
    for (auto& t : up_threads) t.join();
    std::filesystem::remove_all(dir);
    return 0;
}
