// Mock endpoints, mock tokens and their expiry, and the reserved local-mock workspace.
#include "store/store.hpp"

namespace tavirex::store {
namespace {

// Changes ASCII letters only, so "get" becomes "GET" and other bytes stay as they are. Both
// storing and looking up go through it, which keeps the methods comparable.
std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// Drops a workspace's cached look-ups when the write's job ends, after its commit or roll-back,
// whichever way the write goes.
class DropOnExit {
public:
    // With no id the destructor does nothing; set gives it one once the workspace is known.
    DropOnExit(MockCache& cache, std::optional<std::int64_t> workspaceID) : cache_(cache), id_(workspaceID) {}
    ~DropOnExit() {
        if (id_) cache_.dropWorkspace(*id_);
    }
    void set(std::int64_t workspaceID) { id_ = workspaceID; }
    DropOnExit(const DropOnExit&) = delete;
    DropOnExit& operator=(const DropOnExit&) = delete;

private:
    MockCache& cache_;
    std::optional<std::int64_t> id_;
};

// An empty token stands for a workspace that has none yet, and an expiry of 0 for one that does
// not expire.
struct LocalRow {
    std::int64_t id = 0;
    std::string token;
    std::int64_t expiresAt = 0;
};

// The first workspace with the reserved name and no team, if any.
Result<std::optional<LocalRow>> findLocalWorkspace(Conn& conn) {
    // Ordering by id makes repeated calls settle on the same row should several match.
    auto st = conn.prepare(
        "SELECT id, COALESCE(mock_token, ''), COALESCE(mock_expires_at, 0) FROM workspaces "
        "WHERE name = ? AND team_id IS NULL ORDER BY id LIMIT 1");
    if (!st) return st.error();
    st->bind(1, LocalMockWorkspaceName);
    Error err;
    if (!st->step(err)) {
        // A false step means either a failure or no row; only err tells them apart.
        if (err) return err;
        return std::optional<LocalRow>();
    }
    return std::optional<LocalRow>(LocalRow{st->int64(0), st->text(1), st->int64(2)});
}

}  // namespace

// Swaps the workspace's whole set of endpoints for the given one; an empty list leaves it with
// none. An early return rolls back the delete too, so the old set survives a failure.
Error Store::replaceMockEndpoints(std::int64_t workspaceID, const std::vector<Endpoint>& endpoints) {
    // Declared before the transaction so that it is destroyed after it: the cache is dropped once
    // the commit or roll-back is over. The other way round, a look-up could be dropped while the
    // write was still open.
    DropOnExit drop(mockCache_, workspaceID);
    Tx tx(conn_);
    if (tx.begun()) return tx.begun();
    {
        auto st = conn_.prepare("DELETE FROM mock_endpoints WHERE workspace_id = ?");
        if (!st) return st.error();
        st->bind(1, workspaceID);
        if (Error e = st->exec()) return e;
    }
    std::int64_t t = now();
    for (const Endpoint& ep : endpoints) {
        // An endpoint without a path is skipped silently, not reported as an error.
        if (ep.Path.empty()) continue;
        // Preparing inside the loop is cheap: after the first pass the connection returns its
        // cached statement, which the previous Stmt reset on leaving scope. A row that clashes
        // with a uniqueness rule of the table replaces the earlier one.
        auto st = conn_.prepare(
            "INSERT OR REPLACE INTO mock_endpoints "
            "(workspace_id, method, path, status, content_type, body, delay_ms, updated_at) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
        if (!st) return st.error();
        // Kept in a variable because bind stores only a pointer to the text, which must stay valid
        // until exec has run.
        std::string method = upper(ep.Method);
        st->bind(1, workspaceID)
            .bind(2, method)
            .bind(3, ep.Path)
            .bind(4, ep.Status)
            .bind(5, ep.ContentType)
            .bind(6, ep.Body)
            .bind(7, ep.DelayMs)
            .bind(8, t);
        if (Error e = st->exec()) return e;
    }
    return tx.commit();
}

// An empty optional means that there is no such endpoint; an error means that the database failed.
Result<std::optional<Endpoint>> Store::findMockEndpoint(std::int64_t workspaceID, const std::string& method,
                                                        const std::string& path) {
    auto st = conn_.prepare(
        "SELECT method, path, status, content_type, body, delay_ms FROM mock_endpoints "
        "WHERE workspace_id = ? AND method = ? AND path = ?");
    if (!st) return st.error();
    std::string m = upper(method);
    st->bind(1, workspaceID).bind(2, m).bind(3, path);
    Error err;
    if (!st->step(err)) {
        if (err) return err;
        return std::optional<Endpoint>();
    }
    Endpoint ep;
    ep.Method = st->text(0);
    ep.Path = st->text(1);
    ep.Status = st->int64(2);
    ep.ContentType = st->text(3);
    ep.Body = st->text(4);
    ep.DelayMs = st->int64(5);
    return std::optional<Endpoint>(std::move(ep));
}

// Gives the workspace id and expiry even for an expired token, leaving the judgement to the
// callers. The second condition keeps an empty token from matching workspaces that have none.
Result<std::optional<std::pair<std::int64_t, std::int64_t>>> Store::mockTokenRow(const std::string& token) {
    using Row = std::optional<std::pair<std::int64_t, std::int64_t>>;
    auto st = conn_.prepare(
        "SELECT id, COALESCE(mock_expires_at, 0) FROM workspaces WHERE mock_token = ? AND mock_token <> ''");
    if (!st) return st.error();
    st->bind(1, token);
    Error err;
    if (!st->step(err)) {
        if (err) return err;
        return Row();
    }
    return Row(std::pair{st->int64(0), st->int64(1)});
}

Result<std::optional<std::int64_t>> Store::resolveMockToken(const std::string& token) {
    auto row = mockTokenRow(token);
    if (!row) return row.error();
    if (!*row) return std::optional<std::int64_t>();
    auto [id, expiresAt] = **row;
    // The expiry moment itself already counts as expired: with an expiry of 1000 the token
    // resolves at 999 and not at 1000, while 0 never expires.
    if (expiresAt > 0 && now() >= expiresAt) return std::optional<std::int64_t>();
    return std::optional<std::int64_t>(id);
}

// The database side of a mock look-up, which also fills the cache that CachedMockLookup reads. A
// database error returns before any put, so failures are not cached.
Result<MockLookup> Store::resolveAndFind(const std::string& token, const std::string& method,
                                         const std::string& path) {
    MockLookup out;
    auto row = mockTokenRow(token);
    if (!row) return row.error();
    // Only tokens that have a row are held: one that matches nothing comes from outside and would
    // grow the cache without bound.
    if (!*row) return out;
    auto [id, expiresAt] = **row;
    std::int64_t t = now();
    if (expiresAt > 0 && t >= expiresAt) {
        // The token entry alone is enough for find to answer "not found" for an expired token,
        // without another query.
        mockCache_.put(token, id, expiresAt);
        return out;
    }
    out.TokenFound = true;
    auto ep = findMockEndpoint(id, method, path);
    if (!ep) return ep.error();
    MockPrepared prepared;
    if (*ep) {
        // The result and the cache share this one object; it is const because readers on other
        // threads may hold it too.
        out.Found = std::make_shared<const Endpoint>(std::move(**ep));
        if (mockPreparer_) {
            // The reported size counts towards the cache's byte limit along with the endpoint's
            // own texts.
            auto [data, bytes] = mockPreparer_(*out.Found);
            prepared = MockPrepared{std::move(data), bytes};
            out.Prepared = prepared.data;
        }
    }
    // When nothing was found, out.Found is null and the cache records a known miss. The method is
    // upper-cased because the cache compares it exactly.
    mockCache_.put(token, id, expiresAt, upper(method), path, out.Found, std::move(prepared));
    return out;
}

// Answers without touching the database. An empty optional is no verdict on the token: it means
// that the cache cannot tell, or that the Store is closed, and the question has to go to the
// database.
std::optional<MockLookup> Store::CachedMockLookup(std::string_view token, std::string_view method,
                                                  std::string_view path) const {
    if (closed_.load(std::memory_order_acquire)) return std::nullopt;
    // The method is passed on as given, so a lower-case one finds no cached endpoint.
    auto hit = mockCache_.find(token, method, path, clock_());
    if (!hit) return std::nullopt;
    return MockLookup{hit->tokenFound, std::move(hit->endpoint), std::move(hit->prepared)};
}

// A single statement commits by itself, so no Tx is needed. An expiry of 0 means that the token
// does not expire.
Error Store::setMockExpiry(std::int64_t workspaceID, std::int64_t expiresAt) {
    DropOnExit drop(mockCache_, workspaceID);
    auto st = conn_.prepare("UPDATE workspaces SET mock_expires_at = ? WHERE id = ?");
    if (!st) return st.error();
    st->bind(1, expiresAt).bind(2, workspaceID);
    return st->exec();
}

// Replaces the token, clears the expiry and deletes the endpoints in one transaction, so the new
// token never starts out with the old endpoints.
Result<std::string> Store::revokeMock(std::int64_t workspaceID) {
    std::string token = newMockToken();
    DropOnExit drop(mockCache_, workspaceID);
    Tx tx(conn_);
    if (tx.begun()) return tx.begun();
    {
        auto st = conn_.prepare("UPDATE workspaces SET mock_token = ?, mock_expires_at = 0 WHERE id = ?");
        if (!st) return st.error();
        st->bind(1, token).bind(2, workspaceID);
        if (Error e = st->exec()) return e;
    }
    {
        auto st = conn_.prepare("DELETE FROM mock_endpoints WHERE workspace_id = ?");
        if (!st) return st.error();
        st->bind(1, workspaceID);
        if (Error e = st->exec()) return e;
    }
    // The token is handed out only after the commit, so a caller never gets one that was rolled
    // back.
    if (Error e = tx.commit()) return e;
    return token;
}

// Runs inside the transaction of ensureLocalMockWorkspace.
Result<std::int64_t> Store::ensureLocalMockOwner() {
    auto found = userByEmail(std::string(LocalMockOwnerEmail));
    if (found) return found->ID;
    // Only a clear "not found" leads to an insert; any other failure of the look-up is passed on.
    if (!found.error().isNotFound()) return found.error();
    // The password is a random text that is not kept: nobody can sign in as this account.
    std::string hash = hashPassword(newMockToken());
    auto st = conn_.prepare("INSERT INTO users (name, email, pass_hash, created_at) VALUES (?, ?, ?, ?)");
    if (!st) return st.error();
    st->bind(1, LocalMockOwnerName).bind(2, LocalMockOwnerEmail).bind(3, hash).bind(4, now());
    if (Error e = st->exec()) return e;
    return conn_.lastInsertRowid();
}

// Returns the existing workspace or creates it with its owner. The first look-up serves the usual
// case without taking the write lock.
Result<LocalMockWorkspace> Store::ensureLocalMockWorkspace() {
    auto row = findLocalWorkspace(conn_);
    if (!row) return row.error();
    if (*row && !(*row)->token.empty()) return LocalMockWorkspace{(*row)->id, (*row)->token};

    // Look-up and creation in one transaction: concurrent first calls leave one owner and one
    // workspace, also across processes.
    DropOnExit drop(mockCache_, std::nullopt);
    Tx tx(conn_);
    if (tx.begun()) return tx.begun();
    // Repeated under the write lock, because another process may have created the workspace since
    // the first look-up.
    row = findLocalWorkspace(conn_);
    if (!row) return row.error();
    LocalMockWorkspace out;
    if (*row) {
        out.ID = (*row)->id;
        out.MockToken = (*row)->token;
        if (out.MockToken.empty()) {
            // Set before the write, so the cached entries go whether or not the rest succeeds.
            drop.set(out.ID);
            out.MockToken = newMockToken();
            auto st = conn_.prepare("UPDATE workspaces SET mock_token = ? WHERE id = ?");
            if (!st) return st.error();
            st->bind(1, out.MockToken).bind(2, out.ID);
            if (Error e = st->exec()) return e;
        }
    } else {
        // A newly created owner belongs to the same transaction, so it disappears again if the
        // workspace cannot be inserted.
        auto owner = ensureLocalMockOwner();
        if (!owner) return owner.error();
        out.MockToken = newMockToken();
        auto st = conn_.prepare(
            "INSERT INTO workspaces (name, team_id, owner_id, data, updated_at, mock_token) "
            "VALUES (?, NULL, ?, '', ?, ?)");
        if (!st) return st.error();
        st->bind(1, LocalMockWorkspaceName).bind(2, *owner).bind(3, now()).bind(4, out.MockToken);
        if (Error e = st->exec()) return e;
        // Read straight after this insert, because creating the owner also sets the connection's
        // last row id.
        out.ID = conn_.lastInsertRowid();
    }
    if (Error e = tx.commit()) return e;
    return out;
}

// Only reads: a missing workspace gives a default state and is not created.
Result<LocalMockState> Store::localMockStatus() {
    auto row = findLocalWorkspace(conn_);
    if (!row) return row.error();
    if (!*row) return LocalMockState{};
    auto st = conn_.prepare("SELECT COUNT(*) FROM mock_endpoints WHERE workspace_id = ?");
    if (!st) return st.error();
    st->bind(1, (*row)->id);
    Error err;
    // COUNT(*) yields a row even for zero endpoints, so ending up here without a row is reported
    // as an error.
    if (!st->step(err)) return err ? err : Error::other("sql: no rows in result set");
    return LocalMockState{st->int64(0), (*row)->expiresAt};
}

}  // namespace tavirex::store
