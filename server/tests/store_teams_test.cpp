// Teams, memberships and the cascades of deleting a team.
#include <gtest/gtest.h>

#include "store_support.hpp"

namespace tavirex::test {
namespace {

using store::ErrNotFound;

// Each test runs on its own fixture object, and so on a fresh file with no accounts and a clock
// that stands at 1700000000 until the test moves it. Tests must create their users before anything
// that refers to them.
class StoreTeams : public StoreFixture {};

TEST_F(StoreTeams, CreatingATeamMakesMembershipAndWorkspace) {
    auto u = user("Ulla", "ulla@example.com");
    auto team = await(db->CreateTeam(u.ID, "Alpha"));
    ASSERT_TRUE(team) << team.error().message();
    EXPECT_GT(team->ID, 0);
    EXPECT_EQ(team->Name, "Alpha");
    EXPECT_EQ(team->Role, "owner");
    // CreateTeam leaves the owner's name empty. TeamsOfUser, checked next, fills it in.
    EXPECT_EQ(team->Owner, "");

    auto teams = await(db->TeamsOfUser(u.ID));
    ASSERT_TRUE(teams);
    ASSERT_EQ(teams->size(), 1u);
    EXPECT_EQ(teams->at(0).ID, team->ID);
    EXPECT_EQ(teams->at(0).Role, "owner");
    EXPECT_EQ(teams->at(0).Owner, "Ulla");

    auto members = await(db->TeamMembers(team->ID));
    ASSERT_TRUE(members);
    ASSERT_EQ(members->size(), 1u);
    EXPECT_EQ(members->at(0).UserID, u.ID);
    EXPECT_EQ(members->at(0).Name, "Ulla");
    EXPECT_EQ(members->at(0).Email, "ulla@example.com");
    EXPECT_EQ(members->at(0).Role, "owner");
    EXPECT_EQ(members->at(0).Specialty, "");

    auto ws = await(db->WorkspacesOfUser(u.ID));
    ASSERT_TRUE(ws);
    // The personal workspace made with the account comes first and the team's second, an order
    // other tests here rely on when they use at(1).
    ASSERT_EQ(ws->size(), 2u);
    EXPECT_EQ(ws->at(1).Name, "Alpha");
    EXPECT_EQ(ws->at(1).TeamID, team->ID);
    EXPECT_EQ(ws->at(1).OwnerID, u.ID);
    // The clock has not moved since SetUp, so the time can be compared exactly.
    EXPECT_EQ(ws->at(1).UpdatedAt, clock.load());
    EXPECT_TRUE(isHex(ws->at(1).MockToken, 16));
    EXPECT_NE(ws->at(1).MockToken, ws->at(0).MockToken);
}

TEST_F(StoreTeams, AFailedCreationLeavesNothing) {
    // No such owner: the foreign key refuses the team row and nothing of it stays.
    auto bad = await(db->CreateTeam(999, "Ghost"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "FOREIGN KEY constraint failed");
    Sql sql(path);
    // Counts cannot be negative, so a sum of 0 means each table is empty. No user was created
    // either, so there is not even a personal workspace to allow for.
    EXPECT_EQ(sql.num("SELECT COUNT(*) FROM teams") + sql.num("SELECT COUNT(*) FROM team_members") +
                  sql.num("SELECT COUNT(*) FROM workspaces"),
              0);
}

TEST_F(StoreTeams, AddingMembers) {
    auto owner = user("Olga", "olga@example.com");
    auto bob = user("Bob", "bob@example.com");
    auto cy = user("Cy", "cy@example.com");
    auto team = await(db->CreateTeam(owner.ID, "Alpha"));
    ASSERT_TRUE(team);

    // Bob joins at 1700000005, five seconds after the team was made, so that the order of joining
    // can be told from the times.
    clock = clock + 5;
    auto added = await(db->AddTeamMember(team->ID, "bob@example.com", "backend"));
    ASSERT_TRUE(added) << added.error().message();
    EXPECT_EQ(added->ID, bob.ID);
    EXPECT_EQ(added->Name, "Bob");
    // Again, with another specialty: succeeds and changes nothing.
    clock = clock + 5;
    auto again = await(db->AddTeamMember(team->ID, "bob@example.com", "frontend"));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->ID, bob.ID);
    // The owner's own address: succeeds, stays owner.
    EXPECT_TRUE(await(db->AddTeamMember(team->ID, "olga@example.com", "x")));
    // Cy in the same second as Bob's second call.
    EXPECT_TRUE(await(db->AddTeamMember(team->ID, "cy@example.com", "")));

    Sql sql(path);
    // The clock now reads 1700000010, so the expected text is "backend/1700000005": the second
    // call changed neither the specialty nor the time of joining.
    EXPECT_EQ(sql.text("SELECT specialty || '/' || created_at FROM team_members WHERE user_id = " +
                       std::to_string(bob.ID)),
              "backend/" + std::to_string(clock.load() - 5));

    auto members = await(db->TeamMembers(team->ID));
    ASSERT_TRUE(members);
    // Five additions of one kind or another leave three rows, since the repeated calls for Bob and
    // Olga add none. They come in order of joining: Olga, Bob, Cy.
    ASSERT_EQ(members->size(), 3u);
    EXPECT_EQ(members->at(0).UserID, owner.ID);
    EXPECT_EQ(members->at(0).Role, "owner");
    // The "x" passed with the owner's address was not taken over.
    EXPECT_EQ(members->at(0).Specialty, "");
    EXPECT_EQ(members->at(1).UserID, bob.ID);
    EXPECT_EQ(members->at(1).Role, "member");
    EXPECT_EQ(members->at(1).Specialty, "backend");
    EXPECT_EQ(members->at(2).UserID, cy.ID);

    EXPECT_EQ(await(db->AddTeamMember(team->ID, "nobody@example.com", "")).error(), ErrNotFound);
    // Addresses are matched with regard to case, so this spelling finds no user.
    EXPECT_EQ(await(db->AddTeamMember(team->ID, "BOB@example.com", "")).error(), ErrNotFound);
    // Bob is found, so the call gets as far as inserting the row, and the foreign key refuses it.
    // An unknown team thus gives a constraint error, while an unknown address gives ErrNotFound.
    auto noTeam = await(db->AddTeamMember(4242, "bob@example.com", ""));
    ASSERT_FALSE(noTeam);
    EXPECT_EQ(noTeam.error().message(), "FOREIGN KEY constraint failed");

    // Bob sees the team as a member, with the owner's name.
    auto bobs = await(db->TeamsOfUser(bob.ID));
    ASSERT_TRUE(bobs);
    ASSERT_EQ(bobs->size(), 1u);
    EXPECT_EQ(bobs->at(0).Role, "member");
    EXPECT_EQ(bobs->at(0).Owner, "Olga");
}

TEST_F(StoreTeams, MembershipAndOwnershipTests) {
    auto owner = user("Olga", "olga@example.com");
    auto bob = user("Bob", "bob@example.com");
    auto stranger = user("Sam", "sam@example.com");
    auto team = await(db->CreateTeam(owner.ID, "Alpha"));
    ASSERT_TRUE(team);
    ASSERT_TRUE(await(db->AddTeamMember(team->ID, "bob@example.com", "")));

    struct Case {
        std::int64_t team, user;
        bool member, owns;
    };
    // The last case pairs a real owner with a team that does not exist: the answer is a plain no,
    // not an error.
    const Case cases[] = {
        {team->ID, owner.ID, true, true},
        {team->ID, bob.ID, true, false},
        {team->ID, stranger.ID, false, false},
        {team->ID + 100, owner.ID, false, false},
    };
    for (const Case& c : cases) {
        auto m = await(db->IsTeamMember(c.team, c.user));
        auto o = await(db->IsTeamOwner(c.team, c.user));
        // Both queries must have succeeded before their answers are read, since a failed query is
        // not the same as the answer false.
        ASSERT_TRUE(m && o);
        EXPECT_EQ(*m, c.member) << c.team << "/" << c.user;
        EXPECT_EQ(*o, c.owns) << c.team << "/" << c.user;
    }
    // Having no teams, or asking about an unknown team, gives an empty list and not ErrNotFound.
    EXPECT_TRUE(await(db->TeamsOfUser(stranger.ID))->empty());
    EXPECT_TRUE(await(db->TeamMembers(team->ID + 100))->empty());
}

TEST_F(StoreTeams, SpecialtyRenameAndNotFound) {
    auto owner = user("Olga", "olga@example.com");
    auto bob = user("Bob", "bob@example.com");
    auto team = await(db->CreateTeam(owner.ID, "Alpha"));
    ASSERT_TRUE(team);
    ASSERT_TRUE(await(db->AddTeamMember(team->ID, "bob@example.com", "")));

    EXPECT_FALSE(await(db->UpdateMemberSpecialty(team->ID, bob.ID, "测试")));
    EXPECT_EQ(await(db->TeamMembers(team->ID))->at(1).Specialty, "测试");
    EXPECT_EQ(await(db->UpdateMemberSpecialty(team->ID, 999, "x")), ErrNotFound);
    // Bob exists but the team does not: both ids must match a membership, or nothing is updated.
    EXPECT_EQ(await(db->UpdateMemberSpecialty(team->ID + 1, bob.ID, "x")), ErrNotFound);

    EXPECT_FALSE(await(db->RenameTeam(team->ID, "Beta")));
    EXPECT_FALSE(await(db->RenameTeam(team->ID, "Beta")));  // the same name still matches
    EXPECT_EQ(await(db->RenameTeam(team->ID + 1, "Gamma")), ErrNotFound);
    EXPECT_EQ(await(db->TeamsOfUser(owner.ID))->at(0).Name, "Beta");
    // The team workspace keeps the name it was made with.
    EXPECT_EQ(await(db->WorkspacesOfUser(owner.ID))->at(1).Name, "Alpha");
}

TEST_F(StoreTeams, DeletingATeamCascades) {
    auto owner = user("Olga", "olga@example.com");
    auto bob = user("Bob", "bob@example.com");
    auto team = await(db->CreateTeam(owner.ID, "Alpha"));
    // A second team of the same owner shows that the deletion below touches only the team it
    // names.
    auto other = await(db->CreateTeam(owner.ID, "Other"));
    ASSERT_TRUE(team && other);
    ASSERT_TRUE(await(db->AddTeamMember(team->ID, "bob@example.com", "")));
    auto ws = await(db->WorkspacesOfUser(bob.ID));
    ASSERT_EQ(ws->size(), 2u);
    // Bob is not in "Other", so after his personal workspace the only one left is Alpha's.
    std::int64_t teamWs = ws->at(1).ID;
    // The endpoint adds a second level to the cascade: deleting the team removes its workspace,
    // which in turn removes the endpoint.
    ASSERT_FALSE(await(db->ReplaceMockEndpoints(teamWs, {{"GET", "/a", 200, "", "{}", 0}})));
    auto tok = await(db->IssueToken(bob.ID));
    ASSERT_TRUE(tok);

    EXPECT_FALSE(await(db->DeleteTeam(team->ID)));
    // The row is gone after the first call, so a repeat reports ErrNotFound and does not pass as a
    // success.
    EXPECT_EQ(await(db->DeleteTeam(team->ID)), ErrNotFound);

    Sql sql(path);
    EXPECT_EQ(sql.num("SELECT COUNT(*) FROM team_members WHERE team_id = " + std::to_string(team->ID)), 0);
    EXPECT_EQ(sql.num("SELECT COUNT(*) FROM workspaces WHERE id = " + std::to_string(teamWs)), 0);
    // Only one endpoint was ever stored, so the whole table can be counted without a filter.
    EXPECT_EQ(sql.num("SELECT COUNT(*) FROM mock_endpoints"), 0);
    // Users, tokens, personal workspaces and the other team stay.
    EXPECT_EQ(sql.num("SELECT COUNT(*) FROM users"), 2);
    EXPECT_TRUE(await(db->UserByToken(*tok)));
    EXPECT_EQ(await(db->WorkspacesOfUser(bob.ID))->size(), 1u);
    // Olga had three workspaces, her own, Alpha's and Other's, and loses just one. Bob goes from
    // two to one.
    EXPECT_EQ(await(db->WorkspacesOfUser(owner.ID))->size(), 2u);
    EXPECT_EQ(await(db->TeamsOfUser(owner.ID))->size(), 1u);
}

}  // namespace
}  // namespace tavirex::test
