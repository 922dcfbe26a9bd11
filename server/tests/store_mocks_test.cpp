// Mock endpoints: replacing, finding, tokens and their expiry, revoking, and the local-mock
// workspace.
#include <atomic>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "store_support.hpp"

namespace tavirex::test {
namespace {

using store::Endpoint;

// Drives mock endpoints, their tokens and the local-mock workspace through the Store, using a
// second connection to the same file to inspect rows or to plant triggers and damaged values. The
// fixture supplies one owner with a workspace, whose id and token most tests use. Look-ups answer
// in two layers: the outer result says whether the query worked, the inner optional whether
// anything matched. Two tests make SQLite refuse a step halfway to prove that replacing and
// revoking happen completely or not at all. The last one races several Stores on one file.
class StoreMocks : public OwnerFixture {
protected:
    // Each call opens its own connection, so it counts only what the Store has committed, and only
    // for the fixture's workspace.
    std::int64_t countRows() {
        Sql sql(path);
        return sql.num("SELECT COUNT(*) FROM mock_endpoints WHERE workspace_id = " + std::to_string(wsID));
    }
};

TEST_F(StoreMocks, ReplaceStoresAndFinds) {
    // Six entries become four rows: the one with an empty path is skipped, and the two for /a fold
    // into one once "get" is upper-cased. GET /users, POST /users and GET /users/ stay separate.
    std::vector<Endpoint> eps = {
        {"get", "/users", 201, "text/plain", "@name", 50},
        {"POST", "/users", 0, "", "", -5},
        {"GET", "", 200, "", "skipped", 0},
        {"get", "/a", 200, "", "first", 0},
        {"GET", "/a", 202, "", "second", 0},
        {"GET", "/users/", 200, "", "slash", 0},
    };
    ASSERT_FALSE(await(db->ReplaceMockEndpoints(wsID, eps)));
    EXPECT_EQ(countRows(), 4);

    // The method is upper-cased on the way in and again when searching, so "Get" finds the entry
    // given as "get".
    auto found = await(db->FindMockEndpoint(wsID, "Get", "/users"));
    ASSERT_TRUE(found);
    ASSERT_TRUE(found->has_value());
    const Endpoint& e = **found;
    EXPECT_EQ(e.Method, "GET");
    EXPECT_EQ(e.Path, "/users");
    EXPECT_EQ(e.Status, 201);
    EXPECT_EQ(e.ContentType, "text/plain");
    EXPECT_EQ(e.Body, "@name");
    EXPECT_EQ(e.DelayMs, 50);

    auto post = await(db->FindMockEndpoint(wsID, "post", "/users"));
    ASSERT_TRUE(post && post->has_value());
    // Zero is stored as given, and 200 is put in its place only when statusOrOK is asked. The
    // negative delay is likewise kept unchanged, so whoever uses these fields has to allow for
    // such values.
    EXPECT_EQ((*post)->Status, 0);
    EXPECT_EQ((*post)->statusOrOK(), 200);
    EXPECT_EQ((*post)->ContentType, "");
    EXPECT_EQ((*post)->DelayMs, -5);

    // The later of two entries with the same upper-cased method and path wins.
    auto a = await(db->FindMockEndpoint(wsID, "GET", "/a"));
    ASSERT_TRUE(a && a->has_value());
    EXPECT_EQ((*a)->Body, "second");
    EXPECT_EQ((*a)->Status, 202);

    // Paths are compared byte for byte.
    EXPECT_TRUE(await(db->FindMockEndpoint(wsID, "GET", "/users/"))->has_value());
    // No match is a successful answer holding an empty optional, not ErrNotFound as with accounts.
    auto missing = await(db->FindMockEndpoint(wsID, "GET", "/USERS"));
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->has_value());
    EXPECT_FALSE(await(db->FindMockEndpoint(wsID, "DELETE", "/users"))->has_value());
    EXPECT_FALSE(await(db->FindMockEndpoint(wsID + 1, "GET", "/users"))->has_value());

    Sql sql(path);
    // One replacement stamps all its rows with a single time.
    EXPECT_EQ(sql.num("SELECT COUNT(DISTINCT updated_at) FROM mock_endpoints"), 1);
    EXPECT_EQ(sql.num("SELECT updated_at FROM mock_endpoints LIMIT 1"), clock.load());

