#include "server/router.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "httpkit/log.hpp"

#include "server/middleware.hpp"

// Each subsystem adds its include here.
#include "api/api.hpp"
#include "echo/echo.hpp"
#include "proxy/handler.hpp"
#include "store/store.hpp"
#include "server/homepage.hpp"
#include "mocksrv/server.hpp"
#include "proxy/ws_tunnel.hpp"

namespace tavirex::server {
namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

std::string trim(std::string s) {
    const char* ws = " \t\n\r\f\v";
    auto b = s.find_first_not_of(ws);
    if (b == std::string::npos) return {};
    auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

}  // namespace

void App::run_shutdown_hooks() {
    auto hooks = std::move(shutdown_hooks);
    shutdown_hooks.clear();
    for (auto& hook : hooks) {
        try {
            hook();
        } catch (const std::exception& e) {
            httpkit::log_error_line(std::string("shutdown: ") + e.what());
        } catch (...) {
            httpkit::log_error_line("shutdown: unknown failure");
        }
    }
}

std::string resolveListenAddr() {
    std::string addr = trim(env("TAVIREX_ADDR"));
    if (!addr.empty()) return addr;
    std::string pub = trim(env("TAVIREX_BIND_PUBLIC"));
    for (char& c : pub) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (pub == "1" || pub == "true" || pub == "yes") return ":8787";
    return "127.0.0.1:8787";
}

std::unique_ptr<App> NewRouter(boost::asio::io_context& ioc) {
    (void)ioc;
    auto app = std::make_unique<App>();
    httpkit::Router& r = app->router;

    // 1-2. No trusted proxies (the client address is the TCP peer's); the three middleware.
    r.use(accessLogger);
    r.use(recovery);
    r.use(localhostCORS);

    // 3. Health.
    r.get("/health", handleHealth);

    // 4. The HTTP relay: POST /v1/proxy/http and /v1/proxy/http/stream.
    {
        auto& relay = app->keep(proxy::NewHandler());
        r.post("/v1/proxy/http", [&relay](httpkit::Context& c) { return relay.ProxyHTTP(c); });
        r.post("/v1/proxy/http/stream", [&relay](httpkit::Context& c) { return relay.ProxyHTTPStream(c); });
    }

    // 5. The WebSocket tunnel: /v1/proxy/ws/connect, /attach and /close.
    auto tunnel = proxy::WSTunnel::NewWSTunnel(ioc.get_executor());
    app->owned.push_back(proxy::closeOnRelease(tunnel));
    proxy::mountWSTunnel(r, tunnel);
    app->on_shutdown([tunnel] { tunnel->CloseAll(); });

    // 6. The Store, opened on TAVIREX_DB; a failure ends the process with status 2.
    auto opened = store::Store::Open(env("TAVIREX_DB"));
    if (!opened) {
        httpkit::log_error_line("init sqlite store: " + opened.error().message());
        // The relay and tunnel threads made above are running: end at once, without running
        // destructors under their feet.
        std::fflush(nullptr);
        std::_Exit(2);
    }
    std::shared_ptr<store::Store> st = std::move(opened).value();
    app->keep(st);
    app->on_shutdown([st] {
        if (store::Error e = st->Close()) httpkit::log_error_line("close sqlite store: " + e.message());
    });

    // 7. The Account API on the Store: the /api group.
    app->keep(std::make_shared<api::API>(st)).Register(r);

    // 8. The limiter and the mock server: the /mock group.
    auto& mockServer = app->keep(mocksrv::New(std::make_shared<mocksrv::storeView<store::Store>>(st),
                                             mocksrv::newLimiter()));
    mockServer.Register(r);

    // 9. The echo group: /v1/echo.
    echo::Mount(r);

    // 10. The homepage fallback for every unmatched request.
    if (auto dir = findHomepageDir()) {
        auto files = std::make_shared<httpkit::StaticFiles>(*dir);
        app->keep(files);
        r.no_route(homepageHandler(files));
    }

    return app;
}

}  // namespace tavirex::server
