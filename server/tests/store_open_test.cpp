// Opening the database: where the file goes, the schema, the upgrade of files made by earlier
// versions, the one-time rewrite of sign-in tokens, closing, and start-up failures of the server.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "store_support.hpp"

namespace tavirex::test {
namespace {

using store::Store;

// Throws rather than asserts, because the ASSERT macros need a function that returns void.
// GoogleTest reports the exception as a failed test, so a caller doesn't go on without a Store.
std::shared_ptr<Store> openOrFail(const std::string& path) {
    auto s = Store::Open(path);
    if (!s) throw std::runtime_error(s.error().message());
    return std::move(s).value();
}

// Gives 0 for a path that cannot be examined, so a missing directory shows up as a plain mismatch
// with 0755. The mask drops the file type bits and keeps the permission, set-id and sticky bits.
mode_t modeOf(const std::string& p) {
    struct stat sb{};
    if (::stat(p.c_str(), &sb) != 0) return 0;
    return sb.st_mode & 07777;
}

// Sets the umask for the life of the object.
struct ScopedUmask {
    // umask() returns the mask it replaces, so one call both sets and saves. The mask belongs to
    // the whole process, and the destructor must put it back or later tests would create files
    // under it.
    explicit ScopedUmask(mode_t m) : old(::umask(m)) {}
    ~ScopedUmask() { ::umask(old); }
    mode_t old;
};

TEST(StoreOpen, DefaultPathIsUnderTheHomeDirectory) {
    TempDir home;
    ScopedEnv h("HOME", home.path());
    ::unsetenv("TAVIREX_DB");
    // Fixes the mask so that the expected mode does not depend on who runs the test: 0777 & ~022 =
    // 0755.
    ScopedUmask um(022);
    // An empty path leaves the choice to the Store. With TAVIREX_DB removed, the expected place
    // comes from HOME, whose .tavirex directory does not exist yet.
    auto s = openOrFail("");
    EXPECT_EQ(s->path(), home.path() + "/.tavirex/tavirex.db");
    EXPECT_TRUE(std::filesystem::is_regular_file(home.path() + "/.tavirex/tavirex.db"));
    EXPECT_EQ(modeOf(home.path() + "/.tavirex"), 0755u);
}

TEST(StoreOpen, PathArgumentThenEnvironment) {
    TempDir dir;
    ScopedUmask um(022);
    {
        // None of the directories a, a/b and a/b/c exists beforehand, so opening has to create the
        // whole chain.
        ScopedEnv db("TAVIREX_DB", dir.file("a/b/c/env.db"));
        auto fromEnv = openOrFail("");
        EXPECT_EQ(fromEnv->path(), dir.file("a/b/c/env.db"));
        EXPECT_TRUE(std::filesystem::is_regular_file(dir.file("a/b/c/env.db")));
        for (const char* d : {"a", "a/b", "a/b/c"}) EXPECT_EQ(modeOf(dir.file(d)), 0755u) << d;

        // TAVIREX_DB is still set here, which is what shows that a path argument wins over the
        // environment.
        auto fromArg = openOrFail(dir.file("arg.db"));
        EXPECT_EQ(fromArg->path(), dir.file("arg.db"));
    }
    // A bare file name lies in the working directory.
    auto cwd = std::filesystem::current_path();
    // The working directory is shared by the whole process. Store::Open is called directly and
    // checked only after the old directory is back, since a throw or a failed ASSERT in between
    // would leave later tests in a directory that goes away.
    std::filesystem::current_path(dir.path());
    auto bare = Store::Open("bare.db");
    std::filesystem::current_path(cwd);
    ASSERT_TRUE(bare) << bare.error().message();
    EXPECT_TRUE(std::filesystem::is_regular_file(dir.file("bare.db")));
}

TEST(StoreOpen, Failures) {
    TempDir dir;
    // The stream is a temporary, destroyed at the end of the statement, so the byte is written out
    // before the Store looks at the path.
    std::ofstream(dir.file("plain")) << "x";
    // Long enough to hold an SQLite header but without the header's magic text, so the file is
    // rejected by content and not by size.
    std::ofstream(dir.file("junk.db")) << std::string(4096, 'j');

    // "plain" is a regular file, so no directory can be made below it and the failure comes before
    // SQLite is asked to open anything.
    auto underFile = Store::Open(dir.file("plain/sub/t.db"));
    ASSERT_FALSE(underFile);
    EXPECT_TRUE(underFile.error().message().starts_with("create data dir: ")) << underFile.error().message();
    ASSERT_NE(underFile.error().cause(), nullptr);
    // The outer message is exactly the prefix plus the message of its cause, so the system's own
    // reason stays readable in a log.
    EXPECT_EQ("create data dir: " + underFile.error().cause()->message(), underFile.error().message());

    auto junk = Store::Open(dir.file("junk.db"));
    ASSERT_FALSE(junk);
    EXPECT_EQ(junk.error().message(), "file is not a database");

    // The directory exists, so this gets past the creation of directories and fails when SQLite
    // tries to open it as a file.
    auto isDir = Store::Open(dir.path());
    ASSERT_FALSE(isDir);
    EXPECT_EQ(isDir.error().message(), "unable to open database file");
}

TEST(StoreOpen, FreshFileSettingsAndSchema) {
    TempDir dir;
    auto s = openOrFail(dir.file("t.db"));
    Sql sql(dir.file("t.db"));
    // WAL mode is recorded in the database file, so this second connection reports what the Store
    // set.
    EXPECT_EQ(sql.text("PRAGMA journal_mode"), "wal");
    std::set<std::string> objects;
    // sqlite_master lists tables and indexes alike, so one query serves both kinds of name.
    for (const char* name : {"users", "tokens", "teams", "team_members", "workspaces", "mock_endpoints",
                             "idx_tokens_user", "idx_members_user", "idx_mock_ws", "idx_workspaces_owner"})
        EXPECT_EQ(sql.num(std::string("SELECT COUNT(*) FROM sqlite_master WHERE name = '") + name + "'"), 1)
            << name;
    // The column's own constraint guards uniqueness; the late index is only for upgraded files.
    EXPECT_EQ(sql.num("SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_workspaces_mock_token'"), 0);
    // mock_expires_at is added last, after mock_token.
    EXPECT_EQ(sql.text("SELECT name FROM pragma_table_info('workspaces') ORDER BY cid DESC LIMIT 1"),
              "mock_expires_at");
    // SQLite gives a column's default as SQL source text. An empty string default therefore reads
    // as two quote characters, while a column without a default would read as NULL.
    EXPECT_EQ(sql.text("SELECT dflt_value FROM pragma_table_info('team_members') WHERE name = 'specialty'"),
              "''");
}

// Rows of every table, as text, to see that a second opening changes nothing.
std::string dump(Sql& sql) {
    // Works only on a file the Store has opened, since early files lack mock_token,
    // mock_expires_at and specialty, and a query naming a missing column throws.
    std::string out;
    // Joining NULL with || yields NULL, and group_concat skips NULLs. Without IFNULL, a personal
    // workspace, whose team_id is NULL, would vanish from the dump and a change to it would go
    // unseen.
    for (const char* q : {"SELECT group_concat(id || name || email || pass_hash || created_at, ';') FROM users",
                          "SELECT group_concat(token || user_id || created_at, ';') FROM tokens",
                          "SELECT group_concat(id || name || IFNULL(team_id, '-') || owner_id || data || "
                          "updated_at || IFNULL(mock_token, '-') || mock_expires_at, ';') FROM workspaces",
                          "SELECT group_concat(team_id || user_id || role || specialty, ';') FROM team_members"})
        out += sql.text(q) + "\n";
    return out;
}

TEST(StoreOpen, ReopeningChangesNothing) {
    TempDir dir;
    std::string path = dir.file("t.db");
    {
        auto s = openOrFail(path);
        // These calls put rows in the tables that dump reads: the account brings a personal
        // workspace, and the team brings a membership and a second workspace.
        auto u = await(s->CreateUser("Ann", "ann@example.com", "pw"));
        ASSERT_TRUE(u);
        // The token is stored as a digest. An opening that hashed stored digests again would alter
        // this row and fail the comparison.
        ASSERT_TRUE(await(s->IssueToken(u->ID)));
        ASSERT_TRUE(await(s->CreateTeam(u->ID, "Alpha")));
    }
    std::string before;
    {
        Sql sql(path);
        before = dump(sql);
    }
    // The returned pointer is dropped at the end of each statement, so these are two separate
    // openings, one after the other.
    for (int i = 0; i < 2; ++i) openOrFail(path);
    Sql sql(path);
    EXPECT_EQ(dump(sql), before);
}

// A file as an early version left it: no mock tokens, no expiry, no specialties, sign-in tokens in
// the clear.
constexpr const char* kLegacyWithoutMockTokens = R"sql(
CREATE TABLE users (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, email TEXT NOT NULL UNIQUE,
  pass_hash TEXT NOT NULL, created_at INTEGER NOT NULL);
CREATE TABLE tokens (token TEXT PRIMARY KEY, user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  created_at INTEGER NOT NULL);
CREATE TABLE teams (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL,
  owner_id INTEGER NOT NULL REFERENCES users(id), created_at INTEGER NOT NULL);
CREATE TABLE team_members (team_id INTEGER NOT NULL REFERENCES teams(id) ON DELETE CASCADE,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE, role TEXT NOT NULL DEFAULT 'member',
  created_at INTEGER NOT NULL, PRIMARY KEY (team_id, user_id));
CREATE TABLE workspaces (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL,
  team_id INTEGER REFERENCES teams(id) ON DELETE CASCADE, owner_id INTEGER NOT NULL REFERENCES users(id),
  data TEXT NOT NULL DEFAULT '', updated_at INTEGER NOT NULL);
INSERT INTO users VALUES (1, 'Ann', 'ann@example.com', 'x$y', 100), (2, 'Bob', 'bob@example.com', 'x$y', 100);
INSERT INTO tokens VALUES
  ('aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa', 1, 100),
  ('bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb', 2, 100);
INSERT INTO teams VALUES (1, 'Alpha', 1, 100);
INSERT INTO team_members VALUES (1, 1, 'owner', 100), (1, 2, 'member', 101);
INSERT INTO workspaces VALUES (1, '我的空间', NULL, 1, '{"a":1}', 100), (2, '我的空间', NULL, 2, '', 100),
  (3, 'Alpha', 1, 1, '', 100);
)sql";

TEST(StoreOpen, LegacyFileWithoutMockTokensIsUpgraded) {
    TempDir dir;
    std::string path = dir.file("old.db");
    {
        // The plain connection creates the file, and the block closes it before the Store opens
        // the path.
        Sql sql(path);
        sql.exec(kLegacyWithoutMockTokens);
    }
    auto s = openOrFail(path);
    {
        Sql sql(path);
        EXPECT_EQ(sql.num("SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_workspaces_mock_token'"), 1);
        EXPECT_EQ(sql.num("SELECT COUNT(*) FROM workspaces WHERE mock_expires_at = 0"), 3);
        // COUNT(DISTINCT) ignores NULL, so 3 from three rows means that each has a token and that
        // no two are the same.
        EXPECT_EQ(sql.num("SELECT COUNT(DISTINCT mock_token) FROM workspaces"), 3);
        for (int id = 1; id <= 3; ++id)
            EXPECT_TRUE(isHex(sql.text("SELECT mock_token FROM workspaces WHERE id = " + std::to_string(id)), 16));
        EXPECT_EQ(sql.text("SELECT data FROM workspaces WHERE id = 1"), "{\"a\":1}");
        EXPECT_EQ(sql.num("SELECT COUNT(*) FROM team_members WHERE specialty = ''"), 2);
        // No sign-in token is left in the clear.
        EXPECT_EQ(sql.num("SELECT COUNT(*) FROM tokens WHERE token NOT LIKE 'sha256:%'"), 0);
        // The row is rewritten in place: user 1 keeps the entry, now holding the digest of the 64
        // letters it held before.
        EXPECT_EQ(sql.text("SELECT token FROM tokens WHERE user_id = 1"),
                  store::tokenDigest(std::string(64, 'a')));
    }
    // The tokens handed out before the upgrade still sign in, and sign out.
    auto ann = await(s->UserByToken(std::string(64, 'a')));
    ASSERT_TRUE(ann) << ann.error().message();
    EXPECT_EQ(ann->Name, "Ann");
    EXPECT_EQ(await(s->UserByToken(std::string(64, 'b')))->Name, "Bob");
    // DeleteToken returns an error that tests false when nothing went wrong, so EXPECT_FALSE means
    // success here.
    EXPECT_FALSE(await(s->DeleteToken(std::string(64, 'b'))));
    EXPECT_EQ(await(s->UserByToken(std::string(64, 'b'))).error(), store::ErrNotFound);
    // The upgraded tables take the rows of today's version.
    auto members = await(s->TeamMembers(1));
    ASSERT_TRUE(members);
    ASSERT_EQ(members->size(), 2u);
    // Bob joined at 101 and Ann at 100, so he is at index 1 below. The write goes to the specialty
    // column, which the old file did not have.
    EXPECT_FALSE(await(s->UpdateMemberSpecialty(1, 2, "QA")));
    EXPECT_EQ(await(s->TeamMembers(1))->at(1).Specialty, "QA");
    auto ws = await(s->WorkspacesOfUser(2));
    ASSERT_TRUE(ws);
    ASSERT_EQ(ws->size(), 2u);  // the personal workspace of the old file, then the team's; none made
    EXPECT_EQ(ws->at(0).ID, 2);
    EXPECT_EQ(ws->at(1).ID, 3);

    // A second start finds nothing more to do.
    std::string before;
    {
        Sql sql(path);
        before = dump(sql);
    }
    // Lets go of this Store first, so that the next opening is a start of its own on the upgraded
    // file.
    s.reset();
    openOrFail(path);
    Sql sql(path);
    // A mock token made anew or a digest hashed twice would show up as a difference here.
    EXPECT_EQ(dump(sql), before);
}

TEST(StoreOpen, NullAndEmptyMockTokensAreBackFilled) {
    TempDir dir;
    std::string path = dir.file("mid.db");
    {
        Sql sql(path);
        sql.exec(kLegacyWithoutMockTokens);
        sql.exec("ALTER TABLE workspaces ADD COLUMN mock_token TEXT");
        // One row for each state the back-fill can meet: empty in row 1, NULL in row 2 and a token
        // already set in row 3, which must survive as it is.
        sql.exec("UPDATE workspaces SET mock_token = CASE id WHEN 1 THEN '' WHEN 2 THEN NULL "
                 "ELSE '0123456789abcdef' END");
    }
    auto s = openOrFail(path);
    Sql sql(path);
    EXPECT_TRUE(isHex(sql.text("SELECT mock_token FROM workspaces WHERE id = 1"), 16));
    EXPECT_TRUE(isHex(sql.text("SELECT mock_token FROM workspaces WHERE id = 2"), 16));
    EXPECT_EQ(sql.text("SELECT mock_token FROM workspaces WHERE id = 3"), "0123456789abcdef");
    EXPECT_EQ(sql.num("SELECT COUNT(DISTINCT mock_token) FROM workspaces"), 3);
    // The column was there already, so this opening made no index for it.
    EXPECT_EQ(sql.num("SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_workspaces_mock_token'"), 0);
}

TEST(StoreOpen, ForeignKeysAreEnforced) {
    TempDir dir;
    std::string path = dir.file("t.db");
    auto s = openOrFail(path);
    auto u = await(s->CreateUser("Ann", "ann@example.com", "pw"));
    ASSERT_TRUE(u);
    // A row pointing at no user is refused on the Store's own connection.
    auto bad = await(s->run([](store::Conn& c) { return c.exec("INSERT INTO tokens VALUES ('t', 999, 1)"); }));
    // The error converts to true when it holds a failure, the reverse of results such as the one
    // from CreateUser.
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad.message(), "FOREIGN KEY constraint failed");
    // A user who still owns a workspace cannot be deleted; once free of it, the tokens go too.
    ASSERT_TRUE(await(s->IssueToken(u->ID)));
    // CreateUser also made a personal workspace, and its owner_id still points at Ann, so the
    // delete is refused.
    auto owned = await(s->run([](store::Conn& c) { return c.exec("DELETE FROM users"); }));
    EXPECT_EQ(owned.message(), "FOREIGN KEY constraint failed");
    // The order matters: with the workspaces gone nothing blocks the users any more. If the first
    // delete fails, its error is returned and the second is not tried.
    auto freed = await(s->run([](store::Conn& c) {
        if (auto e = c.exec("DELETE FROM workspaces")) return e;
        return c.exec("DELETE FROM users");
    }));
    EXPECT_FALSE(freed) << freed.message();
    Sql sql(path);
    // No statement above names the tokens table, so the issued token can only have gone through
    // the cascade from its user.
    EXPECT_EQ(sql.num("SELECT COUNT(*) FROM tokens"), 0);
}

