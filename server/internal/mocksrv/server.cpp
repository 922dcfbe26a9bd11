#include "mocksrv/server.hpp"

#include <algorithm>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "httpkit/json.hpp"
#include "httpkit/query.hpp"
#include "mocksrv/engine.hpp"

namespace tavirex::mocksrv {
namespace {

constexpr std::string_view kMethods[] = {"GET", "POST", "PUT", "PATCH", "HEAD", "OPTIONS", "DELETE", "CONNECT", "TRACE"};

constexpr std::string_view kMsgStoreFailed = "mock 存储读取失败";
constexpr std::string_view kMsgBadToken = "Mock 地址无效或已失效";

std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::string rateLimitedBody() {
    httpkit::JsonWriter w;
    w.begin_object();
    w.member("error", "请求过于频繁，已限流（20 QPS / 60 QPM）");
    w.member("reason", "服务条款明确禁止滥用：通过技术手段规避限流属于违规行为");
    w.member("terms", "/terms");
    w.end_object();
    return w.take();
}

}  // namespace

boost::asio::awaitable<storeAPI::Served> storeAPI::ResolveAndFind(std::string token, std::string method,
                                                                  std::string path) {
    Served out;
    auto ws = co_await ResolveMockToken(std::move(token));
    if (ws.error) {
        out.error = std::move(ws.error);
        co_return out;
    }
    if (!ws.value) co_return out;
    out.tokenFound = true;
    auto ep = co_await FindMockEndpoint(*ws.value, std::move(method), std::move(path));
    if (ep.error) {
        out.error = std::move(ep.error);
        co_return out;
    }
    if (ep.value) out.endpoint = std::make_shared<const Endpoint>(std::move(*ep.value));
    co_return out;
}

std::string normalizePath(std::string_view p) {
    std::string out;
    out.reserve(p.size() + 1);
    if (p.empty() || p.front() != '/') out.push_back('/');
    out += p;
    if (out.size() >= 2 && out.back() == '/') out.pop_back();
    return out;
}

Server::Server(std::shared_ptr<storeAPI> s, std::shared_ptr<limiter> l, ServerOptions o)
    : store(std::move(s)), lim(std::move(l)), opt(std::move(o)) {
    if (!opt.now) opt.now = [] { return std::chrono::system_clock::now(); };
}

std::shared_ptr<Server> New(std::shared_ptr<storeAPI> store, std::shared_ptr<limiter> lim, ServerOptions opt) {
    return std::make_shared<Server>(std::move(store), std::move(lim), std::move(opt));
}

void Server::Register(httpkit::Router& r) {
    httpkit::Group g = r.group("/mock");
    for (std::string_view m : kMethods)
        g.handle(m, "/:wsid/*path", [this](httpkit::Context& ctx) { return handle(ctx); });
}

boost::asio::awaitable<void> Server::handle(httpkit::Context& ctx) {
    // 1. Token and path.
    std::string token(ctx.param("wsid"));
    std::string path = normalizePath(ctx.param("path"));

    // 2. Method: the URL query's "_method" first, HEAD served as GET.
    std::string method;
    if (!ctx.req().raw_query.empty()) {
        httpkit::Query q = httpkit::parse_query(ctx.req().raw_query);
        method = upper(httpkit::query_value(q, "_method"));
    }
    if (method.empty()) method = upper(ctx.req().method);
    if (method == "HEAD") method = "GET";

    // 3. Rate limit, before anything else, also for tokens that resolve to nothing.
    const std::string& ip = ctx.client_ip();
    std::string key = (ip.empty() ? std::string("unknown") : ip) + "|" + token;
    if (!lim->allow(key, opt.now())) {
        ctx.res().headers.set("Retry-After", "60");
        ctx.json(429, rateLimitedBody());
        co_return;
    }

    // 4-5. The workspace of the token, then the endpoint for the method and path.
    // The store's cache answers most requests at once; a miss costs one job on the Store's thread.
    std::optional<storeAPI::Served> cached = store->Cached(token, method, path);
    if (!cached) cached.emplace(co_await store->ResolveAndFind(token, method, path));
    storeAPI::Served& found = *cached;
    if (found.error) {
        ctx.json(500, httpkit::json_error(kMsgStoreFailed));
        co_return;
    }
    if (!found.tokenFound) {
        ctx.json(404, httpkit::json_error(kMsgBadToken));
        co_return;
    }
    if (!found.endpoint) {
        std::string msg = "Mock 接口不存在：";
        msg += method;
        msg += ' ';
        msg += path;
        msg += "，请先在客户端「Mock 链接」中发布";
        ctx.json(404, httpkit::json_error(msg));
        co_return;
    }
    const Endpoint& e = *found.endpoint;

    // 6. The delay: a timer on this request's executor, so no thread waits.
    if (e.DelayMs > 0) {
        auto wait = std::min(std::chrono::milliseconds(e.DelayMs), kMaxMockDelay);
        if (opt.onDelay) opt.onDelay(wait);
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, wait);
        co_await timer.async_wait(boost::asio::use_awaitable);
    }

    // 7-8. The body and the answer.
    std::int64_t status = e.statusOrOK();
    if (status < 100 || status > 999) {
        // Not a status line that can be written; the general failure answer, without a body.
        ctx.status(500);
        co_return;
    }
    std::string body = found.compiled ? renderTemplate(*found.compiled) : GenerateJSON(e.Body);
    ctx.send(static_cast<int>(status), e.ContentType.empty() ? std::string_view("application/json") : e.ContentType,
             std::move(body));
    // An informational status cannot end an exchange; closing tells the client the answer is over.
    if (status < 200) ctx.close_after();
}

}  // namespace tavirex::mocksrv
