// Workspaces: the listing (which makes a missing personal workspace), access, read and save.
#include "store/store.hpp"

namespace tavirex::store {
namespace {

// Lists, opens, saves and checks access to workspaces, which are personal when team_id is NULL and
// a team's otherwise. Both column lists share one order that readWorkspace decodes by position, so
// callers can skip the content without a second reader. Listing can also write: workspacesOfUser
// inserts a missing personal workspace before it selects. canAccessWorkspace decides access;
// workspaceByID and saveWorkspace go by id alone.
constexpr const char* kWorkspaceColumns =
    "id, name, team_id, owner_id, COALESCE(data, ''), updated_at, COALESCE(mock_token, '')";
// The '' literal holds position 4 for the data column. A change to the order here must be made in
// the other list and in readWorkspace too.
constexpr const char* kWorkspaceColumnsWithoutData =
    "id, name, team_id, owner_id, '', updated_at, COALESCE(mock_token, '')";

Workspace readWorkspace(const Stmt& st) {
    Workspace w;
    w.ID = st.int64(0);
    w.Name = st.text(1);
    // TeamID is set only for a team's workspace, which keeps NULL distinct from a real id.
    if (!st.isNull(2)) w.TeamID = st.int64(2);
    w.OwnerID = st.int64(3);
    w.Data = st.text(4);
    w.UpdatedAt = st.int64(5);
    w.MockToken = st.text(6);
    return w;
}

Result<bool> hasPersonalWorkspace(Conn& conn, std::int64_t userID) {
    // Team workspaces carry an owner_id as well, so without the NULL test a team's creator would
    // seem to have a personal workspace already.
    auto st = conn.prepare("SELECT 1 FROM workspaces WHERE owner_id = ? AND team_id IS NULL LIMIT 1");
    if (!st) return st.error();
    return st->bind(1, userID).hasRow();
}

}  // namespace

Result<std::vector<Workspace>> Store::workspacesOfUser(std::int64_t userID, bool withData) {
    auto has = hasPersonalWorkspace(conn_, userID);
    if (!has) return has.error();
    if (!*has) {
        // The check is repeated inside the transaction, so that of two listings (or two
        // processes) racing here only one inserts.
        Tx tx(conn_);
        if (tx.begun()) return tx.begun();
        has = hasPersonalWorkspace(conn_, userID);
        if (!has) return has.error();
        // If another listing inserted the row in the meantime, nothing is written and the commit
        // just ends the transaction.
        if (!*has) {
            auto st = conn_.prepare(
                "INSERT INTO workspaces (name, team_id, owner_id, data, updated_at, mock_token) "
                "VALUES (?, NULL, ?, '', ?, ?)");
            if (!st) return st.error();
            std::string token = newMockToken();
            st->bind(1, PersonalWorkspaceName).bind(2, userID).bind(3, now()).bind(4, token);
            if (Error e = st->exec()) return e;
        }
        if (Error e = tx.commit()) return e;
    }

    // The numbered ?1 appears twice but is bound once. Using OR with a subquery, not a join,
    // yields a workspace once even for a user who is both its owner and a member. The sort key is
    // 0 for personal workspaces and 1 for team ones, so personal id 7 comes before team id 3.
    auto st = conn_.prepare(std::string("SELECT ") + (withData ? kWorkspaceColumns : kWorkspaceColumnsWithoutData) +
                            " FROM workspaces WHERE owner_id = ?1 "
                            "OR team_id IN (SELECT team_id FROM team_members WHERE user_id = ?1) "
                            "ORDER BY team_id IS NOT NULL, id");
    if (!st) return st.error();
    st->bind(1, userID);
    std::vector<Workspace> out;
    Error err;
    while (st->step(err)) out.push_back(readWorkspace(*st));
    if (err) return err;
    return out;
}

// An unknown workspace gives false, the same answer as one the user may not open.
Result<bool> Store::canAccessWorkspace(std::int64_t workspaceID, std::int64_t userID) {
    auto st = conn_.prepare(
        "SELECT 1 FROM workspaces w WHERE w.id = ?1 AND (w.owner_id = ?2 OR (w.team_id IS NOT NULL AND "
        "EXISTS (SELECT 1 FROM team_members m WHERE m.team_id = w.team_id AND m.user_id = ?2)))");
    if (!st) return st.error();
    return st->bind(1, workspaceID).bind(2, userID).hasRow();
}

Result<Workspace> Store::workspaceByID(std::int64_t workspaceID, bool withData) {
    auto st = conn_.prepare(std::string("SELECT ") + (withData ? kWorkspaceColumns : kWorkspaceColumnsWithoutData) +
                            " FROM workspaces WHERE id = ?");
    if (!st) return st.error();
    st->bind(1, workspaceID);
    Error err;
    // No row and no error means the id does not exist.
    if (!st->step(err)) return err ? err : ErrNotFound;
    return readWorkspace(*st);
}

// Replaces the whole content without comparing the earlier updated_at, so the last save wins. The
// time returned is the one stored.
Result<std::int64_t> Store::saveWorkspace(std::int64_t workspaceID, const std::string& data) {
    std::int64_t t = now();
    auto st = conn_.prepare("UPDATE workspaces SET data = ?, updated_at = ? WHERE id = ?");
    if (!st) return st.error();
    st->bind(1, data).bind(2, t).bind(3, workspaceID);
    if (Error e = st->exec()) return e;
    // A save that stored nothing is not a success.
    if (conn_.changes() == 0) return ErrNotFound;
    return t;
}

}  // namespace tavirex::store
