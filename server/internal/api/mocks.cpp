// Mock publishing: a workspace's endpoints online and offline, and the loopback-only local mocks.
#include <boost/json/value.hpp>

#include "api/api.hpp"
#include "api/internal.hpp"
#include "api/messages.hpp"
#include "api/text.hpp"
#include "httpkit/bind.hpp"
#include "httpkit/json.hpp"

namespace tavirex::api {

namespace asio = boost::asio;
using httpkit::Context;

namespace {

// None of these fields is marked required, so the result reports only what the binder itself
// objects to.
bool bindEndpoint(const boost::json::value& v, store::Endpoint& e) {
    httpkit::Binder b(v);
    b.field("method", e.Method)
        .field("path", e.Path)
        .field("status", e.Status)
        .field("contentType", e.ContentType)
        .field("body", e.Body)
        .field("delayMs", e.DelayMs);
    return b.ok();
}

std::string mockBase(std::string_view token) { return "/mock/" + std::string(token); }

}  // namespace

// Checks the shape first, then the number of endpoints, then the time to live, and reports the
// first failure. `error` is a view of a message constant, so it stays valid after the body is
// gone.
PublishBody checkPublishRequest(std::string_view body) {
    PublishBody out;
    boost::json::value root, endpoints;
    bool ok = httpkit::parse_first_json(body, root);
    if (ok) {
        httpkit::Binder b(root);
        // `ttlSeconds` is not marked required and starts at 0, the value that publishInto turns
        // into an expiry of 0.
        b.field("endpoints", endpoints, {.required = true}).field("ttlSeconds", out.ttlSeconds);
        ok = b.ok() && endpoints.is_array();
    }
    if (ok) {
        const auto& list = endpoints.get_array();
        out.endpoints.resize(list.size());
        // Stops at the first endpoint that does not bind. Binding comes before the count check, so
        // 201 entries with a malformed one answer endpointsRequired, not tooManyEndpoints.
        for (std::size_t i = 0; ok && i < list.size(); ++i) ok = bindEndpoint(list[i], out.endpoints[i]);
    }
    if (!ok) {
        // Drops the entries bound before the failure, so this refusal carries no half-filled list.
        out.endpoints.clear();
        out.error = msg::endpointsRequired;
    } else if (out.endpoints.size() > maxMockEndpoints) {
        // Exactly 200 endpoints pass; 201 are refused.
        out.error = msg::tooManyEndpoints;
    } else if (out.ttlSeconds < 0 || out.ttlSeconds > maxMockTTLSeconds) {
        // Both ends are allowed: 0 and 2592000 pass, -1 and 2592001 do not.
        out.error = msg::ttlOutOfRange;
    }
    return out;
}

// Moves the endpoints out of `req`, so a caller that needs their number must take it beforehand.
// An empty result means the error has been answered and the caller must just return.
asio::awaitable<std::optional<std::int64_t>> API::publishInto(Context& ctx, std::int64_t workspaceID,
                                                              PublishBody& req) {
    if (auto err = co_await store_->ReplaceMockEndpoints(workspaceID, std::move(req.endpoints))) {
        fail(ctx, 500, msg::publishFailed, err);
        co_return std::nullopt;
    }
    // A time to live of 3600 at Unix time 1700000000 gives 1700003600; 0 stays 0 instead of
    // becoming the current time.
    std::int64_t expiresAt = req.ttlSeconds > 0 ? unixNow() + req.ttlSeconds : 0;
    // Runs second, so by now the new endpoints have already replaced the old ones.
    if (auto err = co_await store_->SetMockExpiry(workspaceID, expiresAt)) {
        fail(ctx, 500, msg::setTTLFailed, err);
        co_return std::nullopt;
    }
    co_return expiresAt;
}

// The workspace is looked up before the body is checked, so a caller without access gets 403
// whatever the body holds.
asio::awaitable<void> API::handlePublishMock(Context& ctx, const store::User& u) {
    auto ws = co_await workspaceOf(ctx, u, /*withData=*/false);
    if (!ws) co_return;
    PublishBody req = checkPublishRequest(ctx.req().body);
    if (!req.error.empty()) co_return fail(ctx, 400, req.error);
    // Taken now because publishInto moves the list away.
    auto count = static_cast<std::int64_t>(req.endpoints.size());
    auto expiresAt = co_await publishInto(ctx, ws->ID, req);
    if (!expiresAt) co_return;

    httpkit::JsonWriter w;
    w.begin_object()
        .member("base", mockBase(ws->MockToken))
        .member("count", count)
        .member("expiresAt", *expiresAt)
        .member("ok", true)
        .end_object();
    ctx.json(200, w.take());
}

asio::awaitable<void> API::handleRevokeMock(Context& ctx, const store::User& u) {
    auto ws = co_await workspaceOf(ctx, u, /*withData=*/false);
    if (!ws) co_return;
    auto token = co_await store_->RevokeMock(ws->ID);
    // The returned token only tells success from failure here; the answer does not include it.
    if (!token) co_return fail(ctx, 500, msg::revokeFailed, token.error());
    answerOK(ctx);
}

// No sign-in is asked for: the loopback check stands in its place and comes before the body is
// parsed.
asio::awaitable<void> API::handlePublishLocalMock(Context& ctx) {
    if (!isLoopbackRequest(ctx.client_ip())) co_return fail(ctx, 403, msg::localPublishRemote);
    PublishBody req = checkPublishRequest(ctx.req().body);
    if (!req.error.empty()) co_return fail(ctx, 400, req.error);
    // Comes after the body check, so a refused body never reaches the Store.
    auto local = co_await store_->EnsureLocalMockWorkspace();
    if (!local) co_return fail(ctx, 500, msg::localInitFailed, local.error());
    auto count = static_cast<std::int64_t>(req.endpoints.size());
    auto expiresAt = co_await publishInto(ctx, local->ID, req);
    if (!expiresAt) co_return;

    // Unlike the answer of handlePublishMock, this one gives the token as a member of its own
    // besides the path in `base`.
    httpkit::JsonWriter w;
    w.begin_object()
        .member("base", mockBase(local->MockToken))
        .member("count", count)
        .member("expiresAt", *expiresAt)
        .member("ok", true)
        .member("token", local->MockToken)
        .end_object();
    ctx.json(200, w.take());
}

asio::awaitable<void> API::handleLocalMockStatus(Context& ctx) {
    if (!isLoopbackRequest(ctx.client_ip())) co_return fail(ctx, 403, msg::localStatusRemote);
    // Asked for even though this only reports a status, because the answer takes its token from
    // this workspace.
    auto local = co_await store_->EnsureLocalMockWorkspace();
    if (!local) co_return fail(ctx, 500, msg::localInitFailed, local.error());
    auto state = co_await store_->LocalMockStatus();
    if (!state) co_return fail(ctx, 500, state.error().message());

    // `running` follows the count alone: 0 endpoints give false whatever `expiresAt` says.
    httpkit::JsonWriter w;
    w.begin_object()
        .member("count", state->Count)
        .member("expiresAt", state->ExpiresAt)
        .member("running", state->Count > 0)
        .member("token", local->MockToken)
        .end_object();
    ctx.json(200, w.take());
}

// Shares the Store call of handleRevokeMock, but the id comes from the local workspace instead of
// the path.
asio::awaitable<void> API::handleRevokeLocalMock(Context& ctx) {
    if (!isLoopbackRequest(ctx.client_ip())) co_return fail(ctx, 403, msg::localRevokeRemote);
    auto local = co_await store_->EnsureLocalMockWorkspace();
    if (!local) co_return fail(ctx, 500, msg::localInitFailed, local.error());
    auto token = co_await store_->RevokeMock(local->ID);
    if (!token) co_return fail(ctx, 500, msg::revokeFailed, token.error());
    answerOK(ctx);
}

}  // namespace tavirex::api