    // Replacing with an empty list removes them all.
    ASSERT_FALSE(await(db->ReplaceMockEndpoints(wsID, {})));
    EXPECT_EQ(countRows(), 0);
}

TEST_F(StoreMocks, AFailedReplaceKeepsTheEndpointsItHad) {
    ASSERT_FALSE(await(db->ReplaceMockEndpoints(wsID, {{"GET", "/old", 200, "", "old", 0}})));
    {
        // The trigger is part of the database file, so it also fires on the Store's connection. It
        // lets two insertions through and refuses the third. RAISE(ABORT) undoes only the
        // statement that failed and leaves the transaction open, so the Store must roll back the
        // rest itself: the removal of /old and the rows for /first and /second.
        Sql sql(path);
        sql.exec("CREATE TRIGGER refuse_third BEFORE INSERT ON mock_endpoints WHEN NEW.path = '/third' "
                 "BEGIN SELECT RAISE(ABORT, 'third insertion refused'); END");
    }
    auto err = await(db->ReplaceMockEndpoints(
        wsID, {{"GET", "/first", 200, "", "", 0}, {"GET", "/second", 200, "", "", 0}, {"GET", "/third", 200, "", "", 0}}));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "third insertion refused");
    EXPECT_EQ(countRows(), 1);
    EXPECT_TRUE(await(db->FindMockEndpoint(wsID, "GET", "/old"))->has_value());
    EXPECT_FALSE(await(db->FindMockEndpoint(wsID, "GET", "/first"))->has_value());
    // The connection is usable again at once: the next replace works.
    ASSERT_FALSE(await(db->ReplaceMockEndpoints(wsID, {{"GET", "/new", 200, "", "", 0}})));
    // One row means /new took the place of /old, with nothing left over from the failed attempt.
    EXPECT_EQ(countRows(), 1);

    // A workspace that does not exist is refused by the foreign key.
    auto none = await(db->ReplaceMockEndpoints(4242, {{"GET", "/x", 200, "", "", 0}}));
    ASSERT_TRUE(none);
    EXPECT_EQ(none.message(), "FOREIGN KEY constraint failed");
}

TEST_F(StoreMocks, TokensResolveUntilTheirExpirySecond) {
    auto r = await(db->ResolveMockToken(token));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, wsID);
    EXPECT_FALSE(await(db->ResolveMockToken(""))->has_value());
    EXPECT_FALSE(await(db->ResolveMockToken("ffffffffffffffff"))->has_value());
    std::string upper = token;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // A token made of digits alone has no different upper-case form and would rightly resolve, so
    // the check is left out then.
    if (upper != token) {
        EXPECT_FALSE(await(db->ResolveMockToken(upper))->has_value());
    }

    const std::int64_t now = clock.load();
    struct Case {
        std::int64_t expiresAt;
        bool resolves;
    };
    // The expiry second itself is already too late: now + 1 resolves and now does not. Zero and
    // negative values mean no expiry. The exact boundary can be tested because the fixture's clock
    // does not move by itself.
    const Case cases[] = {{now + 1, true}, {now, false}, {now - 1, false}, {0, true}, {-10, true}};
    for (const Case& c : cases) {
        ASSERT_FALSE(await(db->SetMockExpiry(wsID, c.expiresAt)));
        auto got = await(db->ResolveMockToken(token));
        ASSERT_TRUE(got);
        EXPECT_EQ(got->has_value(), c.resolves) << c.expiresAt;
    }
    // Expiry for a workspace that does not exist is not an error.
    EXPECT_FALSE(await(db->SetMockExpiry(4242, 5)));
    // An empty token stored on a row never resolves.
    Sql sql(path);
    // Expiry is set to 0 so that it cannot be the reason for the refusal. A plain comparison would
    // match this row, so the look-up has to turn the empty token away itself.
    sql.exec("UPDATE workspaces SET mock_token = '', mock_expires_at = 0");
    EXPECT_FALSE(await(db->ResolveMockToken(""))->has_value());
}

