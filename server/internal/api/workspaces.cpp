// Workspaces: the shared look-up step, reading one workspace and saving its content.
#include "api/api.hpp"
#include "api/internal.hpp"
#include "api/messages.hpp"
#include "api/records.hpp"
#include "api/text.hpp"
#include "httpkit/bind.hpp"
#include "httpkit/json.hpp"

namespace tavirex::api {

namespace asio = boost::asio;
using httpkit::Context;

asio::awaitable<std::optional<store::Workspace>> API::workspaceOf(Context& ctx, const store::User& u,
                                                                  bool withData) {
    auto id = parseID(ctx.param("id"));
    if (!id) {
        fail(ctx, 400, msg::badWorkspace);
        co_return std::nullopt;
    }
    auto allowed = co_await store_->CanAccessWorkspace(*id, u.ID);
    if (!allowed || !*allowed) {
        fail(ctx, 403, msg::workspaceForbidden);
        co_return std::nullopt;
    }
    auto ws = co_await store_->WorkspaceByID(*id, withData);
    if (!ws) {
        fail(ctx, 404, msg::workspaceNotFound);
        co_return std::nullopt;
    }
    co_return std::move(*ws);
}

asio::awaitable<void> API::handleGetWorkspace(Context& ctx, const store::User& u) {
    auto ws = co_await workspaceOf(ctx, u);
    if (!ws) co_return;
    httpkit::JsonWriter w;
    writeWorkspace(w, *ws);
    ctx.json(200, w.take());
}

asio::awaitable<void> API::handlePutWorkspace(Context& ctx, const store::User& u) {
    auto ws = co_await workspaceOf(ctx, u, /*withData=*/false);
    if (!ws) co_return;
    // A raw body over the server-wide cap was never read; its content cannot fit either.
    if (ctx.req().body_too_large) co_return fail(ctx, 413, msg::dataTooLarge);

    std::string data;
    {
        httpkit::Binder b(ctx.req().body);
        b.field("data", data, {.required = true});
        if (!b.ok()) co_return fail(ctx, 400, msg::dataRequired);
    }
    ctx.req().body = {};
    if (data.size() > maxWorkspaceBytes) co_return fail(ctx, 413, msg::dataTooLarge);

    auto updatedAt = co_await store_->SaveWorkspace(ws->ID, std::move(data));
    if (!updatedAt) {
        // A row that went away after the look-up stored nothing: say so rather than succeed.
        if (updatedAt.error().isNotFound()) co_return fail(ctx, 404, msg::workspaceNotFound);
        co_return fail(ctx, 500, msg::saveFailed, updatedAt.error());
    }
    httpkit::JsonWriter w;
    w.begin_object().member("updatedAt", *updatedAt).end_object();
    ctx.json(200, w.take());
}

}  // namespace tavirex::api
