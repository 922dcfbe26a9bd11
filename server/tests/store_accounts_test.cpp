// Accounts, password hashes and sign-in tokens.
#include <openssl/sha.h>

#include <cctype>

#include <gtest/gtest.h>

#include "store_support.hpp"

namespace tavirex::test {
namespace {

using store::ErrNotFound;

// Runs accounts, password hashes and sign-in tokens through the Store, then checks what was
// written by opening the same database file with a second connection, so a wrong write cannot hide
// behind an equally wrong read. Operations that give a value test true on success, while those
// that give only an error test false on success. The fixture's clock stands in for the time, which
// lets stamps be compared exactly. The PasswordHash tests need no database and call the hash
// functions directly.
class StoreAccounts : public StoreFixture {};

TEST_F(StoreAccounts, CreateUserMakesThePersonalWorkspace) {
    auto u = user("Ann", "ann@example.com");
    EXPECT_GT(u.ID, 0);
    EXPECT_EQ(u.Name, "Ann");
    EXPECT_EQ(u.Email, "ann@example.com");

    Sql sql(path);
    EXPECT_EQ(sql.num("SELECT COUNT(*) FROM workspaces WHERE owner_id = " + std::to_string(u.ID)), 1);
    EXPECT_EQ(sql.text("SELECT name FROM workspaces"), "我的空间");
    // The helper shows an SQL null as the text NULL, which keeps a missing team distinct from the
    // empty text expected of data below.
    EXPECT_EQ(sql.text("SELECT team_id FROM workspaces"), "NULL");
    EXPECT_EQ(sql.text("SELECT data FROM workspaces"), "");
    EXPECT_EQ(sql.num("SELECT updated_at FROM workspaces"), clock.load());
    EXPECT_TRUE(isHex(sql.text("SELECT mock_token FROM workspaces"), 16));
    EXPECT_EQ(sql.num("SELECT created_at FROM users"), clock.load());
}

TEST_F(StoreAccounts, DuplicateAddressIsTheDatabaseError) {
    user("Ann", "ann@example.com");
    // Awaited directly because this test needs the error itself. The constraint's own message has
    // to come through unchanged.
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
    // The row holds the digest, so the raw token matches nothing. UserByToken and DeleteToken are
    // given the raw text and must digest it before they compare.
    EXPECT_EQ(sql.num("SELECT COUNT(*) FROM tokens WHERE token = '" + *t1 + "'"), 0);
    EXPECT_EQ(sql.num("SELECT COUNT(*) FROM tokens WHERE token = '" + store::tokenDigest(*t1) + "'"), 1);

    auto found = await(db->UserByToken(*t1));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->ID, u.ID);
    EXPECT_EQ(found->Email, "ann@example.com");

    // DeleteToken returns an error object, so false means it worked.
    EXPECT_FALSE(await(db->DeleteToken(*t1)));
    EXPECT_EQ(await(db->UserByToken(*t1)).error(), ErrNotFound);
    // Deleting works on one token, not on the user: the second token of the same account still
    // signs in.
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
            // The temporaries live until the whole co_await expression ends, which includes the
            // time the coroutine is suspended. The 40-character password is long enough to need
            // heap storage in the common string implementations, so a reference kept past that
            // point would be likely to show.
            auto u = co_await db->CreateUser(std::string("Bea") + "trice", "bea" + domain, std::string(40, 'p'));
            auto t = co_await db->IssueToken(u->ID);
            auto back = co_await db->UserByToken(std::string(*t));
            auto checked = co_await db->CheckPassword("bea" + domain, std::string(40, 'p'));
            // The job owns its 100 characters through the capture and is then moved into run, so
            // the answer does not depend on the local variable.
            auto job = [s = std::string(100, 'x')](store::Conn&) { return store::Result<std::string>(s); };
            auto name = co_await db->run(std::move(job));
            seen = back->Name + "|" + checked->Email + "|" + std::to_string(name->size());
        },
        boost::asio::detached);
    // Returns once the coroutine has finished, which keeps the locals it captured by reference
    // alive for long enough. A detached coroutine's exception is discarded and would show only as
    // seen staying empty.
    ioc.run();
    EXPECT_EQ(seen, "Beatrice|bea@example.com|100");
}

}  // namespace
}  // namespace tavirex::test

