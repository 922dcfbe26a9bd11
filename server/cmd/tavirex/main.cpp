// The process entry: resolve the listen address, announce it, build the router, serve.
#include <sys/resource.h>

#include <csignal>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "httpkit/log.hpp"
#include "httpkit/server.hpp"
#include "server/router.hpp"

namespace {

// Many idle keep-alive connections are normal for this server: take every descriptor allowed.
void raise_descriptor_limit() {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
}

}  // namespace

int main() {
    using namespace tavirex;
    std::signal(SIGPIPE, SIG_IGN);
    raise_descriptor_limit();

    std::string addr = server::resolveListenAddr();
    httpkit::log_error_line("Tavirex server listening on " + addr);

    unsigned threads = std::max(2u, std::thread::hardware_concurrency());
    boost::asio::io_context ioc(static_cast<int>(threads));
    auto app = server::NewRouter(ioc);

    httpkit::Server srv(ioc, app->router);
    boost::system::error_code ec;
    srv.listen(addr, ec);
    if (ec) {
        httpkit::log_error_line("listen tcp " + addr + ": " + ec.message());
        return 1;
    }
    srv.start();

    std::vector<std::thread> pool;
    for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&ioc] { ioc.run(); });
    ioc.run();
    for (auto& t : pool) t.join();
    return 0;
}
