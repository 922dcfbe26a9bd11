// The public mock routes: /mock/:token/*path answers a published endpoint of the workspace that
// holds the token, rate-limited per caller and token, after the endpoint's delay, with its body
// run through the template generator.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "httpkit/context.hpp"
#include "httpkit/router.hpp"
#include "mocksrv/endpoint.hpp"
#include "mocksrv/engine.hpp"
#include "mocksrv/limiter.hpp"

namespace tavirex::mocksrv {

// What a look-up answers: the value, nothing (found = no), or the text of a failure.
template <class T>
struct Lookup {
    std::optional<T> value;
    std::optional<std::string> error;

    static Lookup found(T v) { return Lookup{std::move(v), std::nullopt}; }
    static Lookup none() { return Lookup{}; }
    static Lookup failed(std::string message) { return Lookup{std::nullopt, std::move(message)}; }
};

// The three operations of the Store that the mock service sees.
class storeAPI {
public:
    virtual ~storeAPI() = default;
    virtual boost::asio::awaitable<Lookup<Endpoint>> FindMockEndpoint(std::int64_t workspaceID, std::string method,
                                                                      std::string path) = 0;
    // The failure's text, or nothing on success.
    virtual boost::asio::awaitable<std::optional<std::string>> ReplaceMockEndpoints(
        std::int64_t workspaceID, std::vector<Endpoint> endpoints) = 0;
    // The workspace id of a token that resolves (known and not expired).
    virtual boost::asio::awaitable<Lookup<std::int64_t>> ResolveMockToken(std::string token) = 0;

    // What serving needs: ResolveMockToken, then FindMockEndpoint in its workspace. A store that
    // can do both in one step overrides this.
    struct Served {
        std::optional<std::string> error;
        bool tokenFound = false;
        std::shared_ptr<const Endpoint> endpoint;
        // The endpoint's body compiled (compileTemplate), when the store keeps it so.
        std::shared_ptr<const CompiledTemplate> compiled;
    };
    virtual boost::asio::awaitable<Served> ResolveAndFind(std::string token, std::string method, std::string path);
    // The same answer at once, from what the store holds in memory; none when it cannot tell
    // without a look-up (then ResolveAndFind). `method` upper-cased.
    virtual std::optional<Served> Cached(std::string_view token, std::string_view method, std::string_view path) {
        (void)token, (void)method, (void)path;
        return std::nullopt;
    }
};

// storeAPI over a store whose operations answer results with ok(), value() and error().message(),
// the look-ups an optional value, and that also looks both up in one step
// (ResolveAndFindMockEndpoint answering TokenFound and Found) and from its cache (CachedMockLookup).
template <class S>
class storeView final : public storeAPI {
public:
    // Has the store compile every body it serves once, beside the endpoint.
    explicit storeView(std::shared_ptr<S> s) : s_(std::move(s)) {
        s_->setMockPreparer([](const Endpoint& e) {
            std::shared_ptr<const CompiledTemplate> c = compileTemplate(e.Body);
            std::size_t bytes = compiledSize(*c);
            return std::pair<std::shared_ptr<const void>, std::size_t>(std::move(c), bytes);
        });
    }

    boost::asio::awaitable<Lookup<Endpoint>> FindMockEndpoint(std::int64_t workspaceID, std::string method,
                                                              std::string path) override {
        auto r = co_await s_->FindMockEndpoint(workspaceID, std::move(method), std::move(path));
        if (!r.ok()) co_return Lookup<Endpoint>::failed(r.error().message());
        if (!r.value()) co_return Lookup<Endpoint>::none();
        co_return Lookup<Endpoint>::found(std::move(*r.value()));
    }
    boost::asio::awaitable<std::optional<std::string>> ReplaceMockEndpoints(std::int64_t workspaceID,
                                                                            std::vector<Endpoint> endpoints) override {
        auto e = co_await s_->ReplaceMockEndpoints(workspaceID, std::move(endpoints));
        if (e) co_return e.message();
        co_return std::nullopt;
    }
    boost::asio::awaitable<Lookup<std::int64_t>> ResolveMockToken(std::string token) override {
        auto r = co_await s_->ResolveMockToken(std::move(token));
        if (!r.ok()) co_return Lookup<std::int64_t>::failed(r.error().message());
        if (!r.value()) co_return Lookup<std::int64_t>::none();
        co_return Lookup<std::int64_t>::found(*r.value());
    }
    boost::asio::awaitable<Served> ResolveAndFind(std::string token, std::string method, std::string path) override {
        auto r = co_await s_->ResolveAndFindMockEndpoint(std::move(token), std::move(method), std::move(path));
        Served out;
        if (!r.ok()) {
            out.error = r.error().message();
            co_return out;
        }
        out.tokenFound = r.value().TokenFound;
        out.endpoint = std::move(r.value().Found);
        out.compiled = std::static_pointer_cast<const CompiledTemplate>(std::move(r.value().Prepared));
        co_return out;
    }
    std::optional<Served> Cached(std::string_view token, std::string_view method, std::string_view path) override {
        auto hit = s_->CachedMockLookup(token, method, path);
        if (!hit) return std::nullopt;
        Served out;
        out.tokenFound = hit->TokenFound;
        out.endpoint = std::move(hit->Found);
        out.compiled = std::static_pointer_cast<const CompiledTemplate>(std::move(hit->Prepared));
        return out;
    }

private:
    std::shared_ptr<S> s_;
};

inline constexpr std::chrono::milliseconds kMaxMockDelay{5000};

struct ServerOptions {
    // The wall clock the limiter counts seconds on; system_clock::now when empty.
    std::function<std::chrono::system_clock::time_point()> now;
    // Told the length of every endpoint delay before it is waited; for tests.
    std::function<void(std::chrono::milliseconds)> onDelay;
};

class Server {
public:
    Server(std::shared_ptr<storeAPI> store, std::shared_ptr<limiter> lim, ServerOptions opt = {});
    // Its routes hold its address.
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Mounts "/mock" + "/:wsid/*path" for GET, POST, PUT, PATCH, HEAD, OPTIONS, DELETE, CONNECT
    // and TRACE. The server must outlive the router.
    void Register(httpkit::Router& r);

    // Serves one request.
    boost::asio::awaitable<void> handle(httpkit::Context& ctx);

private:
    std::shared_ptr<storeAPI> store;
    std::shared_ptr<limiter> lim;
    ServerOptions opt;
};

std::shared_ptr<Server> New(std::shared_ptr<storeAPI> store, std::shared_ptr<limiter> lim, ServerOptions opt = {});

// "" -> "/", a leading "/" added, one trailing "/" removed (but "/" stays).
std::string normalizePath(std::string_view p);

}  // namespace tavirex::mocksrv
