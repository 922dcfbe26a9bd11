// The Store: the server's one SQLite database (users, sign-in tokens, teams, workspaces, mock
// endpoints) behind one connection that a dedicated thread owns.
//
// Every operation is an awaitable: the work is posted to the Store's thread and the caller's
// coroutine resumes on its own executor with the answer, so no I/O thread ever waits on SQLite.
// Operations run one after the other in the order they were posted; a transaction is one job.
//
//   auto user = co_await store.UserByToken(token);
//   if (!user) { ... user.error().message() ... }
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "mocksrv/endpoint.hpp"
#include "store/error.hpp"
#include "store/mock_cache.hpp"
#include "store/sqlite.hpp"
#include "store/worker.hpp"

namespace tavirex::store {

template <class T>
using Task = boost::asio::awaitable<T>;

// An account as handed to the Account API; the password hash and creation time stay inside.
struct User {
    std::int64_t ID = 0;
    std::string Name;
    std::string Email;
};

// A team as seen by one user.
struct Team {
    std::int64_t ID = 0;
    std::string Name;
    std::string Role;   // the viewing user's role: "owner" or "member"
    std::string Owner;  // the owner's display name; empty when unknown and in CreateTeam's answer
};

// One membership in a member list.
struct TeamMember {
    std::int64_t UserID = 0;
    std::string Name;   // empty when the user row is missing
    std::string Email;  // empty when the user row is missing
    std::string Role;
    std::string Specialty;
};

struct Workspace {
    std::int64_t ID = 0;
    std::string Name;
    std::optional<std::int64_t> TeamID;  // none for a personal workspace
    std::int64_t OwnerID = 0;
    std::string Data;  // opaque client content
    std::int64_t UpdatedAt = 0;
    std::string MockToken;  // empty when the column is NULL
};

using Endpoint = mocksrv::Endpoint;

// The reserved local-mock workspace, as EnsureLocalMockWorkspace answers it.
struct LocalMockWorkspace {
    std::int64_t ID = 0;
    std::string MockToken;
};

// What serving looks up (ResolveAndFindMockEndpoint, CachedMockLookup): whether the token
// resolved, and the endpoint if so. The endpoint may be shared with the Store's cache; it is never
// changed once made.
struct MockLookup {
    bool TokenFound = false;
    std::shared_ptr<const Endpoint> Found;
    // What the mock preparer made of Found (see setMockPreparer), when one is set.
    std::shared_ptr<const void> Prepared;
};

// Work done once per endpoint that serving looks up, on the Store's thread: the data it gives
// travels with the endpoint in the cache and in every MockLookup, and the bytes it names count
// towards the cache's bounds.
using MockPreparer = std::function<std::pair<std::shared_ptr<const void>, std::size_t>(const Endpoint&)>;

// The two lists of a user's profile.
struct UserLists {
    std::vector<Team> Teams;
    std::vector<Workspace> Workspaces;  // without Data
};

// What ProfileByToken answers: the look-up of the sign-in token and, once it found a user, that
// user's lists.
struct TokenProfile {
    Result<User> user;
    Result<UserLists> lists;
};

// What LocalMockStatus answers: the local-mock workspace's endpoint count and expiry.
struct LocalMockState {
    std::int64_t Count = 0;
    std::int64_t ExpiresAt = 0;
};

// The reserved account that owns the local-mock workspace. It lies under a top-level domain that
// can receive no mail; sign-up refuses it.
inline constexpr std::string_view LocalMockOwnerEmail = "local-mock@tavirex.invalid";
inline constexpr std::string_view LocalMockOwnerName = "本机联调";
inline constexpr std::string_view LocalMockWorkspaceName = "__tavirex_local_mock__";
inline constexpr std::string_view PersonalWorkspaceName = "我的空间";

// How often the Store looks whether another connection has written to the database file.
inline constexpr std::chrono::milliseconds kOtherWritersCheck{500};

// Whole Unix seconds of now; replaceable for tests.
using Clock = std::function<std::int64_t()>;

class Store {
public:
    // Opens (creating if needed) and migrates the database. An empty path means TAVIREX_DB, and
    // when that is empty too, .tavirex/tavirex.db in the home directory.
    static Result<std::shared_ptr<Store>> Open(std::string path);

    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;
    // Closes the database if Close has not, then ends the Store's thread.
    ~Store();

