/*
 * Builds the route table of the /api group and turns member functions into route handlers. A route
 * wrapped by `plain` calls its handler directly, while one wrapped by `auth` goes through
 * `runAuthed`, which resolves the bearer token to a user first. The token is left in the request
 * context before the handler starts, so the handler can read it there. The small answer helpers at
 * the top give the handler files one shape for errors and for plain success.
 */
#include "api/api.hpp"

#include <chrono>

#include "api/internal.hpp"
#include "httpkit/json.hpp"
#include "api/messages.hpp"
#include "api/text.hpp"

namespace tavirex::api {

namespace asio = boost::asio;
using httpkit::Context;

std::int64_t unixNow() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

void fail(Context& ctx, int status, std::string_view message) { ctx.json(status, httpkit::json_error(message)); }

// Joins the two texts with nothing between them, so a prefix has to bring its own separator.
void fail(Context& ctx, int status, std::string_view prefix, const store::Error& e) {
    std::string m;
    m.reserve(prefix.size() + e.message().size());
    m.append(prefix).append(e.message());
    ctx.json(status, httpkit::json_error(m));
}

void answerOK(Context& ctx) { ctx.json(200, R"({"ok":true})"); }

void API::Register(httpkit::Router& r) {
    auto g = r.group("/api");
    g.post("/auth/register", plain(&API::handleRegister));
    g.post("/auth/login", plain(&API::handleLogin));
    g.post("/auth/logout", auth(&API::handleLogout));
    g.get("/me", plain(&API::handleMe));  // signed in: checked in the profile's own Store job

    g.post("/teams", auth(&API::handleCreateTeam));
    g.patch("/teams/:id", auth(&API::handleRenameTeam));
    g.del("/teams/:id", auth(&API::handleDeleteTeam));
    g.post("/teams/:id/members", auth(&API::handleAddMember));
    g.get("/teams/:id/members", auth(&API::handleListMembers));
    g.put("/teams/:id/members/:uid", auth(&API::handleUpdateSpecialty));

    g.get("/workspaces/:id", auth(&API::handleGetWorkspace));
    // A body over the server-wide cap is refused with the workspace's own size message.
    g.put("/workspaces/:id", auth(&API::handlePutWorkspace)).handles_oversize_body = true;

    g.put("/workspaces/:id/mock", auth(&API::handlePublishMock));
    g.del("/workspaces/:id/mock", auth(&API::handleRevokeMock));
    g.put("/mock/local", plain(&API::handlePublishLocalMock));
    g.get("/mock/local", plain(&API::handleLocalMockStatus));
    g.del("/mock/local", plain(&API::handleRevokeLocalMock));
}

httpkit::Handler API::plain(Plain h) {
    return [this, h](Context& ctx) { return (this->*h)(ctx); };
}

// The lambda keeps a bare `this`, so the API object must outlive the router that holds the
// handler.
httpkit::Handler API::auth(Authed h) {
    return [this, h](Context& ctx) { return runAuthed(ctx, h); };
}

asio::awaitable<void> API::runAuthed(Context& ctx, Authed h) {
    std::string token = bearerToken(ctx.req().headers.get("Authorization"));
    if (token.empty()) {
        fail(ctx, 401, msg::notSignedIn);
        co_return;
    }
    auto user = co_await store_->UserByToken(token);
    // An empty result answers 401 whatever the reason the look-up gave no user.
    if (!user) {
        fail(ctx, 401, msg::signInExpired);
        co_return;
    }
    // The token is moved away here, so this has to stay after the look-up that reads it.
    ctx.set_value(tokenKey, std::move(token));
    // `user` lives in this coroutine's frame, which keeps the handler's reference valid while it
    // is suspended.
    co_await (this->*h)(ctx, *user);
}

}  // namespace tavirex::api
