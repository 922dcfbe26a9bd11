/*
 * Runs the server under test in two ways, inside this process on a thread pool or as a child
 * process, and talks to it over loopback with blocking sockets. In-process servers listen on port
 * 0 and read back the port they were given before their threads start. A child process writes its
 * output to files in its own temporary directory, which are read again on each query. Waiting is
 * done by polling against a steady-clock deadline.
 */
#include "support/test_server.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

extern char** environ;

namespace tavirex::test {
namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

TempDir::TempDir() {
    // mkdtemp replaces the X characters in place, so it needs this writable string, which then
    // holds the real path.
    std::string tmpl = (std::filesystem::temp_directory_path() / "tavirex-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
    // The old value is copied before setenv, which may invalidate the pointer from getenv. If the
    // variable was unset, old_ stays empty and the destructor unsets it again.
    if (const char* v = std::getenv(name_.c_str())) old_ = v;
    ::setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
}

TestServer::TestServer(Options opt) : pool_(opt.threads) {
    // Set before NewRouter is called, so the variable is in place while the router is built. The
    // environment belongs to the whole process: a second TestServer created while this one lives
    // finds the variable set and shares its database file.
    if (!std::getenv("TAVIREX_DB")) db_env_ = std::make_unique<ScopedEnv>("TAVIREX_DB", dir_.file("test.db"));
    app_ = server::NewRouter(pool_.context(0));
    server_ = std::make_unique<httpkit::Server>(pool_, app_->router, opt.server);
    run();
}

TestServer::TestServer(std::function<void(httpkit::Router&)> setup, Options opt) : pool_(opt.threads) {
    bare_ = std::make_unique<httpkit::Router>();
    // Routes are added before the server is built and started.
    setup(*bare_);
    server_ = std::make_unique<httpkit::Server>(pool_, *bare_, opt.server);
    run();
}

void TestServer::run() {
    boost::system::error_code ec;
    server_->listen("127.0.0.1:0", ec);
    if (ec) throw std::runtime_error("listen: " + ec.message());
    port_ = server_->port();
    server_->start();
    pool_.run();
}

TestServer::~TestServer() {
    // Order matters: the pool threads are stopped and joined first, so no handler is running when
    // the objects it uses are freed. The server then goes before the app whose router it was
    // given.
    pool_.stop();
    pool_.join();
    server_.reset();
    app_.reset();
}

Reply request(std::uint16_t port, std::string_view method, std::string_view target, std::string_view body,
              const std::vector<httpkit::Header>& headers) {
    asio::io_context ioc;
    tcp::socket sock(ioc);
    sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    http::request<http::string_body> req;
    req.method_string(method);
    req.target(target);
    req.version(11);
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    // insert appends instead of replacing, so a caller can send the same field name several times.
    for (const auto& h : headers) req.insert(h.name, h.value);
    req.body() = std::string(body);
    // An empty POST still announces Content-Length: 0, while a GET without a body carries no
    // length field.
    if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") req.prepare_payload();
    http::write(sock, req);
    boost::beast::flat_buffer buf;
    http::response_parser<http::string_body> parser;
    // Raised to 1 GiB because Beast's default limit would reject large answers.
    parser.body_limit(1ull << 30);
    // An answer to HEAD may carry a Content-Length with no body after it; without this the read
    // would wait for bytes that never come.
    parser.skip(method == "HEAD");
    http::read(sock, buf, parser);
    Reply r;
    r.status = static_cast<int>(parser.get().result_int());
    for (const auto& f : parser.get()) r.headers.add(std::string(f.name_string()), std::string(f.value()));
    r.body = std::move(parser.get().body());
    return r;
}

std::string raw_exchange(std::uint16_t port, std::string_view bytes, std::chrono::milliseconds timeout,
                         bool half_close) {
    int fd = connect_loopback(port);
    if (fd < 0) throw std::runtime_error("connect failed");
    // Splits milliseconds into seconds and microseconds: 1500 becomes 1 and 500000. The limit
    // applies to each recv, and the deadline below is checked only between reads, so the reading
    // phase can last nearly twice the timeout.
    timeval tv{static_cast<long>(timeout.count() / 1000), static_cast<long>((timeout.count() % 1000) * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        // A failed send ends only the sending. The peer may have answered before it closed, so
        // reading still goes ahead.
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
    }
    // Signals end of input to the peer while leaving the reading side open.
    if (half_close) ::shutdown(fd, SHUT_WR);
    std::string out;
    char buf[65536];
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

Process::Process(std::vector<std::string> argv, std::vector<std::string> env) {
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) envs.emplace_back(*e);
    for (auto& e : env) {
        auto name = e.substr(0, e.find('='));
        // Drops the inherited entry of the same name, since with duplicates it is unclear which
        // one the child would see. The "=" in the comparison keeps NAME from also removing NAME2.
        std::erase_if(envs, [&](const std::string& x) { return x.starts_with(name + "="); });
        envs.push_back(e);
    }
    // These arrays point into the strings of argv and envs, so neither may change before the
    // spawn. Both end in a null pointer, as posix_spawn requires.
    std::vector<char*> av, ev;
    for (auto& a : argv) av.push_back(a.data());
    av.push_back(nullptr);
    for (auto& e : envs) ev.push_back(e.data());
    ev.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    std::string out = dir_.file("stdout"), err = dir_.file("stderr");
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // argv[0] is taken as a path, with no search through PATH. Errors come back as the return
    // value.
    int rc = posix_spawn(&pid_, av[0], &fa, nullptr, av.data(), ev.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("spawn failed: " + argv[0]);
}

Process::~Process() {
    // A child not yet reaped is killed and waited for, so none outlives the object or stays a
    // zombie. Once status_ is set the pid has been released and may belong to another process, so
    // it must not be signalled.
    if (!status_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int st;
        ::waitpid(pid_, &st, 0);
    }
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
    // A child can be reaped only once, so the first result is kept for later calls.
    if (status_) return status_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int st = 0;
        pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            // An exit with code 3 gives 3, and death by SIGKILL gives -9.
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
            return status_;
        }
        // Checked after waitpid, so a timeout of zero still polls once.
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool Process::wait_serving(std::uint16_t port, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        try {
            if (request(port, "GET", "/health").status == 200) return true;
        } catch (const std::exception&) {
        }
        // Serves as the pause between attempts and also notices a child that has ended, which
        // makes further attempts pointless. A refused connection arrives here through the empty
        // catch.
        if (wait(std::chrono::milliseconds(10))) return false;
    }
    return false;
}

void Process::signal(int sig) {
    if (!status_) ::kill(pid_, sig);
}

static std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::string Process::out() const { return slurp(dir_.file("stdout")); }
std::string Process::err() const { return slurp(dir_.file("stderr")); }

bool Process::wait_for_err(std::string_view needle, std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        // Reads the whole file each round, so text that arrived in several writes is still found.
        if (err().find(needle) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::string server_binary() {
    const char* b = std::getenv("TAVIREX_BIN");
    if (!b) throw std::runtime_error("TAVIREX_BIN is not set");
    return b;
}

std::uint16_t free_port() {
    asio::io_context ioc;
    tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
}

int connect_loopback(std::uint16_t port, int rcvbuf) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Has to come before connect, because the TCP window scale is settled during the handshake.
    // The caller owns the returned descriptor and closes it.
    if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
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

std::int64_t unix_now() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace tavirex::test
