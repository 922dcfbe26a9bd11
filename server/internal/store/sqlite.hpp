// A thin RAII layer over the SQLite C API: one connection with a cache of prepared statements,
// statements that reset themselves after use, and transactions that roll back unless committed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "store/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace tavirex::store {

class Conn;

// A cached prepared statement lent out for one use. When it goes out of scope it is reset and its
// bindings are cleared, so it holds no read lock and no pointer to the caller's text.
class Stmt {
public:
    Stmt(Stmt&& o) noexcept : conn_(o.conn_), st_(o.st_) { o.st_ = nullptr; }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    ~Stmt();

    // Parameters count from 1. Text is bound without a copy: it must outlive the statement's use.
    Stmt& bind(int i, std::int64_t v);
    Stmt& bind(int i, std::string_view v);
    Stmt& bindNull(int i);

    // One step: true when a row is ready, false when done; an error goes to `err`.
    bool step(Error& err);
    // Runs the statement to its end, for statements that answer no rows.
    Error exec();
    // One step, for existence tests: whether the statement answers a row.
    Result<bool> hasRow();

    std::int64_t int64(int col) const;
    bool isNull(int col) const;
    // The column as text; NULL reads as the empty text.
    std::string text(int col) const;

private:
    friend class Conn;
    Stmt(Conn& c, sqlite3_stmt* st) : conn_(&c), st_(st) {}
    Conn* conn_;
    sqlite3_stmt* st_;
};

// Hashes std::string keys and string_view look-ups alike, so that finding needs no copy.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

class Conn {
public:
    Conn() = default;
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;
    ~Conn() { close(); }

    // Opens (creating) the file read-write with extended result codes.
    Error open(const std::string& path);
    // Finalises every cached statement and closes the handle; the error of closing.
    Error close();
    bool isOpen() const { return db_ != nullptr; }

    // The cached statement for `sql` (prepared on first use).
    Result<Stmt> prepare(std::string_view sql);
    // Runs one or more statements that answer no rows we read, uncached.
    Error exec(const char* sql);

    std::int64_t changes() const;
    std::int64_t lastInsertRowid() const;
    // The connection's current error for result code `rc`.
    Error error(int rc) const;
    sqlite3* handle() const { return db_; }

private:
    sqlite3* db_ = nullptr;
    std::unordered_map<std::string, sqlite3_stmt*, TextHash, std::equal_to<>> cache_;
};

// BEGIN IMMEDIATE on construction; rolled back at destruction unless commit() succeeded.
class Tx {
public:
    explicit Tx(Conn& c);
    Tx(const Tx&) = delete;
    Tx& operator=(const Tx&) = delete;
    ~Tx();
    // The error of BEGIN, if it failed; nothing else may then be done in the transaction.
    const Error& begun() const { return begin_err_; }
    Error commit();

private:
    Conn& conn_;
    Error begin_err_;
    bool open_ = false;
};

}  // namespace tavirex::store
