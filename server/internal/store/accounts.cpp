// Users and sign-in tokens.
#include <openssl/rand.h>

#include "store/store.hpp"

namespace tavirex::store {

Result<User> Store::createUser(const std::string& name, const std::string& email, const std::string& password) {
    std::string hash = hashPassword(password);
    // One timestamp serves both rows, so the account and its workspace carry the same time.
    std::int64_t t = now();
    std::int64_t id = 0;
    {
        auto st = conn_.prepare("INSERT INTO users (name, email, pass_hash, created_at) VALUES (?, ?, ?, ?)");
        if (!st) return st.error();
        st->bind(1, name).bind(2, email).bind(3, hash).bind(4, t);
        if (Error e = st->exec()) return e;
        // Read before the workspace insert, which would replace the connection's last row id with
        // its own.
        id = conn_.lastInsertRowid();
    }
    // A separate statement: should it fail, the account stays and gets its personal workspace
    // when its workspaces are first listed.
    {
        auto st = conn_.prepare(
            "INSERT INTO workspaces (name, team_id, owner_id, data, updated_at, mock_token) "
            "VALUES (?, NULL, ?, '', ?, ?)");
        if (!st) return st.error();
        std::string token = newMockToken();
        st->bind(1, PersonalWorkspaceName).bind(2, id).bind(3, t).bind(4, token);
        if (Error e = st->exec()) return e;
    }
    return User{id, name, email};
}

Result<User> Store::userByEmail(const std::string& email) {
    auto st = conn_.prepare("SELECT id, name, email FROM users WHERE email = ?");
    if (!st) return st.error();
    st->bind(1, email);
    Error err;
    // A false step means either a failure or no row; `err` tells them apart.
    if (!st->step(err)) return err ? err : ErrNotFound;
    return User{st->int64(0), st->text(1), st->text(2)};
}

// An unknown email and a wrong password both give ErrNotFound, so the caller cannot tell which of
// the two was wrong. The stored hash stays in here: the returned User has just id, name and email.
Result<User> Store::checkPassword(const std::string& email, const std::string& password) {
    auto st = conn_.prepare("SELECT id, name, email, pass_hash FROM users WHERE email = ?");
    if (!st) return st.error();
    st->bind(1, email);
    Error err;
    if (!st->step(err)) return err ? err : ErrNotFound;
    User u{st->int64(0), st->text(1), st->text(2)};
    if (!verifyPassword(password, st->text(3))) return ErrNotFound;
    return u;
}

// Makes a token of 32 random bytes, written as 64 hexadecimal digits. The table receives its
// digest alone, so the return value is the one chance to obtain the token itself.
Result<std::string> Store::issueToken(std::int64_t userID) {
    unsigned char b[32];
    // RAND_bytes reports success as 1; after any other result the buffer must not be used as a
    // token.
    if (RAND_bytes(b, sizeof b) != 1) return Error::other("crypto/rand: the secure random source failed");
    std::string token = hexLower(b, sizeof b);
    std::string digest = tokenDigest(token);
    auto st = conn_.prepare("INSERT INTO tokens (token, user_id, created_at) VALUES (?, ?, ?)");
    if (!st) return st.error();
    st->bind(1, digest).bind(2, userID).bind(3, now());
    if (Error e = st->exec()) return e;
    return token;
}

// Hashes the token as issueToken did and looks for the digest, so both must use the same
// tokenDigest. The inner join also gives ErrNotFound for a token whose user row no longer exists.
Result<User> Store::userByToken(const std::string& token) {
    std::string digest = tokenDigest(token);
    auto st = conn_.prepare(
        "SELECT u.id, u.name, u.email FROM tokens t JOIN users u ON u.id = t.user_id WHERE t.token = ?");
    if (!st) return st.error();
    st->bind(1, digest);
    Error err;
    if (!st->step(err)) return err ? err : ErrNotFound;
    return User{st->int64(0), st->text(1), st->text(2)};
}

// An unknown token matches no row, which SQL does not treat as an error, so deleting the same
// token twice is harmless.
Error Store::deleteToken(const std::string& token) {
    std::string digest = tokenDigest(token);
    auto st = conn_.prepare("DELETE FROM tokens WHERE token = ?");
    if (!st) return st.error();
    st->bind(1, digest);
    return st->exec();
}

}  // namespace tavirex::store
