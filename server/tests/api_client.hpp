// A small client for the /api group over real HTTP, and direct access to the server's database
// file for fixtures (triggers that make a statement fail, rows to look at).
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "support/test_server.hpp"

namespace tavirex::apitest {

inline constexpr std::string_view kJson = "application/json; charset=utf-8";

struct Account {
    std::int64_t id = 0;
    std::string name;
    std::string email;
    std::string token;
};

// The error body the API answers with.
inline std::string errorBody(std::string_view message) {
    return std::string(R"({"error":")") + std::string(message) + "\"}";
}

inline bool isHex(std::string_view s, std::size_t n) {
    if (s.size() != n) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// The server with its database in a temporary file that the test can open too.
class ApiServer {
public:
    explicit ApiServer(test::TestServer::Options opt = {})
        : env_("TAVIREX_DB", dir_.file("api.db")), srv_(std::make_unique<test::TestServer>(opt)) {}

    std::uint16_t port() const { return srv_->port(); }
    const std::string dbPath() const { return dir_.file("api.db"); }

    test::Reply call(std::string_view method, std::string_view target, std::string_view body = {},
                     std::string_view token = {}, std::vector<httpkit::Header> headers = {}) {
        if (!token.empty()) headers.push_back({"Authorization", "Bearer " + std::string(token)});
        auto r = test::request(port(), method, target, body, headers);
        if (r.status != 404 && r.status != 204) {
            EXPECT_EQ(r.headers.get("Content-Type"), kJson) << method << ' ' << target;
        }
        return r;
    }

    Account signUp(std::string_view email, std::string_view name = "", std::string_view password = "secret1") {
        boost::json::object o{{"email", email}, {"password", password}};
        if (!name.empty()) o["name"] = name;
        auto r = call("POST", "/api/auth/register", boost::json::serialize(o));
        if (r.status != 201) throw std::runtime_error("sign-up failed: " + r.body);
        auto v = boost::json::parse(r.body);
        Account a;
        a.token = std::string(v.at("token").as_string());
        a.id = v.at("user").at("id").as_int64();
        a.name = std::string(v.at("user").at("name").as_string());
        a.email = std::string(v.at("user").at("email").as_string());
        return a;
    }

    // The user's personal workspace id, from the profile.
    std::int64_t personalWorkspace(const Account& a) {
        auto r = call("GET", "/api/me", {}, a.token);
        auto v = boost::json::parse(r.body);
        return v.at("workspaces").as_array().at(0).at("id").as_int64();
    }

    // Runs SQL on the database file beside the server's own connection.
    void exec(const std::string& sql) {
        auto db = open();
        char* err = nullptr;
        int rc = sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, &err);
        std::string msg = err ? err : "";
        sqlite3_free(err);
        if (rc != SQLITE_OK) throw std::runtime_error("sql: " + msg);
    }

    // The first column of the first row, as text ("" when there is no row or it is NULL).
    std::string scalar(const std::string& sql) {
        auto db = open();
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
            throw std::runtime_error(std::string("sql: ") + sqlite3_errmsg(db.get()));
        std::string out;
        if (sqlite3_step(st) == SQLITE_ROW) {
            if (auto* t = sqlite3_column_text(st, 0)) out = reinterpret_cast<const char*>(t);
        }
        sqlite3_finalize(st);
        return out;
    }

    // Makes every statement matching `event` (for example "INSERT ON teams") fail with `message`.
    void failOn(const std::string& name, const std::string& event, const std::string& message) {
        exec("CREATE TRIGGER " + name + " BEFORE " + event + " BEGIN SELECT RAISE(ABORT, '" + message + "'); END");
    }
    void dropTrigger(const std::string& name) { exec("DROP TRIGGER IF EXISTS " + name); }

private:
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> open() {
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(dbPath().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
            sqlite3_close(db);
            throw std::runtime_error("open database");
        }
        sqlite3_busy_timeout(db, 5000);
        return {db, &sqlite3_close};
    }

    test::TempDir dir_;
    test::ScopedEnv env_;
    std::unique_ptr<test::TestServer> srv_;
};

}  // namespace tavirex::apitest
