// Accounts, password hashes and sign-in tokens.
#include <gtest/gtest.h>

#include "store_support.hpp"

namespace tavirex::test {
namespace {

using store::ErrNotFound;

class StoreAccounts : public StoreFixture {};

TEST_F(StoreAccounts, CreateUserMakesThePersonalWorkspace) {
    auto u = user("Ann", "ann@example.com");
    EXPECT_GT(u.ID, 0);
    EXPECT_EQ(u.Name, "Ann");
    EXPECT_EQ(u.Email, "ann@example.com");

    Sql sql(path);
    EXPECT_EQ(sql.num("SELECT COUNT(*) FROM workspaces WHERE owner_id = " + std::to_string(u.ID)), 1);
    EXPECT_EQ(sql.text("SELECT name FROM workspaces"), "我的空间");
    EXPECT_EQ(sql.text("SELECT team_id FROM workspaces"), "NULL");
    EXPECT_EQ(sql.text("SELECT data FROM workspaces"), "");
    EXPECT_EQ(sql.num("SELECT updated_at FROM workspaces"), clock.load());
    EXPECT_TRUE(isHex(sql.text("SELECT mock_token FROM workspaces"), 16));
    EXPECT_EQ(sql.num("SELECT created_at FROM users"), clock.load());
}

TEST_F(StoreAccounts, DuplicateAddressIsTheDatabaseError) {
    user("Ann", "ann@example.com");
    auto again = await(db->CreateUser("Other", "ann@example.com", "x"));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "UNIQUE constraint failed: users.email");
    // Case differs: a different account as far as the Store is concerned.
    EXPECT_TRUE(await(db->CreateUser("Ann2", "Ann@example.com", "x")));
}

TEST_F(StoreAccounts, TokensAreStoredAsDigestsAndLookedUp) {
    auto u = user("Ann", "ann@example.com");
    auto t1 = await(db->IssueToken(u.ID));
    auto t2 = await(db->IssueToken(u.ID));
    ASSERT_TRUE(t1 && t2);
    EXPECT_TRUE(isHex(*t1, 64));
    EXPECT_NE(*t1, *t2);

    Sql sql(path);
    EXPECT_EQ(sql.num("SELECT COUNT(*) FROM tokens WHERE token = '" + *t1 + "'"), 0);
    EXPECT_EQ(sql.num("SELECT COUNT(*) FROM tokens WHERE token = '" + store::tokenDigest(*t1) + "'"), 1);

    auto found = await(db->UserByToken(*t1));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->ID, u.ID);
    EXPECT_EQ(found->Email, "ann@example.com");

    EXPECT_FALSE(await(db->DeleteToken(*t1)));
    EXPECT_EQ(await(db->UserByToken(*t1)).error(), ErrNotFound);
    EXPECT_TRUE(await(db->UserByToken(*t2)));
    // Deleting again, or a token that never existed, succeeds.
    EXPECT_FALSE(await(db->DeleteToken(*t1)));
    EXPECT_FALSE(await(db->DeleteToken("nope")));
    // The stored digest itself is not a token.
    EXPECT_EQ(await(db->UserByToken(store::tokenDigest(*t2))).error(), ErrNotFound);
}

}  // namespace
}  // namespace tavirex::test

namespace tavirex::test {
namespace {

// Operations awaited the way handlers await them: texts built in the co_await expression itself.
TEST_F(StoreAccounts, AwaitedFromACoroutineWithTemporaries) {
    boost::asio::io_context ioc;
    std::string seen;
    boost::asio::co_spawn(
        ioc,
        [&]() -> boost::asio::awaitable<void> {
            std::string domain = "@example.com";
            auto u = co_await db->CreateUser(std::string("Bea") + "trice", "bea" + domain, std::string(40, 'p'));
            auto t = co_await db->IssueToken(u->ID);
            auto back = co_await db->UserByToken(std::string(*t));
            auto checked = co_await db->CheckPassword("bea" + domain, std::string(40, 'p'));
            auto name = co_await db->run([s = std::string(100, 'x')](store::Conn&) {
                return store::Result<std::string>(s);
            });
            seen = back->Name + "|" + checked->Email + "|" + std::to_string(name->size());
        },
        boost::asio::detached);
    ioc.run();
    EXPECT_EQ(seen, "Beatrice|bea@example.com|100");
}

}  // namespace
}  // namespace tavirex::test
