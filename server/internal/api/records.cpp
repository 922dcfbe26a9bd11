/*
 * Writes one Store record at a time as a JSON object into a writer the caller owns, so a record
 * can stand alone or sit inside a larger answer, after a key or in a list.
 */
#include "api/records.hpp"

namespace tavirex::api {

void writeUser(httpkit::JsonWriter& w, const store::User& u) {
    w.begin_object().member("id", u.ID).member("name", u.Name).member("email", u.Email).end_object();
}

void writeTeam(httpkit::JsonWriter& w, const store::Team& t) {
    w.begin_object()
        .member("id", t.ID)
        .member("name", t.Name)
        .member("role", t.Role)
        .member("owner", t.Owner)
        .end_object();
}

void writeTeamMember(httpkit::JsonWriter& w, const store::TeamMember& m) {
    w.begin_object()
        .member("userId", m.UserID)
        .member("name", m.Name)
        .member("email", m.Email)
        .member("role", m.Role)
        .member("specialty", m.Specialty)
        .end_object();
}

void writeWorkspace(httpkit::JsonWriter& w, const store::Workspace& ws) {
    w.begin_object().member("id", ws.ID).member("name", ws.Name).key("teamId");
    // The key is already written, so exactly one value must follow: a workspace without a team
    // gets null, not a missing member.
    if (ws.TeamID) w.integer(*ws.TeamID);
    else w.null();
    w.member("ownerId", ws.OwnerID)
        .member("data", ws.Data)
        .member("updatedAt", ws.UpdatedAt)
        .member("mockToken", ws.MockToken)
        .end_object();
}

}  // namespace tavirex::api
