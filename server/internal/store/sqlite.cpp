/*
 * Wraps a SQLite connection, its statements and its transactions, and returns failures as Error
 * values. Conn owns the handle and keeps each prepared statement by its SQL text; prepare lends it
 * out as a Stmt, which is bound, stepped and read, then reset on destruction for the next use. Tx
 * brackets several statements and rolls back unless its commit succeeded.
 */
#include "store/sqlite.hpp"

#include <sqlite3.h>

namespace tavirex::store {

// Resets but does not finalize, since the statement belongs to the connection's cache. Clearing
// the bindings drops pointers to texts the caller may free next.
Stmt::~Stmt() {
    if (st_) {
        sqlite3_reset(st_);
        sqlite3_clear_bindings(st_);
    }
}

// Parameters count from 1, while the columns read after a step count from 0.
Stmt& Stmt::bind(int i, std::int64_t v) {
    sqlite3_bind_int64(st_, i, v);
    return *this;
}

Stmt& Stmt::bind(int i, std::string_view v) {
    // A zero-length text must still bind as text, not NULL: give SQLite a valid pointer.
    static const char empty[1] = {0};
    const char* p = v.empty() ? empty : v.data();
    // SQLITE_STATIC makes no copy: the text must outlive the last step.
    sqlite3_bind_text64(st_, i, p, v.size(), SQLITE_STATIC, SQLITE_UTF8);
    return *this;
}

Stmt& Stmt::bindNull(int i) {
    sqlite3_bind_null(st_, i);
    return *this;
}

// True means a row is ready. On false, err is set only for a failure and otherwise left as it was,
// so callers pass in an empty one.
bool Stmt::step(Error& err) {
    int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) err = conn_->error(rc);
    return false;
}

Result<bool> Stmt::hasRow() {
    Error err;
    bool found = step(err);
    if (err) return err;
    return found;
}

Error Stmt::exec() {
    Error err;
    while (step(err)) {
    }
    return err;
}

std::int64_t Stmt::int64(int col) const { return sqlite3_column_int64(st_, col); }

bool Stmt::isNull(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }

std::string Stmt::text(int col) const {
    const unsigned char* p = sqlite3_column_text(st_, col);
    if (!p) return {};
    // Asked after sqlite3_column_text, so it counts the bytes of the converted text; zero bytes
    // inside the text are kept.
    int n = sqlite3_column_bytes(st_, col);
    return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
}

Error Conn::open(const std::string& path) {
    close();
    sqlite3* db = nullptr;
    // SQLITE_OPEN_NOMUTEX turns off SQLite's own locking of the connection, so only one thread may
    // use it at a time.
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) {
        // A failed open usually still yields a handle, which holds the message and must be closed
        // after reading it.
        Error e = Error::database(db ? sqlite3_extended_errcode(db) : rc,
                                  db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        sqlite3_close(db);
        return e;
    }
    db_ = db;
    sqlite3_extended_result_codes(db_, 1);
    return {};
}

Error Conn::close() {
    if (!db_) return {};
    // sqlite3_close refuses while statements remain, so they go first. No Stmt may still be in use
    // here.
    for (auto& [sql, st] : cache_) sqlite3_finalize(st);
    cache_.clear();
    int rc = sqlite3_close(db_);
    if (rc != SQLITE_OK) {
        Error e = error(rc);
        // Something still holds the handle; let SQLite finish closing once it is released.
        sqlite3_close_v2(db_);
        db_ = nullptr;
        return e;
    }
    db_ = nullptr;
    return {};
}

// Entries stay until close, so the SQL should be fixed text with values bound as parameters. Two
// live Stmts for the same SQL would share one statement.
Result<Stmt> Conn::prepare(std::string_view sql) {
    if (!db_) return Error::other("sql: database is closed");
    auto it = cache_.find(sql);
    if (it != cache_.end()) return Stmt(*this, it->second);
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &st,
                                nullptr);
    if (rc != SQLITE_OK) {
        Error e = error(rc);
        sqlite3_finalize(st);
        return e;
    }
    cache_.emplace(std::string(sql), st);
    return Stmt(*this, st);
}

Error Conn::exec(const char* sql) {
    if (!db_) return Error::other("sql: database is closed");
    char* msg = nullptr;
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &msg);
    if (rc == SQLITE_OK) return {};
    Error e = Error::database(sqlite3_extended_errcode(db_), msg ? msg : sqlite3_errstr(rc));
    sqlite3_free(msg);
    return e;
}

std::int64_t Conn::changes() const { return sqlite3_changes64(db_); }

std::int64_t Conn::lastInsertRowid() const { return sqlite3_last_insert_rowid(db_); }

Error Conn::error(int rc) const {
    const char* msg = db_ ? sqlite3_errmsg(db_) : nullptr;
    int code = db_ ? sqlite3_extended_errcode(db_) : rc;
    // The connection may hold no error of its own; the text and code then come from rc.
    if (!msg || code == SQLITE_OK) {
        msg = sqlite3_errstr(rc);
        code = rc;
    }
    return Error::database(code, msg);
}

Tx::Tx(Conn& c) : conn_(c) {
    // IMMEDIATE takes the write lock at the start, so what the transaction reads cannot be changed
    // by another writer before it writes.
    begin_err_ = conn_.exec("BEGIN IMMEDIATE");
    open_ = !begin_err_;
}

Tx::~Tx() {
    if (open_) conn_.exec("ROLLBACK");
}

Error Tx::commit() {
    if (!open_) return begin_err_ ? begin_err_ : Error::other("sql: transaction has already been committed");
    Error e = conn_.exec("COMMIT");
    // After a failed commit open_ stays true, so the destructor still rolls back.
    if (!e) open_ = false;
    return e;
}

}  // namespace tavirex::store