    // Checkpoints the write-ahead log into the file and closes the connection; blocks until done.
    // Operations that arrive afterwards fail with "sql: database is closed". Never call it from
    // inside a Store job.
    Error Close();

    // The path the database was opened at.
    const std::string& path() const { return path_; }

    // Replaces the time source (whole Unix seconds). Set it before any operation runs.
    void setClock(Clock clock);

    // --- accounts and sign-in tokens ---
    Task<Result<User>> CreateUser(std::string name, std::string email, std::string password);
    Task<Result<User>> UserByEmail(std::string email);
    // ErrNotFound for an unknown address and for a wrong password alike.
    Task<Result<User>> CheckPassword(std::string email, std::string password);
    // A new sign-in token (64 lower-case hex digits). Only its SHA-256 digest is stored.
    Task<Result<std::string>> IssueToken(std::int64_t userID);
    Task<Result<User>> UserByToken(std::string token);
    // Deleting a token that does not exist succeeds.
    Task<Error> DeleteToken(std::string token);

    // --- teams and members ---
    Task<Result<Team>> CreateTeam(std::int64_t ownerID, std::string name);
    // Ordered by team id; empty when the user is in no team (written as null).
    Task<Result<std::vector<Team>>> TeamsOfUser(std::int64_t userID);
    // The owner first, then by joining time; empty for a team without members (written as null).
    Task<Result<std::vector<TeamMember>>> TeamMembers(std::int64_t teamID);
    Task<Result<bool>> IsTeamMember(std::int64_t teamID, std::int64_t userID);
    Task<Result<bool>> IsTeamOwner(std::int64_t teamID, std::int64_t userID);
    // ErrNotFound when no account has the address; an existing membership is left as it is.
    Task<Result<User>> AddTeamMember(std::int64_t teamID, std::string email, std::string specialty);
    Task<Error> UpdateMemberSpecialty(std::int64_t teamID, std::int64_t userID, std::string specialty);
    Task<Error> RenameTeam(std::int64_t teamID, std::string name);
    // Deletes the team with its memberships, its workspace and that workspace's mock endpoints.
    Task<Error> DeleteTeam(std::int64_t teamID);

    // --- workspaces ---
    // Makes the personal workspace first when the user has none; personal first, then by id.
    Task<Result<std::vector<Workspace>>> WorkspacesOfUser(std::int64_t userID);
    // UserByToken, then TeamsOfUser and WorkspacesOfUser without data for the user found, as one
    // job (the profile). Never an error itself: each step's error is in its own member; the lists
    // are not read without a user, and the first error among them ends them.
    Task<Result<TokenProfile>> ProfileByToken(std::string token);
    // The same listing with every Data left empty: the contents are not read (the profile's use).
    Task<Result<std::vector<Workspace>>> WorkspacesOfUser(std::int64_t userID, bool withData);
    Task<Result<bool>> CanAccessWorkspace(std::int64_t workspaceID, std::int64_t userID);
    Task<Result<Workspace>> WorkspaceByID(std::int64_t workspaceID);
    // The same read with Data left empty: the content is not read (for callers that need the rest).
    Task<Result<Workspace>> WorkspaceByID(std::int64_t workspaceID, bool withData);
    // Stores the content and answers the new updated_at; ErrNotFound when no row has the id.
    Task<Result<std::int64_t>> SaveWorkspace(std::int64_t workspaceID, std::string data);

