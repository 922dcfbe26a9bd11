/*
 * Matches a request's method and path against per-method trees of path segments and runs the
 * handlers of the route found. Routes are added first, then freeze() puts the router-wide
 * middleware in front of their chains, and only after that does serve() accept requests. serve()
 * fills the context's params, picks one chain and enters it through Context::next(). The Context
 * methods further down serve those handlers: they fill the response in memory or stream it through
 * the connection, where a failed write is remembered so that later stream calls fail at once.
 */
#include "httpkit/router.hpp"

#include <stdexcept>
#include <unordered_map>

#include "httpkit/json.hpp"

namespace tavirex::httpkit {
namespace asio = boost::asio;

struct Router::Node {
    std::unordered_map<std::string, std::unique_ptr<Node>> statics;
    std::unique_ptr<Node> param;
    std::string param_name;
    Route* catch_all = nullptr;  // "*name" after this node's segment
    std::string catch_name;
    Route* route = nullptr;
};

// The routes of one method. The method "*" has a tree of its own, which match() tries after the
// exact one.
struct Router::Tree {
    std::string method;
    Node root;
};

namespace {

// "/a/b/" -> {"a", "b", ""}; "/" -> {}.
void split_path(std::string_view path, std::vector<std::string_view>& out) {
    out.clear();
    if (path.empty() || path == "/") return;
    if (path.front() == '/') path.remove_prefix(1);
    while (true) {
        auto slash = path.find('/');
        out.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
}

// Depth-first search with backtracking. The segments must be views into `path` itself, because the
// catch-all offset is computed from their addresses.
struct Matcher {
    const std::vector<std::string_view>& segs;
    std::string_view path;
    Context::Params& params;

    // Tries the static child, then the parameter, then the catch-all, and falls back when a deeper
    // level fails. With "/users/new/x" and "/users/:id/y", the path "/users/new/y" first enters
    // "new", fails at "y", and then matches with id = "new".
    const Route* walk(const auto& node, std::size_t i) {
        if (i == segs.size()) {
            if (node.route) return node.route;
            return nullptr;
        }
        if (auto it = node.statics.find(std::string(segs[i])); it != node.statics.end())
            if (auto* r = walk(*it->second, i + 1)) return r;
        // An empty segment never binds a parameter: "/users/" does not match "/users/:id".
        if (node.param && !segs[i].empty()) {
            params.emplace_back(node.param_name, std::string(segs[i]));
            if (auto* r = walk(*node.param, i + 1)) return r;
            // Undoes the capture of the failed branch, so that a later match carries only its own
            // parameters.
            params.pop_back();
        }
        if (node.catch_all) {
            // The rest of the path from the slash before segment i.
            std::size_t off = static_cast<std::size_t>(segs[i].data() - path.data()) - 1;
            params.emplace_back(node.catch_name, std::string(path.substr(off)));
            return node.catch_all;
        }
        return nullptr;
    }
};

// Removes a doubled slash but adds no missing one: "/api/" and "/users" give "/api/users", "/api"
// and "users" give "/apiusers".
std::string join(std::string_view prefix, std::string_view path) {
    std::string out(prefix);
    if (!out.empty() && out.back() == '/' && !path.empty() && path.front() == '/') out.pop_back();
    out += path;
    if (out.empty()) out = "/";
    return out;
}

asio::awaitable<void> plain_not_found(Context& ctx) {
    ctx.text(404, "404 page not found");
    co_return;
}

asio::awaitable<void> body_too_large(Context& ctx) {
    ctx.json(413, json_error("request body too large"));
    co_return;
}

}  // namespace

// Defaulted here because destroying the owned trees needs the complete Tree and Node types, which
// this source file defines.
Router::Router() = default;
Router::~Router() = default;

// Takes effect at freeze(), so it also covers routes added before this call. A call after freeze()
// changes no chain.
void Router::use(Handler mw) { middleware_.push_back(std::move(mw)); }

void Router::no_route(Handler h) { no_route_ = std::move(h); }

Router::Tree* Router::tree_for(std::string_view method) const {
    for (const auto& t : trees_)
        if (t->method == method) return t.get();
    return nullptr;
}

Route& Router::handle(std::string_view method, std::string_view path, Handler h) {
    std::vector<Handler> chain;
    chain.push_back(std::move(h));
    return add_route(method, std::string(path), std::move(chain));
}

// Throws std::logic_error for a clash or when called after freeze(). The returned Route stays at
// its address while routes_ grows, since it is held by pointer.
Route& Router::add_route(std::string_view method, std::string path, std::vector<Handler> chain) {
    if (frozen_) throw std::logic_error("route added after the router was frozen");
    Tree* tree = tree_for(method);
    if (!tree) {
        trees_.push_back(std::make_unique<Tree>());
        tree = trees_.back().get();
        tree->method = std::string(method);
    }
    auto route = std::make_unique<Route>();
    route->method = std::string(method);
    route->pattern = std::move(path);
    route->chain = std::move(chain);

    std::vector<std::string_view> segs;
    // Splits the stored pattern and not the argument, which has been moved from; the segments are
    // views into the Route's own string.
    split_path(route->pattern, segs);
    Node* node = &tree->root;
    for (std::size_t i = 0; i < segs.size(); ++i) {
        std::string_view s = segs[i];
        if (!s.empty() && s.front() == '*') {
            if (i + 1 != segs.size()) throw std::logic_error("catch-all must end the path: " + route->pattern);
            if (node->catch_all) throw std::logic_error("duplicate route: " + route->pattern);
            node->catch_name = std::string(s.substr(1));
            node->catch_all = route.get();
            routes_.push_back(std::move(route));
            return *routes_.back();
        }
        if (!s.empty() && s.front() == ':') {
            if (!node->param) {
                node->param = std::make_unique<Node>();
                node->param_name = std::string(s.substr(1));
            } else if (node->param_name != s.substr(1)) {
                throw std::logic_error("conflicting parameter names in " + route->pattern);
            }
            node = node->param.get();
            continue;
        }
        auto& child = node->statics[std::string(s)];
        if (!child) child = std::make_unique<Node>();
        node = child.get();
    }
    if (node->route) throw std::logic_error("duplicate route: " + route->pattern);
    node->route = route.get();
    routes_.push_back(std::move(route));
    return *routes_.back();
}

const Route* Router::match(std::string_view method, std::string_view path, Context::Params& params) const {
    // Kept per thread to reuse its capacity without sharing it between threads. The views are used
    // only within this call, which neither suspends nor runs handlers.
    thread_local std::vector<std::string_view> segs;
    split_path(path, segs);
    params.clear();
    if (Tree* t = tree_for(method)) {
        Matcher m{segs, path, params};
        if (auto* r = m.walk(t->root, 0)) return r;
        params.clear();
    }
    if (Tree* t = tree_for("*")) {
        Matcher m{segs, path, params};
        if (auto* r = m.walk(t->root, 0)) return r;
        params.clear();
    }
    return nullptr;
}

bool Router::streams_body(std::string_view method, std::string_view path) const {
    Context::Params params;
    const Route* r = match(method, path, params);
    return r && r->streams_body;
}

// The early return matters: a second pass would put the middleware into every chain twice.
void Router::freeze() {
    if (frozen_) return;
    frozen_ = true;
    for (auto& r : routes_) {
        std::vector<Handler> full = middleware_;
        full.insert(full.end(), r->chain.begin(), r->chain.end());
        r->chain = std::move(full);
    }
    unmatched_chain_ = middleware_;
    unmatched_chain_.push_back(no_route_ ? no_route_ : Handler(plain_not_found));
    // Built with the middleware too, so a 413 answer passes through it just as a normal one does.
    oversize_chain_ = middleware_;
    oversize_chain_.push_back(body_too_large);
}

asio::awaitable<void> Router::serve(Context& ctx) {
    if (!frozen_) throw std::logic_error("router served before freeze()");
    const Request& req = ctx.req();
    const Route* route = match(req.method, req.path, ctx.params());
    // This answer is sent without entering a chain, so no middleware runs for it. GET "/users/"
    // with query "a=1", when only "/users" exists, gives 301 with Location "/users?a=1".
    if (!route && req.path.size() > 1 && !ctx.req().body_too_large) {
        // A path that differs from a route's only by a trailing slash is redirected to it.
        std::string alt = req.path.back() == '/' ? req.path.substr(0, req.path.size() - 1) : req.path + "/";
        Context::Params scratch;
        if (match(req.method, alt, scratch)) {
            std::string raw = req.raw_path;
            if (!raw.empty() && raw.back() == '/') raw.pop_back();
            else raw.push_back('/');
            std::string location = raw.empty() ? "/" : raw;
            if (!req.raw_query.empty()) location += "?" + req.raw_query;
            // 307 obliges the client to repeat the same method and body, whereas a 301 may turn a
            // POST into a GET.
            int status = req.method == "GET" ? 301 : 307;
            ctx.res().headers.set("Location", location);
            if (req.method == "GET") {
                std::string body = "<a href=\"" + location + "\">Moved Permanently</a>.\n\n";
                ctx.send(status, "text/html; charset=utf-8", std::move(body));
            } else {
                ctx.status(status);
            }
            co_return;
        }
    }
    // Tested before the missing route, so an oversized request to an unknown path gets 413 and not
    // 404. A matched route can opt out with handles_oversize_body.
    if (req.body_too_large && !(route && route->handles_oversize_body)) ctx.set_chain(oversize_chain_);
    else if (route) ctx.set_chain(route->chain);
    else ctx.set_chain(unmatched_chain_);
    co_await ctx.next();
}

// The subgroup copies the middleware as it is now; a later use() on the parent does not reach it.
Group Group::group(std::string_view prefix) const {
    Group g(*router_, join(prefix_, prefix));
    g.middleware_ = middleware_;
    return g;
}

Group& Group::use(Handler mw) {
    middleware_.push_back(std::move(mw));
    return *this;
}

// Fixes the order within the chain: parent group's middleware, this group's, then the handler,
// with the router's own put in front by freeze(). Middleware added to the group afterwards does
// not apply to this route.
Route& Group::handle(std::string_view method, std::string_view path, Handler h) {
    std::vector<Handler> chain = middleware_;
    chain.push_back(std::move(h));
    return router_->add_route(method, join(prefix_, path), std::move(chain));
}

// ---- Context ----

std::string_view Context::param(std::string_view name) const {
    for (const auto& [k, v] : params_)
        if (k == name) return v;
    return {};
}

void Context::set_value(std::string_view key, std::string value) {
    for (auto& [k, v] : values_)
        if (k == key) {
            v = std::move(value);
            return;
        }
    values_.emplace_back(std::string(key), std::move(value));
}

// The pointer refers to the stored entry, so use it before the next set_value(), which may
// overwrite or move it.
const std::string* Context::value(std::string_view key) const {
    for (const auto& [k, v] : values_)
        if (k == key) return &v;
    return nullptr;
}

void Context::json(int status, std::string body) { send(status, kJsonContentType, std::move(body)); }

void Context::text(int status, std::string body) {
    send(status, "text/plain; charset=utf-8", std::move(body));
}

// Only fills res_ and writes nothing to the connection; a later call replaces the status, content
// type and body.
void Context::send(int status, std::string_view content_type, std::string body) {
    res_.status = status;
    res_.headers.set("Content-Type", std::string(content_type));
    res_.body = std::move(body);
}

// A handler may call next() to run the rest of the chain and then continue after it. If it returns
// without doing so, the loop still goes on to the next handler; only aborted_ stops it.
asio::awaitable<void> Context::next() {
    while (index_ < chain_.size() && !aborted_) {
        // The index advances before the handler runs, so a nested next() starts at the following
        // one. With three handlers, if the first calls next(), the nested loop brings index_ to 3
        // and the outer loop then ends.
        const Handler& h = chain_[index_++];
        co_await h(*this);
    }
}

asio::awaitable<bool> Context::flush() {
    if (!conn_) throw std::logic_error("stream on a context without a connection");
    if (stream_failed_) co_return false;
    if (streaming_) co_return true;
    // Set before the wait, so that another call made while the head is being written does not
    // write it again.
    streaming_ = true;
    bool ok = co_await conn_->write_head(*this);
    if (!ok) stream_failed_ = true;
    co_return ok;
}

asio::awaitable<bool> Context::write(std::string_view chunk) {
    if (!streaming_ && !co_await flush()) co_return false;
    if (stream_failed_) co_return false;
    // An empty first chunk still sends the head but never reaches write_chunk; in HTTP/1.1 chunked
    // coding a zero-length chunk would mean the end of the body.
    if (chunk.empty()) co_return true;
    bool ok = co_await conn_->write_chunk(*this, chunk);
    if (!ok) stream_failed_ = true;
    co_return ok;
}

asio::awaitable<Context::FileSend> Context::send_file(int fd, std::uint64_t off, std::uint64_t len) {
    if (!conn_) co_return FileSend::unsupported;
    if (stream_failed_) co_return FileSend::failed;
    int r = co_await conn_->write_file(*this, fd, off, len);
    if (r < 0) stream_failed_ = true;
    // Zero means unsupported and leaves stream_failed_ unset, so the caller can still send the
    // content with write(). A negative result fails the later stream calls too.
    co_return r > 0 ? FileSend::sent : r == 0 ? FileSend::unsupported : FileSend::failed;
}

asio::awaitable<void> Context::wait_client_gone() {
    if (!conn_) throw std::logic_error("no connection to watch");
    close_after_ = true;
    co_await conn_->wait_closed();
}

// Answers at once without looking at the socket, so false from here does not prove that the client
// is still connected.
asio::awaitable<bool> detail::Conn::peer_closed() { co_return false; }

asio::awaitable<bool> Context::wait_peer_closed() {
    if (!conn_) co_return false;
    co_return co_await conn_->peer_closed();
}

asio::awaitable<std::size_t> Context::read_body(std::span<char> buf, boost::system::error_code& ec) {
    ec.clear();
    if (!conn_) {
        // A context built without a connection serves its buffered body once.
        std::size_t n = std::min(buf.size(), req_.body.size());
        std::copy_n(req_.body.data(), n, buf.data());
        // Removing what was handed out moves the reader on: "hello" read through a 3-byte buffer
        // gives "hel", "lo", then 0.
        req_.body.erase(0, n);
        co_return n;
    }
    co_return co_await conn_->read_body(buf, ec);
}

// Works once per context; a second call throws before it reaches the connection.
TakenConnection Context::take_over() {
    if (!conn_) throw std::logic_error("take_over on a context without a connection");
    if (taken_over_) throw std::logic_error("connection already taken over");
    taken_over_ = true;
    std::string buffered;
    auto sock = conn_->release(buffered);
    return TakenConnection{std::move(sock), std::move(buffered)};
}

asio::any_io_executor Context::executor() const {
    if (!conn_) throw std::logic_error("no connection executor");
    return conn_->executor();
}

}  // namespace tavirex::httpkit
