// Test helpers: the real server on an ephemeral loopback port, a blocking HTTP client, raw
// socket exchanges and the server binary as a child process.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "httpkit/http.hpp"
#include "httpkit/io_pool.hpp"
#include "httpkit/router.hpp"
#include "httpkit/server.hpp"
#include "server/router.hpp"

namespace tavirex::test {

// A temporary directory removed with everything in it at destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }
    std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

private:
    std::string path_;
};

// Sets an environment variable for the life of the object, then restores it.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::string& value);
    ~ScopedEnv();

private:
    std::string name_;
    std::optional<std::string> old_;
};

// The whole server (NewRouter) in this process, on 127.0.0.1 and a free port. The database is a
// fresh file in a temporary directory unless TAVIREX_DB is already set.
struct TestServerOptions {
    httpkit::ServerOptions server{};
    unsigned threads = 2;
};

class TestServer {
public:
    using Options = TestServerOptions;
    TestServer() : TestServer(Options{}) {}
    explicit TestServer(Options opt);
    // A bare router set up by the caller instead of NewRouter.
    explicit TestServer(std::function<void(httpkit::Router&)> setup, Options opt = Options{});
    ~TestServer();

    std::uint16_t port() const { return port_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // The first of the server's I/O contexts.
    boost::asio::io_context& ioc() { return pool_.context(0); }
    httpkit::Server& server() { return *server_; }

private:
    void run();
    TempDir dir_;
    std::unique_ptr<ScopedEnv> db_env_;
    httpkit::IoPool pool_;
    std::unique_ptr<server::App> app_;
    std::unique_ptr<httpkit::Router> bare_;
    std::unique_ptr<httpkit::Server> server_;
    std::uint16_t port_ = 0;
};

struct Reply {
    int status = 0;
    httpkit::Headers headers;
    std::string body;
};

// One request on a new connection. Throws on a transport failure.
Reply request(std::uint16_t port, std::string_view method, std::string_view target, std::string_view body = {},
              const std::vector<httpkit::Header>& headers = {});

// Sends raw bytes, then reads until the server closes or `timeout` passes; returns what came back.
std::string raw_exchange(std::uint16_t port, std::string_view bytes,
                         std::chrono::milliseconds timeout = std::chrono::milliseconds(3000),
                         bool half_close = false);

// The server binary as a child process, with output captured.
class Process {
public:
    // Starts `argv[0]` with the current environment plus `env` ("NAME=value").
    Process(std::vector<std::string> argv, std::vector<std::string> env);
    ~Process();
    // Waits until the process exits; returns its exit status, or -signal, or nullopt on time-out.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    void signal(int sig);
    std::string out() const;  // standard output so far
    std::string err() const;  // standard error so far
    // Waits until the server answers GET /health on `port` (its start-up line comes before it
    // listens); false when the process ends first or the time-out passes.
    bool wait_serving(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Waits until `needle` appears on standard error.
    bool wait_for_err(std::string_view needle, std::chrono::milliseconds timeout) const;
    int pid() const { return pid_; }

private:
    TempDir dir_;
    int pid_ = -1;
    std::optional<int> status_;
};

// The server binary under test (TAVIREX_BIN from CTest).
std::string server_binary();
// A TCP port that was free a moment ago.
std::uint16_t free_port();
// A blocking TCP connection to 127.0.0.1:`port`, its receive buffer set first when `rcvbuf` is
// above 0; -1 when it cannot be made.
int connect_loopback(std::uint16_t port, int rcvbuf = 0);
// Unix seconds from the clock the server reads. time() may lag it by a tick, which at a second
// boundary reads as the second before.
std::int64_t unix_now();

}  // namespace tavirex::test
