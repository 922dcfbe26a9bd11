// Helpers for the Store's tests: awaiting an operation from plain test code, a Store on a fresh
// file with a clock the test moves, and a second connection to look at the rows themselves.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "store/store.hpp"
#include "support/test_server.hpp"

namespace tavirex::test {

// Runs one awaitable to its end on a private I/O context and returns its answer.
template <class T>
T await(boost::asio::awaitable<T> task) {
    boost::asio::io_context ioc;
    std::optional<T> out;
    std::exception_ptr failure;
    boost::asio::co_spawn(
        ioc, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(task)); },
        [&](std::exception_ptr e) { failure = e; });
    ioc.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
}

// A plain second connection to the same file, for setting up and checking rows directly.
class Sql {
public:
    explicit Sql(const std::string& path) {
        if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db_));
        sqlite3_busy_timeout(db_, 5000);
        exec("PRAGMA foreign_keys = ON");
    }
    ~Sql() { sqlite3_close(db_); }
    Sql(const Sql&) = delete;
    Sql& operator=(const Sql&) = delete;

    void exec(const std::string& sql) {
        char* msg = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
            std::string m = msg ? msg : "sqlite error";
            sqlite3_free(msg);
            throw std::runtime_error(m + " in: " + sql);
        }
    }
    // The first column of the first row as text ("NULL" for NULL, "" when no row).
    std::string text(const std::string& sql) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
            throw std::runtime_error(std::string(sqlite3_errmsg(db_)) + " in: " + sql);
        std::string out;
        if (sqlite3_step(st) == SQLITE_ROW) {
            const unsigned char* p = sqlite3_column_text(st, 0);
            out = p ? std::string(reinterpret_cast<const char*>(p), sqlite3_column_bytes(st, 0)) : "NULL";
        }
        sqlite3_finalize(st);
        return out;
    }
    std::int64_t num(const std::string& sql) { return std::stoll(text(sql)); }

private:
    sqlite3* db_ = nullptr;
};

// A Store on a fresh file whose clock reads `clock`.
class StoreFixture : public ::testing::Test {
protected:
    void SetUp() override {
        path = dir.file("tavirex.db");
        reopen();
    }
    void reopen() {
        db.reset();
        auto opened = store::Store::Open(path);
        ASSERT_TRUE(opened) << opened.error().message();
        db = std::move(opened).value();
        db->setClock([this] { return clock.load(); });
    }
    store::User user(const std::string& name, const std::string& email, const std::string& password = "pw") {
        auto u = await(db->CreateUser(name, email, password));
        if (!u) throw std::runtime_error(u.error().message());
        return *u;
    }

    TempDir dir;
    std::string path;
    std::atomic<std::int64_t> clock{1700000000};
    std::shared_ptr<store::Store> db;
};

// A Store with one account, Ann, and her personal workspace.
class OwnerFixture : public StoreFixture {
protected:
    void SetUp() override {
        StoreFixture::SetUp();
        owner = user("Ann", "ann@example.com");
        auto ws = await(db->WorkspacesOfUser(owner.ID));
        ASSERT_TRUE(ws);
        wsID = ws->at(0).ID;
        token = ws->at(0).MockToken;
    }

    store::User owner;
    std::int64_t wsID = 0;
    std::string token;
};

inline bool isHex(const std::string& s, std::size_t n) {
    if (s.size() != n) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace tavirex::test
