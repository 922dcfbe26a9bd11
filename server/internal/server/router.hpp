// The assembly of the whole HTTP surface: the router, its middleware, and the long-lived objects
// its handlers share.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "httpkit/router.hpp"

namespace tavirex::server {

// The router and the objects it owns for the life of the process.
struct App {
    httpkit::Router router;
    // Long-lived objects, destroyed in reverse order of creation.
    std::vector<std::shared_ptr<void>> owned;

    template <class T>
    T& keep(std::shared_ptr<T> p) {
        owned.push_back(p);
        return *p;
    }

    // Work for an orderly stop (SIGTERM or SIGINT). The hooks run on the main thread, one after
    // the other in the order they were registered, once the listener is closed and the requests
    // in flight have finished or their grace time has run out. The I/O threads still run while
    // they do, so a hook may post to a strand and wait for the result; it may block. After the last
    // hook the I/O threads stop and the process exits with status 0. A hook that throws is
    // reported on standard error and the next one runs.
    void on_shutdown(std::function<void()> hook) { shutdown_hooks.push_back(std::move(hook)); }
    // Runs the hooks once; later calls do nothing.
    void run_shutdown_hooks();
    std::vector<std::function<void()>> shutdown_hooks;
    ~App() {
        while (!owned.empty()) owned.pop_back();
    }
};

// Builds the router on the I/O context the server runs. Ends the process with status 2 when the
// Store cannot be opened.
std::unique_ptr<App> NewRouter(boost::asio::io_context& ioc);

// The listen address from TAVIREX_ADDR and TAVIREX_BIND_PUBLIC.
std::string resolveListenAddr();

}  // namespace tavirex::server
