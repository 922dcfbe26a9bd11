// Teams and their memberships.
#include "store/store.hpp"

namespace tavirex::store {

// Keeps teams, their membership rows and the workspace created with each team, as SQL run on the
// Store's shared connection. A method prepares its statement, returns the error if that fails,
// binds parameters from index 1 and answers with a value or an Error. Ownership is stored twice,
// as teams.owner_id and as a membership row with role 'owner': createTeam writes both, isTeamOwner
// reads the first and teamMembers sorts by the second. The methods that change a team do not check
// who is asking; isTeamMember and isTeamOwner answer that separately.
Result<Team> Store::createTeam(std::int64_t ownerID, const std::string& name) {
    std::int64_t t = now();
    // One transaction, so a team never exists without its owner's membership or its workspace.
    Tx tx(conn_);
    if (tx.begun()) return tx.begun();
    std::int64_t teamID = 0;
    {
        auto st = conn_.prepare("INSERT INTO teams (name, owner_id, created_at) VALUES (?, ?, ?)");
        if (!st) return st.error();
        st->bind(1, name).bind(2, ownerID).bind(3, t);
        if (Error e = st->exec()) return e;
        // Must be read before the membership INSERT below, because the connection reports only its
        // latest inserted row.
        teamID = conn_.lastInsertRowid();
    }
    {
        auto st = conn_.prepare(
            "INSERT INTO team_members (team_id, user_id, role, created_at) VALUES (?, ?, 'owner', ?)");
        if (!st) return st.error();
        st->bind(1, teamID).bind(2, ownerID).bind(3, t);
        if (Error e = st->exec()) return e;
    }
    {
        // The first workspace starts under the team's name with empty data. The name is a copy:
        // renameTeam changes the teams row alone.
        auto st = conn_.prepare(
            "INSERT INTO workspaces (name, team_id, owner_id, data, updated_at, mock_token) "
            "VALUES (?, ?, ?, '', ?, ?)");
        if (!st) return st.error();
        std::string token = newMockToken();
        st->bind(1, name).bind(2, teamID).bind(3, ownerID).bind(4, t).bind(5, token);
        if (Error e = st->exec()) return e;
    }
    if (Error e = tx.commit()) return e;
    // The role is known here, but the owner's display name is left empty because users is not
    // read; teamsOfUser fills it in.
    return Team{teamID, name, "owner", ""};
}

Result<std::vector<Team>> Store::teamsOfUser(std::int64_t userID) {
    // Starts from the user's memberships, so the role is the caller's own while the name is the
    // owner's. The LEFT JOIN keeps a team listed, with an empty owner name, when no users row
    // matches.
    auto st = conn_.prepare(
        "SELECT t.id, t.name, m.role, COALESCE(u.name, '') FROM team_members m "
        "JOIN teams t ON t.id = m.team_id LEFT JOIN users u ON u.id = t.owner_id "
        "WHERE m.user_id = ? ORDER BY t.id");
    if (!st) return st.error();
    st->bind(1, userID);
    std::vector<Team> out;
    Error err;
    while (st->step(err)) out.push_back(Team{st->int64(0), st->text(1), st->text(2), st->text(3)});
    // step() returns false both at the end of the rows and on failure; only err tells a complete
    // list from a broken one.
    if (err) return err;
    return out;
}

Result<std::vector<TeamMember>> Store::teamMembers(std::int64_t teamID) {
    // The CASE puts the owner first, then members follow by joining time, with rowid settling
    // equal timestamps.
    auto st = conn_.prepare(
        "SELECT m.user_id, COALESCE(u.name, ''), COALESCE(u.email, ''), m.role, m.specialty "
        "FROM team_members m LEFT JOIN users u ON u.id = m.user_id WHERE m.team_id = ? "
        "ORDER BY CASE WHEN m.role = 'owner' THEN 0 ELSE 1 END, m.created_at, m.rowid");
    if (!st) return st.error();
    st->bind(1, teamID);
    std::vector<TeamMember> out;
    Error err;
    while (st->step(err))
        out.push_back(TeamMember{st->int64(0), st->text(1), st->text(2), st->text(3), st->text(4)});
    if (err) return err;
    return out;
}

Result<bool> Store::isTeamMember(std::int64_t teamID, std::int64_t userID) {
    auto st = conn_.prepare("SELECT 1 FROM team_members WHERE team_id = ? AND user_id = ?");
    if (!st) return st.error();
    return st->bind(1, teamID).bind(2, userID).hasRow();
}

Result<bool> Store::isTeamOwner(std::int64_t teamID, std::int64_t userID) {
    auto st = conn_.prepare("SELECT 1 FROM teams WHERE id = ? AND owner_id = ?");
    if (!st) return st.error();
    return st->bind(1, teamID).bind(2, userID).hasRow();
}

// A failed lookup by email is passed on unchanged. OR IGNORE skips a row that would break a
// uniqueness rule, so such a repeated add leaves the stored role and specialty alone and still
// returns the user as a success.
Result<User> Store::addTeamMember(std::int64_t teamID, const std::string& email, const std::string& specialty) {
    auto user = userByEmail(email);
    if (!user) return user;
    auto st = conn_.prepare(
        "INSERT OR IGNORE INTO team_members (team_id, user_id, role, specialty, created_at) "
        "VALUES (?, ?, 'member', ?, ?)");
    if (!st) return st.error();
    st->bind(1, teamID).bind(2, user->ID).bind(3, specialty).bind(4, now());
    if (Error e = st->exec()) return e;
    return user;
}

Error Store::updateMemberSpecialty(std::int64_t teamID, std::int64_t userID, const std::string& specialty) {
    auto st = conn_.prepare("UPDATE team_members SET specialty = ? WHERE team_id = ? AND user_id = ?");
    if (!st) return st.error();
    st->bind(1, specialty).bind(2, teamID).bind(3, userID);
    if (Error e = st->exec()) return e;
    // SQLite counts matched rows, not altered ones, so saving the same specialty again succeeds;
    // zero means this user has no membership row in the team.
    return conn_.changes() == 0 ? ErrNotFound : Error();
}

Error Store::renameTeam(std::int64_t teamID, const std::string& name) {
    auto st = conn_.prepare("UPDATE teams SET name = ? WHERE id = ?");
    if (!st) return st.error();
    st->bind(1, name).bind(2, teamID);
    if (Error e = st->exec()) return e;
    return conn_.changes() == 0 ? ErrNotFound : Error();
}

Error Store::deleteTeam(std::int64_t teamID) {
    // The team's workspaces go with it by cascade, and so do their endpoints: what serving has
    // cached of them goes once the delete has run.
    std::vector<std::int64_t> workspaces;
    {
        // The ids have to be collected before the delete, since the cascade removes the rows that
        // hold them.
        auto st = conn_.prepare("SELECT id FROM workspaces WHERE team_id = ?");
        if (!st) return st.error();
        st->bind(1, teamID);
        Error err;
        while (st->step(err)) workspaces.push_back(st->int64(0));
        if (err) return err;
    }
    auto st = conn_.prepare("DELETE FROM teams WHERE id = ?");
    if (!st) return st.error();
    st->bind(1, teamID);
    Error e = st->exec();
    // Runs ahead of the error check, so the cached entries are dropped even when the delete
    // failed.
    for (std::int64_t id : workspaces) mockCache_.dropWorkspace(id);
    if (e) return e;
    // Rows removed by cascade are not counted by changes(), so this reflects the teams row alone.
    return conn_.changes() == 0 ? ErrNotFound : Error();
}

}  // namespace tavirex::store
