// The assembly of the whole HTTP surface: the router, its middleware, and the long-lived objects
// its handlers share.
#pragma once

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
