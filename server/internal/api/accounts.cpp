// Registration, sign-in, sign-out and the profile.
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

namespace {

// Answers the account requests: a handler checks its input, awaits the store, and replies through
// fail or with JSON. Registration and sign-in both end by issuing a token and sending it with the
// user in the shape built here. Sign-out reads the token left in the context under tokenKey, while
// the profile handler takes it from the Authorization header and checks it itself.
std::string tokenAnswer(const std::string& token, const store::User& u) {
    httpkit::JsonWriter w;
    w.begin_object().member("token", token).key("user");
    writeUser(w, u);
    w.end_object();
    return w.take();
}

}  // namespace

asio::awaitable<void> API::handleRegister(Context& ctx) {
    std::string name, email, password;
    httpkit::Binder b(ctx.req().body);
    b.field("name", name)
        .field("email", email, {.required = true, .email = true})
        .field("password", password, {.required = true, .min = 6});
    if (!b.ok()) co_return fail(ctx, 400, msg::registerInvalid);

    std::string displayName(trimSpace(name));
    if (displayName.empty()) displayName = email.substr(0, email.find('@'));
    std::string address = lowerUnicode(email);

    // The reserved owner of the local-mock workspace is never handed to a sign-up.
    if (address == store::LocalMockOwnerEmail) co_return fail(ctx, 409, msg::emailTaken);
    if (auto existing = co_await store_->UserByEmail(address); existing)
        co_return fail(ctx, 409, msg::emailTaken);

    // The strings are moved away here, so the reserved-owner test and the lookup, which need the
    // address, have to come first.
    auto user = co_await store_->CreateUser(std::move(displayName), std::move(address), std::move(password));
    if (!user) co_return fail(ctx, 500, msg::createFailed, user.error());

    auto token = co_await store_->IssueToken(user->ID);
    if (!token) co_return fail(ctx, 500, msg::issueTokenFailed);
    ctx.json(201, tokenAnswer(*token, *user));
}

asio::awaitable<void> API::handleLogin(Context& ctx) {
    std::string email, password;
    httpkit::Binder b(ctx.req().body);
    b.field("email", email, {.required = true, .email = true}).field("password", password, {.required = true});
    if (!b.ok()) co_return fail(ctx, 400, msg::loginInvalid);

    // Lower-cased the same way as at registration, so the spelling typed at sign-in need not match
    // the one used then.
    auto user = co_await store_->CheckPassword(lowerUnicode(email), std::move(password));
    // Whatever made the check fail, the caller gets the same 401 and is not told whether the
    // address or the password was wrong.
    if (!user) co_return fail(ctx, 401, msg::wrongCredentials);

    auto token = co_await store_->IssueToken(user->ID);
    if (!token) co_return fail(ctx, 500, msg::issueTokenFailed);
    ctx.json(200, tokenAnswer(*token, *user));
}

// Deletes just the token this request came with, so the user parameter is left unnamed. With no
// token in the context the store is not called and the answer is still OK.
asio::awaitable<void> API::handleLogout(Context& ctx, const store::User&) {
    if (const std::string* token = ctx.value(tokenKey); token && !token->empty()) {
        // Whether the row was there makes no difference to the caller.
        (void)co_await store_->DeleteToken(*token);
    }
    answerOK(ctx);
}

asio::awaitable<void> API::handleMe(Context& ctx) {
    // The sign-in check of `auth`, with the user's teams and workspaces read in the same Store
    // job; the profile names the workspaces, whose content (not read here) comes from
    // GET /api/workspaces/:id.
    std::string token = bearerToken(ctx.req().headers.get("Authorization"));
    if (token.empty()) co_return fail(ctx, 401, msg::notSignedIn);
    auto profile = co_await store_->ProfileByToken(token);
    // A failed lookup and a token without a user both answer 401; only lists that could not be
    // read for a known user answer 500, below.
    if (!profile || !profile->user) co_return fail(ctx, 401, msg::signInExpired);
    // Stored only once the token has proved to belong to a user, and moved because nothing below
    // reads the local string.
    ctx.set_value(tokenKey, std::move(token));
    // This reference and the two below point into profile, which must outlive the writing of the
    // answer.
    const store::User& u = *profile->user;
    if (!profile->lists) co_return fail(ctx, 500, profile->lists.error().message());
    const auto& teams = profile->lists->Teams;
    const auto& workspaces = profile->lists->Workspaces;

    httpkit::JsonWriter w;
    w.begin_object().member("serverTime", unixNow()).key("teams");
    writeList(w, teams, writeTeam);
    w.key("user");
    writeUser(w, u);
    w.key("workspaces");
    writeList(w, workspaces, writeWorkspace);
    w.end_object();
    ctx.json(200, w.take());
}

}  // namespace tavirex::api