TEST_F(StoreMocks, RevokeGivesANewTokenAndClearsEverything) {
    ASSERT_FALSE(await(db->ReplaceMockEndpoints(wsID, {{"GET", "/a", 200, "", "", 0}})));
    ASSERT_FALSE(await(db->SetMockExpiry(wsID, clock.load() + 100)));
    auto fresh = await(db->RevokeMock(wsID));
    ASSERT_TRUE(fresh) << fresh.error().message();
    EXPECT_TRUE(isHex(*fresh, 16));
    EXPECT_NE(*fresh, token);
    EXPECT_FALSE(await(db->ResolveMockToken(token))->has_value());
    // An unresolved token would give 0 here, which is not the id of the workspace.
    EXPECT_EQ(await(db->ResolveMockToken(*fresh))->value_or(0), wsID);
    EXPECT_EQ(countRows(), 0);
    Sql sql(path);
    // The old expiry must not carry over, or the new token would stop working 100 seconds later.
    EXPECT_EQ(sql.num("SELECT mock_expires_at FROM workspaces WHERE id = " + std::to_string(wsID)), 0);
    EXPECT_EQ(await(db->WorkspaceByID(wsID))->MockToken, *fresh);
}

TEST_F(StoreMocks, AFailedRevokeKeepsTokenExpiryAndEndpoints) {
    // A row trigger fires only when there is a row to delete, so without this endpoint the revoke
    // below would not be refused.
    ASSERT_FALSE(await(db->ReplaceMockEndpoints(wsID, {{"GET", "/a", 200, "", "", 0}})));
    ASSERT_FALSE(await(db->SetMockExpiry(wsID, clock.load() + 100)));
    {
        Sql sql(path);
        sql.exec("CREATE TRIGGER refuse_delete BEFORE DELETE ON mock_endpoints "
                 "BEGIN SELECT RAISE(ABORT, 'delete refused'); END");
    }
    auto r = await(db->RevokeMock(wsID));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "delete refused");
    // The new token, the cleared expiry and the deleted endpoints belong to one transaction. If
    // they did not, a refused delete could leave the old token dead while its endpoints remained.
    EXPECT_EQ(await(db->ResolveMockToken(token))->value_or(0), wsID);
    EXPECT_EQ(countRows(), 1);
    Sql sql(path);
    EXPECT_EQ(sql.num("SELECT mock_expires_at FROM workspaces WHERE id = " + std::to_string(wsID)),
              clock.load() + 100);
}

TEST_F(StoreMocks, LocalMockWorkspaceIsMadeOnFirstNeed) {
    auto before = await(db->LocalMockStatus());
    ASSERT_TRUE(before);
    EXPECT_EQ(before->Count, 0);
    EXPECT_EQ(before->ExpiresAt, 0);
    Sql sql(path);
    EXPECT_EQ(sql.num("SELECT COUNT(*) FROM users"), 1);  // the status made nothing

    auto first = await(db->EnsureLocalMockWorkspace());
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_TRUE(isHex(first->MockToken, 16));
    // Asking again finds the workspace by what is stored and keeps its token, so addresses already
    // handed out go on working.
    auto second = await(db->EnsureLocalMockWorkspace());
    ASSERT_TRUE(second);
    EXPECT_EQ(second->ID, first->ID);
    EXPECT_EQ(second->MockToken, first->MockToken);

    EXPECT_EQ(sql.text("SELECT name FROM users WHERE email = 'local-mock@tavirex.invalid'"), "本机联调");
    std::string hash = sql.text("SELECT pass_hash FROM users WHERE email = 'local-mock@tavirex.invalid'");
    // The same length as hashPassword gives, so this owner's row has the normal form of a password
    // hash.
    EXPECT_EQ(hash.size(), 89u);
    // Joining text with a null gives null in SQL, hence IFNULL for the team. The "-" stands for no
    // team, and the two bars in a row enclose the empty data.
    EXPECT_EQ(sql.text("SELECT name || '|' || IFNULL(team_id, '-') || '|' || data || '|' || updated_at "
                       "FROM workspaces WHERE id = " + std::to_string(first->ID)),
              "__tavirex_local_mock__|-||" + std::to_string(clock.load()));
    EXPECT_EQ(sql.num("SELECT owner_id FROM workspaces WHERE id = " + std::to_string(first->ID)),
              sql.num("SELECT id FROM users WHERE email = 'local-mock@tavirex.invalid'"));

    ASSERT_FALSE(await(db->ReplaceMockEndpoints(first->ID, {{"GET", "/a", 200, "", "", 0}, {"GET", "/b", 200, "", "", 0}})));
    ASSERT_FALSE(await(db->SetMockExpiry(first->ID, 12345)));
    auto status = await(db->LocalMockStatus());
    ASSERT_TRUE(status);
    EXPECT_EQ(status->Count, 2);
    EXPECT_EQ(status->ExpiresAt, 12345);

    // A local-mock row that lost its token gets a new one; revoking works as for any workspace.
    sql.exec("UPDATE workspaces SET mock_token = '' WHERE id = " + std::to_string(first->ID));
    auto refilled = await(db->EnsureLocalMockWorkspace());
    ASSERT_TRUE(refilled);
    EXPECT_EQ(refilled->ID, first->ID);
    EXPECT_TRUE(isHex(refilled->MockToken, 16));
    auto revoked = await(db->RevokeMock(first->ID));
    ASSERT_TRUE(revoked);
    // Ensuring fills in a token only where it is missing, so the one made by the revoke is kept.
    EXPECT_EQ(await(db->EnsureLocalMockWorkspace())->MockToken, *revoked);
}

