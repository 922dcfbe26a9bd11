// The Account API: the /api route group (accounts, teams, workspaces, mock publishing), its
// sign-in check and its JSON answers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "httpkit/context.hpp"
#include "httpkit/router.hpp"
#include "store/store.hpp"

namespace tavirex::api {

// The largest workspace content, in bytes of its decoded UTF-8 text (20 MiB).
inline constexpr std::size_t maxWorkspaceBytes = 20 * 1024 * 1024;
// The most endpoints one publish may carry, and the longest time to live (30 days).
inline constexpr std::size_t maxMockEndpoints = 200;
inline constexpr std::int64_t maxMockTTLSeconds = 2592000;
// The context key under which `auth` leaves the sign-in token for sign-out.
inline constexpr std::string_view tokenKey = "token";

// A publish request body: the endpoints and the time to live, or the message of its refusal.
struct PublishBody {
    std::vector<store::Endpoint> endpoints;
    std::int64_t ttlSeconds = 0;
    std::string_view error;  // empty when the body passed every check
};
PublishBody checkPublishRequest(std::string_view body);

class API {
public:
    explicit API(std::shared_ptr<store::Store> st) : store_(std::move(st)) {}

    // Mounts the /api group: every route of the group in one table.
    void Register(httpkit::Router& r);

    using Plain = boost::asio::awaitable<void> (API::*)(httpkit::Context&);
    using Authed = boost::asio::awaitable<void> (API::*)(httpkit::Context&, const store::User&);

    // A route handler that runs the sign-in check and then `h` with the signed-in user.
    httpkit::Handler auth(Authed h);

    // Accounts.
    boost::asio::awaitable<void> handleRegister(httpkit::Context& ctx);
    boost::asio::awaitable<void> handleLogin(httpkit::Context& ctx);
    boost::asio::awaitable<void> handleLogout(httpkit::Context& ctx, const store::User& u);
    // The profile runs the sign-in check itself, in the same Store job as its lists.
    boost::asio::awaitable<void> handleMe(httpkit::Context& ctx);

    // Teams.
    boost::asio::awaitable<void> handleCreateTeam(httpkit::Context& ctx, const store::User& u);
    boost::asio::awaitable<void> handleRenameTeam(httpkit::Context& ctx, const store::User& u);
    boost::asio::awaitable<void> handleDeleteTeam(httpkit::Context& ctx, const store::User& u);
    boost::asio::awaitable<void> handleAddMember(httpkit::Context& ctx, const store::User& u);
    boost::asio::awaitable<void> handleListMembers(httpkit::Context& ctx, const store::User& u);
    boost::asio::awaitable<void> handleUpdateSpecialty(httpkit::Context& ctx, const store::User& u);

    // Workspaces.
    boost::asio::awaitable<void> handleGetWorkspace(httpkit::Context& ctx, const store::User& u);
    boost::asio::awaitable<void> handlePutWorkspace(httpkit::Context& ctx, const store::User& u);

    // Mock publishing.
    boost::asio::awaitable<void> handlePublishMock(httpkit::Context& ctx, const store::User& u);
    boost::asio::awaitable<void> handleRevokeMock(httpkit::Context& ctx, const store::User& u);
    boost::asio::awaitable<void> handlePublishLocalMock(httpkit::Context& ctx);
    boost::asio::awaitable<void> handleLocalMockStatus(httpkit::Context& ctx);
    boost::asio::awaitable<void> handleRevokeLocalMock(httpkit::Context& ctx);

    // The workspace of the path that the user may use, or nothing once an error is answered.
    // Without `withData` the record comes without its content, which is then never read.
    boost::asio::awaitable<std::optional<store::Workspace>> workspaceOf(httpkit::Context& ctx, const store::User& u,
                                                                       bool withData = true);

private:
    httpkit::Handler plain(Plain h);
    boost::asio::awaitable<void> runAuthed(httpkit::Context& ctx, Authed h);
    // Steps 3 to 5 of publishing, on a workspace: replace the endpoints, then set the expiry.
    // Answers a failure itself and returns the expiry, or nothing.
    boost::asio::awaitable<std::optional<std::int64_t>> publishInto(httpkit::Context& ctx, std::int64_t workspaceID,
                                                                    PublishBody& req);

    std::shared_ptr<store::Store> store_;
};


// The current time in whole Unix seconds.
std::int64_t unixNow();

}  // namespace tavirex::api