namespace tavirex::test {
namespace {

TEST(PasswordHash, FormatAndVerification) {
    std::string a = store::hashPassword("secret"), b = store::hashPassword("secret");
    // 24 hex digits of salt (12 bytes), one "$" and 64 hex digits of SHA-256 (32 bytes): 24 + 1 +
    // 64 = 89.
    ASSERT_EQ(a.size(), 89u);
    EXPECT_TRUE(isHex(a.substr(0, 24), 24));
    EXPECT_EQ(a[24], '$');
    EXPECT_TRUE(isHex(a.substr(25), 64));
    EXPECT_NE(a, b);  // a fresh salt every time
    EXPECT_TRUE(store::verifyPassword("secret", a));
    EXPECT_TRUE(store::verifyPassword("secret", b));
    EXPECT_FALSE(store::verifyPassword("Secret", a));
    EXPECT_FALSE(store::verifyPassword("secret ", a));  // no trimming
    std::string empty = store::hashPassword("");
    EXPECT_TRUE(store::verifyPassword("", empty));
    EXPECT_FALSE(store::verifyPassword("x", empty));
}

TEST(PasswordHash, StoredTextVariants) {
    std::string salted = store::hashPassword("pw");
    // The tail keeps its leading "$", so salt + tail is the stored text again and tail alone is a
    // text with an empty salt.
    std::string salt = salted.substr(0, 24), tail = salted.substr(24);
    std::string upperSalt = salt;
    // The cast matters because toupper is undefined for negative values, which a plain char can
    // hold.
    for (char& c : upperSalt) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string upperDigest = tail;
    for (char& c : upperDigest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    struct Case {
        std::string stored;
        bool ok;
        const char* why;
    };
    // The two halves are treated differently: the salt is decoded to bytes, so its case is lost,
    // while the digest is compared as lower-case text. Dropping the first character of the tail
    // removes the "$" and leaves 88 hex digits in a row.
    const Case cases[] = {
        {salted, true, "as made"},
        {upperSalt + tail, true, "an upper-case salt decodes to the same bytes"},
        {salt + upperDigest, false, "an upper-case digest never matches"},
        {tail, false, "nothing before the $"},
        {salt + tail.substr(1), false, "no $ at all"},
        {"", false, "empty"},
        {salt + tail + "0", false, "digest one digit too long"},
    };
    for (const Case& c : cases) EXPECT_EQ(store::verifyPassword("pw", c.stored), c.ok) << c.why;
}

TEST(PasswordHash, SaltDecodingStopsAtTheFirstBadPair) {
    // Salt text "0102zz03" decodes to 01 02 only; an odd trailing digit is dropped as well.
    std::string saltBytes = "\x01\x02";
    unsigned char d[32];
    std::string input = saltBytes + "pw";
    // The digest covers the decoded salt bytes followed by the password, here the four bytes 01 02
    // 70 77. Hashing the salt's hex text instead would fail every match below.
    SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), d);
    std::string hex = store::hexLower(d, sizeof d);
    EXPECT_TRUE(store::verifyPassword("pw", "0102zz03$" + hex));
    EXPECT_TRUE(store::verifyPassword("pw", "01020$" + hex));
    EXPECT_TRUE(store::verifyPassword("pw", "0102$" + hex));
    // Here the third pair is valid, so the salt is 01 02 03 and the digest of the shorter input no
    // longer fits.
    EXPECT_FALSE(store::verifyPassword("pw", "010203$" + hex));
    // A salt that decodes to nothing still verifies against the digest of the bare password.
    SHA256(reinterpret_cast<const unsigned char*>("pw"), 2, d);
    EXPECT_TRUE(store::verifyPassword("pw", "zz$" + store::hexLower(d, sizeof d)));
}

TEST_F(StoreAccounts, LookUpsAndPasswordChecks) {
    auto ann = user("Ann", "ann@example.com", "correct horse");
    auto byEmail = await(db->UserByEmail("ann@example.com"));
    ASSERT_TRUE(byEmail);
    EXPECT_EQ(byEmail->ID, ann.ID);
    EXPECT_EQ(await(db->UserByEmail("ANN@example.com")).error(), store::ErrNotFound);

    auto ok = await(db->CheckPassword("ann@example.com", "correct horse"));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->Name, "Ann");
    // A wrong password and an unknown address give the same error, so a caller cannot tell from it
    // whether the account exists.
    EXPECT_EQ(await(db->CheckPassword("ann@example.com", "wrong")).error(), store::ErrNotFound);
    EXPECT_EQ(await(db->CheckPassword("nobody@example.com", "correct horse")).error(), store::ErrNotFound);

    // A stored text without "$" or starting with it never verifies.
    Sql sql(path);
    for (const char* bad : {"nodollarhere", "$abc"}) {
        // There is no WHERE because Ann is the only user. The change is made behind the Store's
        // back, and the next check has to read the row as it now stands.
        sql.exec(std::string("UPDATE users SET pass_hash = '") + bad + "'");
        EXPECT_EQ(await(db->CheckPassword("ann@example.com", "correct horse")).error(), store::ErrNotFound) << bad;
    }
}

TEST_F(StoreAccounts, TokenOfAMissingUserIsNotFound) {
    auto ann = user("Ann", "ann@example.com");
    auto t = await(db->IssueToken(ann.ID));
    ASSERT_TRUE(t);
    EXPECT_FALSE(await(db->IssueToken(424242)));  // no such user: the foreign key refuses it
    // With the user gone (its workspace first, which does not cascade), the token is gone too.
    Sql sql(path);
    // SQLite enforces foreign keys per connection, so the tokens go with their user only if this
    // connection has them enabled.
    sql.exec("DELETE FROM workspaces; DELETE FROM users");
    EXPECT_EQ(await(db->UserByToken(*t)).error(), store::ErrNotFound);
    // Counting the rows shows that the token was really deleted, not merely missed by a look-up
    // that also needs the user.
    EXPECT_EQ(sql.num("SELECT COUNT(*) FROM tokens"), 0);
}

}  // namespace
}  // namespace tavirex::test