    // --- mock endpoints ---
    // All or nothing: on failure the workspace keeps the endpoints it had.
    Task<Error> ReplaceMockEndpoints(std::int64_t workspaceID, std::vector<Endpoint> endpoints);
    // None when the workspace has no endpoint for the (upper-cased) method and the path.
    Task<Result<std::optional<Endpoint>>> FindMockEndpoint(std::int64_t workspaceID, std::string method,
                                                           std::string path);
    // The workspace id, or none when no workspace has the token or its expiry has come.
    Task<Result<std::optional<std::int64_t>>> ResolveMockToken(std::string token);
    // ResolveMockToken, then FindMockEndpoint in the workspace it gives, as one job: the same
    // answers for one hand-over to the Store's thread instead of two. What it read goes into the
    // cache of look-ups that CachedMockLookup reads.
    Task<Result<MockLookup>> ResolveAndFindMockEndpoint(std::string token, std::string method, std::string path);
    // The same answer from the cache, on the caller's thread and without a job; none when the cache
    // does not hold both look-ups. `method` upper-cased. Every write of the Store that changes
    // what a look-up answers empties the entries it touches before the write's job ends, so the
    // cache answers what the database holds for this Store's own writes. A commit to the file by
    // another connection empties the whole cache within kOtherWritersCheck.
    std::optional<MockLookup> CachedMockLookup(std::string_view token, std::string_view method,
                                               std::string_view path) const;
    // Bounds of that cache (it is emptied); for tests. Call it before any load.
    void setMockCacheLimits(MockCacheLimits limits);
    // Sets the preparer of served endpoints (the cache is emptied). Blocks until it is in place;
    // never call it from inside a Store job.
    void setMockPreparer(MockPreparer preparer);
    Task<Error> SetMockExpiry(std::int64_t workspaceID, std::int64_t expiresAt);
    // A new mock token, no expiry and no endpoints; all or nothing.
    Task<Result<std::string>> RevokeMock(std::int64_t workspaceID);
    Task<Result<LocalMockWorkspace>> EnsureLocalMockWorkspace();
    Task<Result<LocalMockState>> LocalMockStatus();

    // Runs fn(conn) on the Store's thread and resumes the caller with its answer. fn must return
    // Error or Result<...>; an exception it throws becomes an Error. Name the job before awaiting
    // it (auto job = [..](Conn&) {..}; co_await store.run(std::move(job));): g++ 12 destroys a
    // lambda temporary that holds captures twice when it is written inside a co_await expression.
    template <class F>
    auto run(F&& fn) -> Task<std::invoke_result_t<std::decay_t<F>&, Conn&>>;

private:
    Store() = default;
    template <class R, class F>
    static R invokeGuarded(F& fn, Conn& conn);

    Error migrate();
    // Empties the mock cache when another connection has committed since the last look.
    void checkOtherWriters();
    std::int64_t now() const { return clock_(); }

