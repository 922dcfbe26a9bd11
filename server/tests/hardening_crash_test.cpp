// Crash safety of the database: the real server is killed with SIGKILL in the middle of concurrent
// workspace saves and sign-ups; after a restart on the same file every answered write is there,
// byte for byte, and the file passes SQLite's integrity check.
#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "httpkit/json.hpp"
#include "support/test_server.hpp"

namespace tavirex::test {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

std::string quote(std::string_view s) {
    std::string out;
    httpkit::append_json_string(out, s);
    return out;
}

std::string bearer(const std::string& token) { return "Bearer " + token; }

struct Account {
    std::string email;
    std::string password;
    std::string token;
    std::int64_t workspace = 0;
};

// Registers an account and finds its personal workspace. nullopt when the server is gone.
std::optional<Account> sign_up(std::uint16_t port, const std::string& email) {
    Account a{email, "secret-" + email, {}, 0};
    try {
        Reply r = request(port, "POST", "/api/auth/register",
                          "{\"email\":" + quote(a.email) + ",\"password\":" + quote(a.password) + "}");
        if (r.status != 201) return std::nullopt;
        a.token = json::parse(r.body).at("token").as_string().c_str();
        Reply me = request(port, "GET", "/api/me", {}, {{"Authorization", bearer(a.token)}});
        if (me.status != 200) return std::nullopt;
        a.workspace = json::parse(me.body).at("workspaces").as_array().at(0).at("id").to_number<std::int64_t>();
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return a;
}

// Content that exercises escapes and multi-byte text, different for every save.
std::string content(int writer, int seq, std::mt19937& rng) {
    std::string s = "w" + std::to_string(writer) + "#" + std::to_string(seq) + " \"q\" \\ \n\t <>& é 空间 😀 ";
    std::size_t extra = rng() % 48000;
    while (s.size() < extra) s += static_cast<char>('a' + rng() % 26);
    return s;
}

// One writer: saves its own workspace again and again, one save at a time, so at most one save is
// in flight when the server dies. Records the last answered save and the one in flight.
struct Writer {
    Account account;
    std::string acked;      // the content of the last save answered 200
    std::string in_flight;  // the content of the save sent but not answered
    int saves = 0;
};

int integrity_check(const std::string& path, std::string& answer) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    if (rc == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        rc = sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr);
        if (rc == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
            answer = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return rc;
}

TEST(CrashSafety, AnsweredWritesSurviveSigkill) {
    TempDir dir;
    const std::string db = dir.file("tavirex.db");
    const std::uint16_t port = free_port();
    const std::vector<std::string> env = {"TAVIREX_DB=" + db, "TAVIREX_ADDR=127.0.0.1:" + std::to_string(port)};

    auto proc = std::make_unique<Process>(std::vector<std::string>{server_binary()}, env);
    ASSERT_TRUE(proc->wait_serving(port)) << proc->err();

    constexpr int kWriters = 24;
    constexpr int kSignupThreads = 8;
    constexpr int kOps = 1000;  // saves and sign-ups together, at most, before the kill

    std::vector<Writer> writers(kWriters);
    for (int i = 0; i < kWriters; ++i) {
        auto a = sign_up(port, "writer" + std::to_string(i) + "@crash.test");
        ASSERT_TRUE(a) << "sign-up of writer " << i << " failed";
        writers[static_cast<std::size_t>(i)].account = *a;
    }

    std::atomic<int> ops{0};
    std::atomic<bool> stop{false};
    std::mutex mu;
    std::vector<Account> signed_up;  // answered 201
    std::vector<std::thread> threads;

    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            Writer& me = writers[static_cast<std::size_t>(w)];
            std::mt19937 rng(static_cast<unsigned>(w));
            for (int seq = 0; !stop && ops.fetch_add(1) < kOps; ++seq) {
                std::string data = content(w, seq, rng);
                me.in_flight = data;
                try {
                    Reply r = request(port, "PUT", "/api/workspaces/" + std::to_string(me.account.workspace),
                                      "{\"data\":" + quote(data) + "}", {{"Authorization", bearer(me.account.token)}});
                    if (r.status != 200) break;
                    me.acked = std::move(data);
                    me.in_flight.clear();
                    ++me.saves;
                } catch (const std::exception&) {
                    break;  // the server is gone
                }
            }
        });
    }
    for (int t = 0; t < kSignupThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; !stop && ops.fetch_add(1) < kOps; ++i) {
                auto a = sign_up(port, "user" + std::to_string(t) + "-" + std::to_string(i) + "@crash.test");
                if (!a) break;
                std::lock_guard lk(mu);
                signed_up.push_back(*a);
            }
        });
    }

    // Kill it in the middle: once about half of the operations have been started.
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (ops.load() < kOps / 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    proc->signal(SIGKILL);
    ASSERT_TRUE(proc->wait(10s).has_value());
    stop = true;
    for (auto& th : threads) th.join();

    int acked_saves = 0;
    for (auto& w : writers) acked_saves += w.saves;
    int in_flight = 0;
    for (auto& w : writers) in_flight += !w.in_flight.empty();
    std::printf("killed after %d answered saves and %zu sign-ups, with %d saves in flight\n", acked_saves,
                signed_up.size(), in_flight);
    EXPECT_GT(acked_saves, 0) << "no save was answered before the kill";
    EXPECT_LT(ops.load(), kOps + kWriters + kSignupThreads) << "the kill came after the run ended";

    std::string answer;
    ASSERT_EQ(integrity_check(db, answer), SQLITE_OK);
    EXPECT_EQ(answer, "ok");

    proc = std::make_unique<Process>(std::vector<std::string>{server_binary()}, env);
    ASSERT_TRUE(proc->wait_serving(port)) << proc->err();

    for (auto& w : writers) {
        Reply r = request(port, "GET", "/api/workspaces/" + std::to_string(w.account.workspace), {},
                          {{"Authorization", bearer(w.account.token)}});
        ASSERT_EQ(r.status, 200) << r.body.substr(0, 200);
        std::string stored(json::parse(r.body).at("data").as_string());
        if (w.saves == 0 && stored.empty()) continue;
        // The last answered save, or the one in flight if it reached the disk before the kill.
        bool as_acked = stored == w.acked;
        bool as_in_flight = !w.in_flight.empty() && stored == w.in_flight;
        EXPECT_TRUE(as_acked || as_in_flight)
            << w.account.email << ": stored " << stored.size() << " bytes, last answered " << w.acked.size();
    }
    for (auto& a : signed_up) {
        Reply r = request(port, "POST", "/api/auth/login",
                          "{\"email\":" + quote(a.email) + ",\"password\":" + quote(a.password) + "}");
        EXPECT_EQ(r.status, 200) << a.email << ": " << r.body;
        Reply me = request(port, "GET", "/api/me", {}, {{"Authorization", bearer(a.token)}});
        EXPECT_EQ(me.status, 200) << "the token answered before the kill no longer works";
    }
    EXPECT_EQ(request(port, "GET", "/health").status, 200);

    proc->signal(SIGTERM);
    EXPECT_EQ(proc->wait(15s), std::optional<int>(0));
    ASSERT_EQ(integrity_check(db, answer), SQLITE_OK);
    EXPECT_EQ(answer, "ok");
}

}  // namespace
}  // namespace tavirex::test
