// The router: exact method, exact case-sensitive path (percent-decoded), ":named" segments, a
// trailing "*catch-all", groups under a prefix, middleware that runs for matched and unmatched
// requests alike, trailing-slash redirects answered before any middleware, no 405.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "httpkit/context.hpp"

namespace tavirex::httpkit {

struct Route {
    std::string method;
    std::string pattern;
    std::vector<Handler> chain;  // group middleware, then the handler
    // The handler answers a request whose body was over the server-wide cap itself
    // (Request::body_too_large); otherwise the router answers 413 for it.
    bool handles_oversize_body = false;
    // The body is not read before the handler runs: the handler reads it in pieces with
    // Context::read_body, and no server-wide cap applies to it.
    bool streams_body = false;
};

class Router;

class Group {
public:
    Group(Router& router, std::string prefix) : router_(&router), prefix_(std::move(prefix)) {}
    Group group(std::string_view prefix) const;
    // Middleware for the routes of this group registered after this call.
    Group& use(Handler mw);

    Route& handle(std::string_view method, std::string_view path, Handler h);
    Route& get(std::string_view path, Handler h) { return handle("GET", path, std::move(h)); }
    Route& post(std::string_view path, Handler h) { return handle("POST", path, std::move(h)); }
    Route& put(std::string_view path, Handler h) { return handle("PUT", path, std::move(h)); }
    Route& patch(std::string_view path, Handler h) { return handle("PATCH", path, std::move(h)); }
    Route& del(std::string_view path, Handler h) { return handle("DELETE", path, std::move(h)); }
    // Every method, including ones no other route knows.
    Route& any(std::string_view path, Handler h) { return handle("*", path, std::move(h)); }

private:
    Router* router_;
    std::string prefix_;
    std::vector<Handler> middleware_;
};

class Router {
public:
    Router();
    ~Router();
    Router(const Router&) = delete;
    Router& operator=(const Router&) = delete;

    // Middleware in front of every request, in the order added.
    void use(Handler mw);
    Group group(std::string prefix) { return Group(*this, std::move(prefix)); }
    Route& handle(std::string_view method, std::string_view path, Handler h);
    Route& get(std::string_view path, Handler h) { return handle("GET", path, std::move(h)); }
    Route& post(std::string_view path, Handler h) { return handle("POST", path, std::move(h)); }
    // The handler for requests that no route matches; without one they get a plain-text 404.
    void no_route(Handler h);

    // Routes the request: a trailing-slash redirect, or the middleware and the handler.
    boost::asio::awaitable<void> serve(Context& ctx);

    // The route for a method and decoded path, with its parameters; nullptr when none matches.
    const Route* match(std::string_view method, std::string_view path, Context::Params& params) const;

    // Whether the route for this request reads its body itself.
    bool streams_body(std::string_view method, std::string_view path) const;

    // Builds the final chains; called once before serving, after which the router is read-only.
    void freeze();

    Route& add_route(std::string_view method, std::string path, std::vector<Handler> chain);

private:
    struct Node;
    struct Tree;
    Tree* tree_for(std::string_view method) const;
    std::vector<std::unique_ptr<Tree>> trees_;
    std::vector<std::unique_ptr<Route>> routes_;
    std::vector<Handler> middleware_;
    Handler no_route_;
    std::vector<std::vector<Handler>> full_chains_;  // per route: middleware + route chain
    std::vector<Handler> unmatched_chain_;
    std::vector<Handler> oversize_chain_;
    bool frozen_ = false;
};

}  // namespace tavirex::httpkit