    // The bodies of the operations; they run on the Store's thread.
    Result<User> createUser(const std::string& name, const std::string& email, const std::string& password);
    Result<User> userByEmail(const std::string& email);
    Result<User> checkPassword(const std::string& email, const std::string& password);
    Result<std::string> issueToken(std::int64_t userID);
    Result<User> userByToken(const std::string& token);
    Error deleteToken(const std::string& token);
    Result<Team> createTeam(std::int64_t ownerID, const std::string& name);
    Result<std::vector<Team>> teamsOfUser(std::int64_t userID);
    Result<std::vector<TeamMember>> teamMembers(std::int64_t teamID);
    Result<bool> isTeamMember(std::int64_t teamID, std::int64_t userID);
    Result<bool> isTeamOwner(std::int64_t teamID, std::int64_t userID);
    Result<User> addTeamMember(std::int64_t teamID, const std::string& email, const std::string& specialty);
    Error updateMemberSpecialty(std::int64_t teamID, std::int64_t userID, const std::string& specialty);
    Error renameTeam(std::int64_t teamID, const std::string& name);
    Error deleteTeam(std::int64_t teamID);
    Result<std::vector<Workspace>> workspacesOfUser(std::int64_t userID, bool withData = true);
    Result<UserLists> listsOfUser(std::int64_t userID);
    Result<bool> canAccessWorkspace(std::int64_t workspaceID, std::int64_t userID);
    Result<Workspace> workspaceByID(std::int64_t workspaceID, bool withData = true);
    Result<std::int64_t> saveWorkspace(std::int64_t workspaceID, const std::string& data);
    Error replaceMockEndpoints(std::int64_t workspaceID, const std::vector<Endpoint>& endpoints);
    Result<std::optional<Endpoint>> findMockEndpoint(std::int64_t workspaceID, const std::string& method,
                                                     const std::string& path);
    Result<std::optional<std::int64_t>> resolveMockToken(const std::string& token);
    // The token's row whatever its expiry: workspace id and mock_expires_at.
    Result<std::optional<std::pair<std::int64_t, std::int64_t>>> mockTokenRow(const std::string& token);
    Result<MockLookup> resolveAndFind(const std::string& token, const std::string& method, const std::string& path);
    Error setMockExpiry(std::int64_t workspaceID, std::int64_t expiresAt);
    Result<std::string> revokeMock(std::int64_t workspaceID);
    Result<std::int64_t> ensureLocalMockOwner();
    Result<LocalMockWorkspace> ensureLocalMockWorkspace();
    Result<LocalMockState> localMockStatus();

    std::string path_;
    Conn conn_;
    Clock clock_;
    // Read on request threads, changed only on the Store's thread.
    MockCache mockCache_;
    MockPreparer mockPreparer_;  // the Store's thread only
    std::atomic<bool> closed_{false};
    std::int64_t dataVersion_ = -1;  // the Store's thread only
    // Declared last: its thread is joined before the connection goes away.
    std::unique_ptr<Worker> thread_;
};

template <class R, class F>
R Store::invokeGuarded(F& fn, Conn& conn) {
    try {
        if (!conn.isOpen()) return R(Error::other("sql: database is closed"));
        return fn(conn);
    } catch (const std::exception& e) {
        return R(Error::other(e.what()));
    } catch (...) {
        return R(Error::other("store: unknown failure"));
    }
}

template <class F>
auto Store::run(F&& fn) -> Task<std::invoke_result_t<std::decay_t<F>&, Conn&>> {
    // Taken by reference: the job is copied once, into the operation's own frame.
    using Fn = std::decay_t<F>;
    using R = std::invoke_result_t<Fn&, Conn&>;
    auto initiation = [this](auto handler, Fn fn) {
        auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
        thread_->submit([this, fn = std::move(fn), handler = std::move(handler),
                         work = std::move(work)]() mutable {
            R answer = invokeGuarded<R>(fn, conn_);
            boost::asio::any_io_executor ex = work.get_executor();
            thread_->complete(std::move(ex), [handler = std::move(handler), answer = std::move(answer),
                                              work = std::move(work)]() mutable {
                std::move(handler)(std::move(answer));
            });
        });
    };
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(R)>(
        std::move(initiation), boost::asio::use_awaitable, std::forward<F>(fn));
}

// --- helpers shared by the Store and its tests ---

// Lower-case hexadecimal of the bytes, first byte first, high nibble first.
std::string hexLower(const unsigned char* bytes, std::size_t n);
// "sha256:" and the 64 lower-case hex digits of SHA-256 of the text: how a sign-in token is stored.
std::string tokenDigest(std::string_view token);
// 16 lower-case hex digits from 8 secure random bytes. A random-source failure ends the process.
std::string newMockToken();
// 24 hex digits of a fresh 12-byte salt, "$", 64 hex digits of SHA-256(salt + password).
std::string hashPassword(std::string_view password);
bool verifyPassword(std::string_view password, std::string_view stored);

}  // namespace tavirex::store
