// The process entry: resolve the listen address, announce it, build the router, serve until
// SIGTERM or SIGINT, then stop in order.
#include <sched.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "httpkit/log.hpp"
#include "httpkit/server.hpp"
#include "server/middleware.hpp"
#include "server/router.hpp"

namespace {

// How long requests in flight may take to finish once a stop was asked for.
constexpr std::chrono::seconds kShutdownGrace{10};

// Many idle keep-alive connections are normal for this server: take every descriptor allowed.
void raise_descriptor_limit() {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
}

// One I/O thread per processor this process may run on (a CPU set from taskset or a container
// counts, not the machine's total), and at least two.
unsigned io_threads() {
    cpu_set_t set;
    CPU_ZERO(&set);
    unsigned n = 0;
    if (sched_getaffinity(0, sizeof set, &set) == 0) n = static_cast<unsigned>(CPU_COUNT(&set));
    if (n == 0) n = std::thread::hardware_concurrency();
    return std::max(2u, n);
}

}  // namespace

int main() {
    using namespace tavirex;
    std::signal(SIGPIPE, SIG_IGN);
    raise_descriptor_limit();

    std::string addr = server::resolveListenAddr();
    httpkit::log_error_line("Tavirex server listening on " + addr);

    httpkit::IoPool pool(io_threads());
    boost::asio::io_context& ioc = pool.context(0);
    // Signals are caught from here on, so that a stop asked for during start-up is not lost.
    boost::asio::signal_set signals(ioc, SIGTERM, SIGINT);
    std::promise<void> stop_asked;
    signals.async_wait([&](const boost::system::error_code& ec, int) {
        if (ec) return;
        stop_asked.set_value();
        // A second signal ends the process at once.
        signals.async_wait([](const boost::system::error_code& ec2, int) {
            if (!ec2) {
                server::flushAccessLog();
                std::_Exit(1);
            }
        });
    });

    auto app = server::NewRouter(ioc);

    httpkit::Server srv(pool, app->router);
    boost::system::error_code ec;
    srv.listen(addr, ec);
    if (ec) {
        httpkit::log_error_line("listen tcp " + addr + ": " + ec.message());
        return 1;
    }
    srv.start();

    pool.run();

    stop_asked.get_future().wait();
    bool drained = srv.shutdown(kShutdownGrace);
    app->run_shutdown_hooks();
    pool.stop();
    pool.join();
    server::flushAccessLog();
    // Requests still running past the grace time hold objects the normal teardown would destroy
    // under them: leave without it.
    if (!drained) std::_Exit(0);
    return 0;
}
