// Opening, the schema and its migrations, closing, and the awaitable face of every operation.
#include "store/store.hpp"

#include <malloc.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>

#include <sqlite3.h>

namespace tavirex::store {
namespace {

// Tables and indexes that do not exist yet, in creation order. Existing ones stay as they are; the
// columns later versions added are brought in by the steps after this batch.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS users (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  email TEXT NOT NULL UNIQUE,
  pass_hash TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS tokens (
  token TEXT PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS teams (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  owner_id INTEGER NOT NULL REFERENCES users(id),
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS team_members (
  team_id INTEGER NOT NULL REFERENCES teams(id) ON DELETE CASCADE,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  role TEXT NOT NULL DEFAULT 'member',
  specialty TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  PRIMARY KEY (team_id, user_id)
);
CREATE TABLE IF NOT EXISTS workspaces (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  team_id INTEGER REFERENCES teams(id) ON DELETE CASCADE,
  owner_id INTEGER NOT NULL REFERENCES users(id),
  data TEXT NOT NULL DEFAULT '',
  updated_at INTEGER NOT NULL,
  mock_token TEXT UNIQUE
);
CREATE INDEX IF NOT EXISTS idx_tokens_user ON tokens(user_id);
CREATE INDEX IF NOT EXISTS idx_members_user ON team_members(user_id);
CREATE TABLE IF NOT EXISTS mock_endpoints (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  workspace_id INTEGER NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
  method TEXT NOT NULL,
  path TEXT NOT NULL,
  status INTEGER NOT NULL DEFAULT 200,
  content_type TEXT NOT NULL DEFAULT 'application/json',
  body TEXT NOT NULL DEFAULT '',
  delay_ms INTEGER NOT NULL DEFAULT 0,
  updated_at INTEGER NOT NULL,
  UNIQUE (workspace_id, method, path)
);
CREATE INDEX IF NOT EXISTS idx_mock_ws ON mock_endpoints(workspace_id);
CREATE INDEX IF NOT EXISTS idx_workspaces_owner ON workspaces(owner_id);
)sql";

// The default clock that Open puts into clock_. duration_cast cuts the fraction off, so
// 1700000000.9 s reads as 1700000000.
std::int64_t systemSeconds() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// The error number comes in as a value instead of being read from errno here, so a caller can pass
// one it chose itself (makeDirs passes ENOTDIR) or one it saved before a later call could change
// errno.
Error osError(const std::string& op, const std::string& path, int err) {
    return Error::other(op + " " + path + ": " + std::strerror(err));
}

// HOME wins when it is set and not empty; otherwise the password database is asked for the entry
// of the real user id.
Result<std::string> homeDir() {
    if (const char* h = std::getenv("HOME"); h && *h) return std::string(h);
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf answers -1 when it has no fixed limit, hence the fallback size. The strings in `pw`
    // point into this buffer, so the directory has to be copied into the result before `buf` goes
    // away.
    std::string buf(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
    passwd pw{};
    passwd* found = nullptr;
    // getpwuid_r also returns 0 when the user has no entry and reports that only by leaving
    // `found` null, so both have to be tested before pw_dir is read.
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
        *found->pw_dir)
        return std::string(found->pw_dir);
    return Error::other("$HOME is not defined");
}

// mkdir -p with the given mode; an existing directory is fine.
Error makeDirs(const std::string& dir, mode_t mode) {
    // stat follows symbolic links, so a link to a directory counts as the directory. Any failure
    // of this first stat falls through to mkdir, whose errno then becomes the reported reason.
    struct stat sb{};
    if (::stat(dir.c_str(), &sb) == 0) {
        if (S_ISDIR(sb.st_mode)) return {};
        return osError("mkdir", dir, ENOTDIR);
    }
    // Parents are made first, by recursion: for "/a/b/c" the last slash is at 4, `end` is 3, and
    // the call goes on with "/a/b". The recursion stops at an existing directory, at a name
    // without a slash, or at a slash in position 0, so "/" itself is never created.
    std::size_t slash = dir.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
        std::size_t end = dir.find_last_not_of('/', slash);
        if (end != std::string::npos) {
            if (Error e = makeDirs(dir.substr(0, end + 1), mode)) return e;
        }
    }
    if (::mkdir(dir.c_str(), mode) != 0) {
        // Saved at once, because the stat on the next line may overwrite errno.
        int err = errno;
        // The directory can appear between the first stat and mkdir, made by another process or by
        // the recursion itself: for "/a/b/" the parent step creates "/a/b", and mkdir of "/a/b/"
        // then reports EEXIST. That is success as long as a directory is what exists there.
        if (err == EEXIST && ::stat(dir.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode)) return {};
        return osError("mkdir", dir, err);
    }
    return {};
}

// Runs of slashes before the last component are dropped: "/data//x.db" has its last slash at 6 and
// its last other character before it at 4, which gives "/data". An empty answer tells Open that
// there is nothing to create.
std::string parentDir(const std::string& path) {
    std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return {};  // a bare name: the working directory
    std::size_t end = path.find_last_not_of('/', slash);
    if (end == std::string::npos) return {};  // directly under "/"
    return path.substr(0, end + 1);
}

// A content of many mebibytes passes through buffers of its size here (ours, and SQLite's record
// of the row). Once it is stored, hand that memory back to the system rather than leave it in the
// allocator's free lists, where a size just under the allocator's moving mmap threshold would stay.
constexpr std::size_t kLargeContent = 1 << 20;

void releaseLarge(std::string& data) {
    if (data.size() < kLargeContent) return;
    // Swapping with a temporary frees the buffer at the end of this statement; clear() would keep
    // the capacity, and malloc_trim would then have nothing of it to give back. The caller's
    // string is empty afterwards.
    std::string().swap(data);
    malloc_trim(0);
}

}  // namespace

// Everything up to the last step runs on the calling thread, and the first failure ends it.
// Returning early destroys `s`, so ~Store still runs Close and joins the worker even for a
// database that never opened.
Result<std::shared_ptr<Store>> Store::Open(std::string path) {
    if (path.empty()) {
        if (const char* v = std::getenv("TAVIREX_DB")) path = v;
    }
    if (path.empty()) {
        auto home = homeDir();
        if (!home) return Error::wrap("resolve home: ", home.error());
        path = *home + "/.tavirex/tavirex.db";
    }
    // SQLite creates the database file but not the directories above it. The mode is narrowed
    // further by the process's umask, and directories that already exist keep theirs.
    if (std::string dir = parentDir(path); !dir.empty()) {
        if (Error e = makeDirs(dir, 0755)) return Error::wrap("create data dir: ", e);
    }

    // The constructor is private, so make_shared could not call it; a static member can use new
    // directly.
    std::shared_ptr<Store> s(new Store());
    s->path_ = path;
    s->clock_ = systemSeconds;
    s->thread_ = std::make_unique<Worker>();
    if (Error e = s->conn_.open(path)) return e;
    sqlite3_busy_timeout(s->conn_.handle(), 5000);
    // SQLite keeps WAL mode in the file, but foreign_keys belongs to the connection and has to be
    // switched on at each opening. Without it the ON DELETE CASCADE clauses of the schema do
    // nothing.
    if (Error e = s->conn_.exec("PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON;")) {
        s->conn_.close();
        return e;
    }
    if (Error e = s->migrate()) {
        s->conn_.close();
        return e;
    }
    // From here on the connection belongs to the Store's thread; jobs reach it through the queue's lock,
    // which orders the work above before theirs.
    Store* raw = s.get();
    // The callback holds a raw pointer on purpose: a shared_ptr here would make the Store own a
    // worker that owns the Store, and neither would ever be destroyed. The pointer stays valid
    // because ~Store ends the thread before the members go.
    s->thread_->every(kOtherWritersCheck, [raw] { raw->checkOtherWriters(); });
    return s;
}

// Close waits for a job on the worker, so the last reference to a Store must not be dropped from
// inside one: that job would wait for another queued behind it. After an earlier Close the second
// one finds the connection closed and has nothing left to do.
Store::~Store() {
    if (thread_) {
        Close();
        thread_.reset();
    }
}

// Closing is queued like any other job, so operations posted before it still finish, while later
// ones are turned away by the isOpen test in invokeGuarded. Capturing `done` by reference works
// because this frame blocks in get() until the job has answered.
Error Store::Close() {
    if (!thread_) return conn_.close();
    std::promise<Error> done;
    auto answer = done.get_future();
    thread_->submit([this, &done] {
        Error e;
        closed_.store(true, std::memory_order_release);
        mockCache_.clear();
        if (conn_.isOpen()) {
            // Fold the write-ahead log back into the file so the database stands alone.
            (void)conn_.exec("PRAGMA wal_checkpoint(TRUNCATE)");
            // Only the error of closing is reported. A checkpoint that fails, for instance because
            // another connection is still reading, does not stop the close, and its error is
            // dropped.
            e = conn_.close();
        }
        done.set_value(std::move(e));
    });
    return answer.get();
}

// A plain assignment without the queue or a lock, while jobs read clock_ on the worker; this is
// why it has to come before the first operation.
void Store::setClock(Clock clock) { clock_ = std::move(clock); }

// Called by the worker's timer, so it takes turns with the jobs and needs no lock for
// dataVersion_. A failed prepare or step leaves the old number in place, and the next round
// compares against it again.
void Store::checkOtherWriters() {
    if (!conn_.isOpen()) return;
    // data_version moves with every commit of another connection, never with this one's own.
    auto st = conn_.prepare("PRAGMA data_version");
    if (!st) return;
    Error err;
    if (!st->step(err)) return;
    std::int64_t v = st->int64(0);
    // -1 marks that nothing has been read yet, so the first round only records a number. After
    // that, reads of 7, 7 and 9 empty the cache once, at the 9, however many commits lay between.
    if (dataVersion_ != -1 && v != dataVersion_) mockCache_.clear();
    dataVersion_ = v;
}

// The swap runs as a job because mockPreparer_ is used on the worker without a lock. Cached
// look-ups carry data made by the previous preparer, so they are dropped in the same job, before
// another look-up can run.
void Store::setMockPreparer(MockPreparer preparer) {
    std::promise<void> done;
    auto answer = done.get_future();
    thread_->submit([this, &preparer, &done] {
        mockPreparer_ = std::move(preparer);
        mockCache_.clear();
        done.set_value();
    });
    answer.get();
}

void Store::setMockCacheLimits(MockCacheLimits limits) {
    std::promise<void> done;
    auto answer = done.get_future();
    thread_->submit([this, limits, &done] {
        mockCache_.setLimits(limits);
        done.set_value();
    });
    answer.get();
}

// Runs at every opening, so each step has to be harmless on a database that already had it. It
// uses conn_ directly, which is allowed only because no job has been posted yet.
Error Store::migrate() {
    if (Error e = conn_.exec(kSchema)) return e;

    // Files from before mock tokens gain the column and its unique index; on newer files the
    // column is already there and adding it fails, which is expected.
    if (!conn_.exec("ALTER TABLE workspaces ADD COLUMN mock_token TEXT"))
        (void)conn_.exec("CREATE UNIQUE INDEX IF NOT EXISTS idx_workspaces_mock_token ON workspaces(mock_token)");
    (void)conn_.exec("ALTER TABLE workspaces ADD COLUMN mock_expires_at INTEGER NOT NULL DEFAULT 0");
    (void)conn_.exec("ALTER TABLE team_members ADD COLUMN specialty TEXT NOT NULL DEFAULT ''");

    // Every workspace gets a mock token. All ids are read before the first update.
    std::vector<std::int64_t> ids;
    {
        // The enclosing block ends this statement before the updates begin, so no read on
        // workspaces is still open while its rows change.
        auto st = conn_.prepare("SELECT id FROM workspaces WHERE mock_token IS NULL OR mock_token = ''");
        if (!st) return st.error();
        Error err;
        while (st->step(err)) ids.push_back(st->int64(0));
        // step() answers false both at the end of the rows and on an error, so only this test
        // tells a complete list from one cut short.
        if (err) return err;
    }
    // No transaction surrounds these updates, so each commits by itself. If one fails, the rows
    // already done keep their tokens and the next opening selects only the rest.
    for (std::int64_t id : ids) {
        auto st = conn_.prepare("UPDATE workspaces SET mock_token = ? WHERE id = ?");
        if (!st) return st.error();
        // Needs a name of its own: bind keeps a pointer to the text, and a temporary passed
        // straight to it would be gone before exec runs.
        std::string token = newMockToken();
        st->bind(1, token).bind(2, id);
        if (Error e = st->exec()) return e;
    }

    // Sign-in tokens are kept only as digests. Rows written in the clear by earlier versions are
    // rewritten once, in one transaction, so the tokens already handed out keep working.
    std::vector<std::string> clear;
    {
        // The prefix "sha256:" has exactly seven characters. A token in the clear is made of hex
        // digits and so cannot begin with "s", which keeps the two forms apart and makes a second
        // run find nothing to rewrite.
        auto st = conn_.prepare("SELECT token FROM tokens WHERE substr(token, 1, 7) <> 'sha256:'");
        if (!st) return st.error();
        Error err;
        while (st->step(err)) clear.push_back(st->text(0));
        if (err) return err;
    }
    if (!clear.empty()) {
        // Any return before the commit lets the destructor roll back, leaving every token in its
        // clear form for the next opening to retry. The statements live inside the loop body, so
        // each is reset before the transaction ends.
        Tx tx(conn_);
        if (tx.begun()) return tx.begun();
        for (const std::string& token : clear) {
            // `token` is the primary key. Should a row with the same digest already exist, OR
            // REPLACE removes it in favour of this one, where a plain UPDATE would fail and with
            // it the whole opening.
            auto st = conn_.prepare("UPDATE OR REPLACE tokens SET token = ? WHERE token = ?");
            if (!st) return st.error();
            std::string digest = tokenDigest(token);
            st->bind(1, digest).bind(2, token);
            if (Error e = st->exec()) return e;
        }
        if (Error e = tx.commit()) return e;
    }
    return {};
}

// --- the awaitable face: each operation is one job on the Store's thread ---

Task<Result<User>> Store::CreateUser(std::string name, std::string email, std::string password) {
    // The pattern of all operations below: an awaitable starts only when it is awaited, so
    // parameters are taken by value and moved into the job, which owns them while the worker runs
    // the lower-case method on references to them. The job also holds a bare `this`, so the Store
    // must outlive the awaited task.
    auto job = [this, name = std::move(name), email = std::move(email),
                            password = std::move(password)](Conn&) { return createUser(name, email, password); };
    co_return co_await run(std::move(job));
}

Task<Result<User>> Store::UserByEmail(std::string email) {
    auto job = [this, email = std::move(email)](Conn&) { return userByEmail(email); };
    co_return co_await run(std::move(job));
}

Task<Result<User>> Store::CheckPassword(std::string email, std::string password) {
    // The whole check, hashing included, happens inside this job, so other operations queue behind
    // it for that long.
    auto job = [this, email = std::move(email), password = std::move(password)](Conn&) {
        return checkPassword(email, password);
    };
    co_return co_await run(std::move(job));
}

Task<Result<std::string>> Store::IssueToken(std::int64_t userID) {
    auto job = [this, userID](Conn&) { return issueToken(userID); };
    co_return co_await run(std::move(job));
}

Task<Result<User>> Store::UserByToken(std::string token) {
    auto job = [this, token = std::move(token)](Conn&) { return userByToken(token); };
    co_return co_await run(std::move(job));
}

Task<Error> Store::DeleteToken(std::string token) {
    auto job = [this, token = std::move(token)](Conn&) { return deleteToken(token); };
    co_return co_await run(std::move(job));
}

Task<Result<Team>> Store::CreateTeam(std::int64_t ownerID, std::string name) {
    auto job = [this, ownerID, name = std::move(name)](Conn&) { return createTeam(ownerID, name); };
    co_return co_await run(std::move(job));
}

Task<Result<std::vector<Team>>> Store::TeamsOfUser(std::int64_t userID) {
    auto job = [this, userID](Conn&) { return teamsOfUser(userID); };
    co_return co_await run(std::move(job));
}

Task<Result<std::vector<TeamMember>>> Store::TeamMembers(std::int64_t teamID) {
    auto job = [this, teamID](Conn&) { return teamMembers(teamID); };
    co_return co_await run(std::move(job));
}

Task<Result<bool>> Store::IsTeamMember(std::int64_t teamID, std::int64_t userID) {
    auto job = [this, teamID, userID](Conn&) { return isTeamMember(teamID, userID); };
    co_return co_await run(std::move(job));
}

Task<Result<bool>> Store::IsTeamOwner(std::int64_t teamID, std::int64_t userID) {
    auto job = [this, teamID, userID](Conn&) { return isTeamOwner(teamID, userID); };
    co_return co_await run(std::move(job));
}

Task<Result<User>> Store::AddTeamMember(std::int64_t teamID, std::string email, std::string specialty) {
    auto job = [this, teamID, email = std::move(email), specialty = std::move(specialty)](Conn&) {
        return addTeamMember(teamID, email, specialty);
    };
    co_return co_await run(std::move(job));
}

Task<Error> Store::UpdateMemberSpecialty(std::int64_t teamID, std::int64_t userID, std::string specialty) {
    auto job = [this, teamID, userID, specialty = std::move(specialty)](Conn&) {
        return updateMemberSpecialty(teamID, userID, specialty);
    };
    co_return co_await run(std::move(job));
}

Task<Error> Store::RenameTeam(std::int64_t teamID, std::string name) {
    auto job = [this, teamID, name = std::move(name)](Conn&) { return renameTeam(teamID, name); };
    co_return co_await run(std::move(job));
}

Task<Error> Store::DeleteTeam(std::int64_t teamID) {
    auto job = [this, teamID](Conn&) { return deleteTeam(teamID); };
    co_return co_await run(std::move(job));
}

Task<Result<std::vector<Workspace>>> Store::WorkspacesOfUser(std::int64_t userID) {
    auto job = [this, userID](Conn&) { return workspacesOfUser(userID); };
    co_return co_await run(std::move(job));
}

// Runs inside a job already, so it calls the lower-case bodies directly; posting further jobs and
// waiting for them here would block the worker on itself. The first error ends it, and no partial
// lists are returned.
Result<UserLists> Store::listsOfUser(std::int64_t userID) {
    auto teams = teamsOfUser(userID);
    if (!teams) return teams.error();
    auto workspaces = workspacesOfUser(userID, false);
    if (!workspaces) return workspaces.error();
    return UserLists{std::move(teams.value()), std::move(workspaces.value())};
}

Task<Result<TokenProfile>> Store::ProfileByToken(std::string token) {
    // The return type is spelled out because run() needs an Error or a Result, while the body
    // returns a bare TokenProfile. A token that is not found is still a successful outer Result,
    // so callers must test `user` and `lists` too; an outer error comes from invokeGuarded, for a
    // closed database or an exception.
    auto job = [this, token = std::move(token)](Conn&) -> Result<TokenProfile> {
        // `lists` starts as an error and is replaced only when a user was found, so without one it
        // can never be taken for empty lists.
        TokenProfile out{userByToken(token), Result<UserLists>(Error::other("no user"))};
        if (out.user) out.lists = listsOfUser(out.user->ID);
        return out;
    };
    co_return co_await run(std::move(job));
}

Task<Result<std::vector<Workspace>>> Store::WorkspacesOfUser(std::int64_t userID, bool withData) {
    auto job = [this, userID, withData](Conn&) { return workspacesOfUser(userID, withData); };
    co_return co_await run(std::move(job));
}

Task<Result<bool>> Store::CanAccessWorkspace(std::int64_t workspaceID, std::int64_t userID) {
    auto job = [this, workspaceID, userID](Conn&) { return canAccessWorkspace(workspaceID, userID); };
    co_return co_await run(std::move(job));
}

Task<Result<Workspace>> Store::WorkspaceByID(std::int64_t workspaceID) {
    auto job = [this, workspaceID](Conn&) { return workspaceByID(workspaceID); };
    co_return co_await run(std::move(job));
}

Task<Result<Workspace>> Store::WorkspaceByID(std::int64_t workspaceID, bool withData) {
    auto job = [this, workspaceID, withData](Conn&) { return workspaceByID(workspaceID, withData); };
    co_return co_await run(std::move(job));
}

Task<Result<std::int64_t>> Store::SaveWorkspace(std::int64_t workspaceID, std::string data) {
    // `mutable` lets the job empty its own copy of the content; in a const call operator `data`
    // could not be passed to releaseLarge.
    auto job = [this, workspaceID, data = std::move(data)](Conn&) mutable {
        auto saved = saveWorkspace(workspaceID, data);
        // Has to come after the save, which reads the text by reference. Contents below 1048576
        // bytes are left to the string's destructor.
        releaseLarge(data);
        return saved;
    };
    co_return co_await run(std::move(job));
}

Task<Error> Store::ReplaceMockEndpoints(std::int64_t workspaceID, std::vector<Endpoint> endpoints) {
    auto job = [this, workspaceID, endpoints = std::move(endpoints)](Conn&) {
        return replaceMockEndpoints(workspaceID, endpoints);
    };
    co_return co_await run(std::move(job));
}

Task<Result<std::optional<Endpoint>>> Store::FindMockEndpoint(std::int64_t workspaceID, std::string method,
                                                              std::string path) {
    auto job = [this, workspaceID, method = std::move(method), path = std::move(path)](Conn&) {
        return findMockEndpoint(workspaceID, method, path);
    };
    co_return co_await run(std::move(job));
}

Task<Result<std::optional<std::int64_t>>> Store::ResolveMockToken(std::string token) {
    auto job = [this, token = std::move(token)](Conn&) { return resolveMockToken(token); };
    co_return co_await run(std::move(job));
}

Task<Result<MockLookup>> Store::ResolveAndFindMockEndpoint(std::string token, std::string method,
                                                          std::string path) {
    // With both look-ups in one job, no other operation of this Store, such as RevokeMock, can run
    // between resolving the token and reading the endpoint.
    auto job = [this, token = std::move(token), method = std::move(method), path = std::move(path)](Conn&) {
        return resolveAndFind(token, method, path);
    };
    co_return co_await run(std::move(job));
}

Task<Error> Store::SetMockExpiry(std::int64_t workspaceID, std::int64_t expiresAt) {
    auto job = [this, workspaceID, expiresAt](Conn&) { return setMockExpiry(workspaceID, expiresAt); };
    co_return co_await run(std::move(job));
}

Task<Result<std::string>> Store::RevokeMock(std::int64_t workspaceID) {
    auto job = [this, workspaceID](Conn&) { return revokeMock(workspaceID); };
    co_return co_await run(std::move(job));
}

Task<Result<LocalMockWorkspace>> Store::EnsureLocalMockWorkspace() {
    // Concurrent callers are served one after the other, so the second one's look-up already sees
    // the rows the first one stored.
    auto job = [this](Conn&) { return ensureLocalMockWorkspace(); };
    co_return co_await run(std::move(job));
}

Task<Result<LocalMockState>> Store::LocalMockStatus() {
    auto job = [this](Conn&) { return localMockStatus(); };
    co_return co_await run(std::move(job));
}

}  // namespace tavirex::store
