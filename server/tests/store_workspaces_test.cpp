// Workspaces: the listing and its missing personal workspace, access, reads and saves.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "store_support.hpp"

namespace tavirex::test {
namespace {

using store::ErrNotFound;

class StoreWorkspaces : public StoreFixture {};

TEST_F(StoreWorkspaces, ListingMakesAMissingPersonalWorkspaceOnce) {
    auto u = user("Ann", "ann@example.com");
    // Deletes the workspace that sign-up made, through a separate connection, to leave Ann with
    // none.
    Sql sql(path);
    sql.exec("DELETE FROM workspaces");
    // Moving the clock makes the later check on UpdatedAt meaningful: a row dating from sign-up
    // would be 60 seconds behind.
    clock = clock + 60;

    auto first = await(db->WorkspacesOfUser(u.ID));
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_EQ(first->size(), 1u);
    const store::Workspace& w = first->at(0);
    EXPECT_EQ(w.Name, "我的空间");
    EXPECT_FALSE(w.TeamID.has_value());
    EXPECT_EQ(w.OwnerID, u.ID);
    EXPECT_EQ(w.Data, "");
    EXPECT_EQ(w.UpdatedAt, clock.load());
    EXPECT_TRUE(isHex(w.MockToken, 16));

    // The same id and token on a second call show that the first listing stored its row rather
    // than making one up for the answer. The reference w points into first, so first has to stay
    // alive until here.
    auto second = await(db->WorkspacesOfUser(u.ID));
    ASSERT_TRUE(second);
    ASSERT_EQ(second->size(), 1u);
    EXPECT_EQ(second->at(0).ID, w.ID);
    EXPECT_EQ(second->at(0).MockToken, w.MockToken);
}

TEST_F(StoreWorkspaces, SignUpWorkspaceIsListedAndNoSecondIsMade) {
    auto u = user("Ann", "ann@example.com");
    auto ws = await(db->WorkspacesOfUser(u.ID));
    ASSERT_TRUE(ws);
    ASSERT_EQ(ws->size(), 1u);
    Sql sql(path);
    // One row in the table, with the token the listing returned, means the listing found the
    // sign-up row and added nothing.
    EXPECT_EQ(sql.num("SELECT COUNT(*) FROM workspaces"), 1);
    EXPECT_EQ(ws->at(0).MockToken, sql.text("SELECT mock_token FROM workspaces"));
}

TEST_F(StoreWorkspaces, OrderPersonalFirstThenTeamsById) {
    auto ann = user("Ann", "ann@example.com");
    auto bob = user("Bob", "bob@example.com");
    Sql sql(path);
    // Ids chosen so that the personal workspace has the largest id of the three.
    sql.exec("DELETE FROM workspaces");
    // Ann reaches the two teams by different routes: T1 through a membership row under Bob's
    // ownership, T2 through ownership alone, with no membership row.
    sql.exec("INSERT INTO teams (id, name, owner_id, created_at) VALUES (1, 'T1', " + std::to_string(bob.ID) +
             ", 1), (2, 'T2', " + std::to_string(ann.ID) + ", 1)");
    sql.exec("INSERT INTO team_members (team_id, user_id, role, created_at) VALUES (1, " +
             std::to_string(ann.ID) + ", 'member', 1)");
    // The expected order is 7, 3, 9. The personal workspace comes first despite its larger id,
    // then the team ones by workspace id: 3 belongs to team 2 and 9 to team 1, so sorting by team
    // id would give the reverse and fail.
    sql.exec("INSERT INTO workspaces (id, name, team_id, owner_id, updated_at, mock_token) VALUES "
             "(9, 'T1', 1, " + std::to_string(bob.ID) + ", 1, 'a'), "
             "(3, 'T2', 2, " + std::to_string(ann.ID) + ", 1, NULL), "
             "(7, 'mine', NULL, " + std::to_string(ann.ID) + ", 1, 'c')");
    auto ws = await(db->WorkspacesOfUser(ann.ID));
    ASSERT_TRUE(ws);
    ASSERT_EQ(ws->size(), 3u);
    EXPECT_EQ(ws->at(0).ID, 7);
    EXPECT_EQ(ws->at(1).ID, 3);
    EXPECT_EQ(ws->at(2).ID, 9);
    EXPECT_EQ(ws->at(1).MockToken, "");  // NULL reads as empty
    EXPECT_EQ(ws->at(1).TeamID, 2);
}

TEST_F(StoreWorkspaces, TeamWorkspaceIsListedOnceForOwnerAndMember) {
    auto ann = user("Ann", "ann@example.com");
    auto bob = user("Bob", "bob@example.com");
    auto team = await(db->CreateTeam(ann.ID, "T"));
    ASSERT_TRUE(team);
    ASSERT_TRUE(await(db->AddTeamMember(team->ID, "bob@example.com", "")));
    // Each user should see exactly two rows, their own personal workspace and then the team's.
    for (auto id : {ann.ID, bob.ID}) {
        auto ws = await(db->WorkspacesOfUser(id));
        ASSERT_TRUE(ws);
        ASSERT_EQ(ws->size(), 2u) << id;  // the owner matches by owner and by membership: still once
        EXPECT_FALSE(ws->at(0).TeamID.has_value());
        EXPECT_EQ(ws->at(1).TeamID, team->ID);
    }
}

TEST_F(StoreWorkspaces, AccessRule) {
    auto ann = user("Ann", "ann@example.com");
    auto bob = user("Bob", "bob@example.com");
    auto cy = user("Cy", "cy@example.com");
    auto team = await(db->CreateTeam(ann.ID, "T"));
    ASSERT_TRUE(team);
    ASSERT_TRUE(await(db->AddTeamMember(team->ID, "bob@example.com", "")));
    // Relies on the listing order checked above: index 0 is the personal workspace and index 1 the
    // team's.
    std::int64_t annOwn = await(db->WorkspacesOfUser(ann.ID))->at(0).ID;
    std::int64_t teamWs = await(db->WorkspacesOfUser(ann.ID))->at(1).ID;
    // The creator keeps access through owner_id even without a membership row.
    Sql sql(path);
    sql.exec("DELETE FROM team_members WHERE user_id = " + std::to_string(ann.ID));

    struct Case {
        std::int64_t ws, user;
        bool ok;
    };
    // Covers owner, member and outsider. Bob shares a team with Ann and still may not open her
    // personal workspace, and Cy belongs to nothing. Workspace 4242 does not exist.
    const Case cases[] = {
        {annOwn, ann.ID, true}, {annOwn, bob.ID, false}, {teamWs, ann.ID, true},
        {teamWs, bob.ID, true}, {teamWs, cy.ID, false},  {4242, ann.ID, false},
    };
    for (const Case& c : cases) {
        auto r = await(db->CanAccessWorkspace(c.ws, c.user));
        // The call itself has to succeed in each case. Refusal is the value false, and an unknown
        // workspace is refused the same way rather than reported as ErrNotFound.
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(*r, c.ok) << c.ws << "/" << c.user;
    }
}

TEST_F(StoreWorkspaces, ReadAndSave) {
    auto ann = user("Ann", "ann@example.com");
    std::int64_t id = await(db->WorkspacesOfUser(ann.ID))->at(0).ID;
    // Keeps the time of the save apart from the time of creation, so an UpdatedAt left untouched
    // would fail below.
    clock = clock + 100;
    // Mixes three hard cases: the six-character JSON escape for NUL, a real NUL byte and a
    // multi-byte character. The real NUL is added as a counted string because a plain literal
    // would be cut off at it.
    std::string content = "{\"requests\":[\"\\u0000\"]}" + std::string(1, '\0') + "尾";
    auto saved = await(db->SaveWorkspace(id, content));
    ASSERT_TRUE(saved) << saved.error().message();
    EXPECT_EQ(*saved, clock.load());

    auto w = await(db->WorkspaceByID(id));
    ASSERT_TRUE(w);
    EXPECT_EQ(w->Data, content);  // byte for byte, embedded NUL included
    EXPECT_EQ(w->UpdatedAt, clock.load());
    // Saving replaces the content and the time but leaves the name alone.
    EXPECT_EQ(w->Name, "我的空间");

    EXPECT_EQ(await(db->WorkspaceByID(4242)).error(), ErrNotFound);
    // A save that stores nothing is not reported as success.
    EXPECT_EQ(await(db->SaveWorkspace(4242, "x")).error(), ErrNotFound);
    Sql sql(path);
    // Still one row, so the failed save did not insert a workspace under the unknown id.
    EXPECT_EQ(sql.num("SELECT COUNT(*) FROM workspaces"), 1);
    // Saving the empty text is a save like any other.
    EXPECT_TRUE(await(db->SaveWorkspace(id, "")));
    EXPECT_EQ(await(db->WorkspaceByID(id))->Data, "");
}

TEST_F(StoreWorkspaces, LargeContentRoundTrips) {
    auto ann = user("Ann", "ann@example.com");
    std::int64_t id = await(db->WorkspacesOfUser(ann.ID))->at(0).ID;
    // 20 << 20 is 20,971,520 bytes, or 20 MiB.
    std::string content(20 << 20, '\0');
    // The pattern runs 0, 131, 11 and so on, and repeats after 251 bytes, taking each value from 0
    // to 250 once. As 251 is odd and prime, blocks of a power-of-two size do not line up with it,
    // so a lost or swapped block changes the content.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 % 251);
    ASSERT_TRUE(await(db->SaveWorkspace(id, content)));
    auto w = await(db->WorkspaceByID(id));
    ASSERT_TRUE(w);
    // Compared inside EXPECT_TRUE so that a mismatch does not print two 20 MiB strings.
    EXPECT_TRUE(w->Data == content);
}

// Many callers listing a user who has no personal workspace, all at once, through three Stores on
// the same file (as three processes would): exactly one is made.
TEST_F(StoreWorkspaces, ConcurrentListingsMakeOnePersonalWorkspace) {
    auto ann = user("Ann", "ann@example.com");
    Sql sql(path);
    sql.exec("DELETE FROM workspaces");
    // The fixture's own store plus the two opened below make three, and i % 3 gives each of them
    // 16 of the 48 calls.
    std::vector<std::shared_ptr<store::Store>> stores{db};
    for (int i = 0; i < 2; ++i) stores.push_back(std::move(store::Store::Open(path)).value());
    boost::asio::io_context ioc;
    // Atomic because the coroutines finish on four different threads. A coroutine that ends in an
    // exception never reaches ++done, and since it is detached, the count below 48 is what reveals
    // it.
    std::atomic<int> done{0}, failures{0};
    for (int i = 0; i < 48; ++i)
        boost::asio::co_spawn(
            ioc,
            [&, i]() -> boost::asio::awaitable<void> {
                auto r = co_await stores[i % stores.size()]->WorkspacesOfUser(ann.ID);
                if (!r || r->size() != 1) ++failures;
                ++done;
            },
            boost::asio::detached);
    std::vector<std::thread> threads;
    // All 48 coroutines are queued before the threads start, so run() has work at once and returns
    // when none is left. Joining therefore waits for every listing, and keeps the captured
    // references valid until then.
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { ioc.run(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(done.load(), 48);
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(sql.num("SELECT COUNT(*) FROM workspaces"), 1);
}

}  // namespace
}  // namespace tavirex::test