TEST(StoreOpen, CloseCheckpointsAndLaterCallsFail) {
    TempDir dir;
    std::string path = dir.file("t.db");
    auto s = openOrFail(path);
    ASSERT_TRUE(await(s->CreateUser("Ann", "ann@example.com", "pw")));
    // In WAL mode a commit goes to the log first, so the log has content while the Store is open.
    EXPECT_GT(std::filesystem::file_size(path + "-wal"), 0u);
    EXPECT_FALSE(s->Close());
    // Either outcome will do: the log file is gone, or it is there but empty.
    EXPECT_FALSE(std::filesystem::exists(path + "-wal") && std::filesystem::file_size(path + "-wal") > 0);
    auto after = await(s->UserByEmail("ann@example.com"));
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().message(), "sql: database is closed");
    EXPECT_FALSE(s->Close());  // a second close does nothing
    // The data is all in the file itself.
    Sql sql(path);
    // This connection is opened only after Close. SQLite folds in and removes the log when the
    // last connection ends, so an earlier one would have kept it in place.
    EXPECT_EQ(sql.text("SELECT name FROM users"), "Ann");
}

// The server refuses to start without its database, before it listens.
TEST(StoreOpen, ServerEndsWithStatusTwoWhenTheStoreCannotOpen) {
    TempDir dir;
    // A regular file stands where the data directory should be, so the Store inside the server
    // cannot open.
    std::ofstream(dir.file("plain")) << "x";
    Process p({server_binary()},
              {"TAVIREX_DB=" + dir.file("plain/t.db"), "TAVIREX_ADDR=127.0.0.1:" + std::to_string(free_port())});
    // The time limit keeps a server that goes on running from blocking the test run.
    auto status = p.wait(std::chrono::seconds(20));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 2);
    EXPECT_NE(p.err().find("Tavirex server listening on"), std::string::npos) << p.err();
    // The server puts its own prefix before the Store's message, so both parts appear in one line.
    EXPECT_NE(p.err().find("init sqlite store: create data dir: "), std::string::npos) << p.err();
}

// An orderly stop closes the Store, which folds the write-ahead log back into the file.
TEST(StoreOpen, ServerClosesTheStoreOnStop) {
    TempDir dir;
    std::string path = dir.file("srv.db");
    std::uint16_t port = free_port();
    Process p({server_binary()}, {"TAVIREX_DB=" + path, "TAVIREX_ADDR=127.0.0.1:" + std::to_string(port)});
    bool up = false;
    // A connection refused during start-up arrives as an exception and is followed by a pause.
    // With 200 tries of 25 ms, the pauses add up to at most 5 seconds.
    for (int i = 0; i < 200 && !up; ++i) {
        try {
            up = request(port, "GET", "/health").status == 200;
        } catch (const std::exception&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    }
    ASSERT_TRUE(up) << p.err();
    // Shows that the log exists while the server runs, so its absence at the end must come from
    // the stop.
    EXPECT_TRUE(std::filesystem::exists(path + "-wal"));
    p.signal(SIGTERM);
    auto status = p.wait(std::chrono::seconds(20));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << p.err();
    // SQLite deletes the log when the last connection closes in good order. A process that died
    // without closing the Store would leave it behind.
    EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
}

}  // namespace
}  // namespace tavirex::test