TEST_F(StoreMocks, LocalMockOwnerIsAdoptedWhenTheAddressExists) {
    auto holder = user("Someone", std::string(store::LocalMockOwnerEmail));
    auto ws = await(db->EnsureLocalMockWorkspace());
    ASSERT_TRUE(ws);
    Sql sql(path);
    EXPECT_EQ(sql.num("SELECT owner_id FROM workspaces WHERE id = " + std::to_string(ws->ID)), holder.ID);
    // The fixture's owner and Someone: the existing account was adopted and no third user was
    // added.
    EXPECT_EQ(sql.num("SELECT COUNT(*) FROM users"), 2);
}

// Many threads ensuring the local-mock workspace at once, through several Stores on the same file
// (as several processes would): one owner and one workspace.
TEST_F(StoreMocks, ConcurrentEnsuresMakeOneOwnerAndOneWorkspace) {
    std::vector<std::shared_ptr<store::Store>> stores{db};
    // Each Store opened here is separate from db, so only the database file can settle the race
    // between them. A failed open throws from value().
    for (int i = 0; i < 3; ++i) stores.push_back(std::move(store::Store::Open(path)).value());
    boost::asio::io_context ioc;
    std::mutex mu;
    // Equal answers collapse into one element, so a size of 1 at the end means that every
    // successful call saw the same id and token.
    std::set<std::pair<std::int64_t, std::string>> answers;
    std::atomic<int> failures{0};
    // All 64 calls are queued before a thread starts, since run() returns at once when it has no
    // work. With four Stores, i % 4 gives each of them 16 calls.
    for (int i = 0; i < 64; ++i)
        boost::asio::co_spawn(
            ioc,
            [&, i]() -> boost::asio::awaitable<void> {
                auto r = co_await stores[i % stores.size()]->EnsureLocalMockWorkspace();
                if (!r) {
                    ++failures;
                    co_return;
                }
                // Taken only after the co_await. A coroutine may resume on another of the eight
                // threads, and a mutex must be released by the thread that locked it.
                std::lock_guard lock(mu);
                answers.insert({r->ID, r->MockToken});
            },
            boost::asio::detached);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([&] { ioc.run(); });
    // After the joins no coroutine is running, so answers can be read without the lock.
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(answers.size(), 1u);
    Sql sql(path);
    // The answers alone could not show a duplicate row that no call happened to return, so the
    // tables are counted as well.
    EXPECT_EQ(sql.num("SELECT COUNT(*) FROM users WHERE email = 'local-mock@tavirex.invalid'"), 1);
    EXPECT_EQ(sql.num("SELECT COUNT(*) FROM workspaces WHERE name = '__tavirex_local_mock__'"), 1);
}

}  // namespace
}  // namespace tavirex::test
