#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "mocksrv/limiter.hpp"

namespace tavirex::mocksrv {
namespace {

// Sends `n` requests of `key` at second `s`; answers how many were admitted.
int admitted(limiter& l, std::string_view key, std::int64_t s, int n) {
    int ok = 0;
    for (int i = 0; i < n; ++i) ok += l.allowAt(key, s) ? 1 : 0;
    return ok;
}

TEST(MockLimiter, TwentyPerSecond) {
    limiter l;
    EXPECT_EQ(admitted(l, "k", 1000, 20), 20);
    EXPECT_FALSE(l.allowAt("k", 1000));
    EXPECT_EQ(admitted(l, "k", 1001, 25), 20);
}

TEST(MockLimiter, SixtyPerWindowInBurstsOfTwenty) {
    limiter l;
    for (std::int64_t s : {100, 101, 102}) EXPECT_EQ(admitted(l, "k", s, 30), 20) << s;
    for (std::int64_t s = 103; s <= 159; ++s) EXPECT_EQ(admitted(l, "k", s, 3), 0) << s;
    // Second 100 has left the window; 101 and 102 still hold 40.
    EXPECT_EQ(admitted(l, "k", 160, 30), 20);
    EXPECT_EQ(admitted(l, "k", 161, 30), 20);
    EXPECT_EQ(admitted(l, "k", 162, 30), 20);
    EXPECT_EQ(admitted(l, "k", 163, 1), 0);
}

TEST(MockLimiter, OnePerSecondSlidesThroughTheWindow) {
    limiter l;
    for (std::int64_t s = 1; s <= 60; ++s) ASSERT_TRUE(l.allowAt("k", s)) << s;
    EXPECT_FALSE(l.allowAt("k", 60));  // the window of 1..60 is full
    EXPECT_TRUE(l.allowAt("k", 61));   // second 1 has left it
    EXPECT_FALSE(l.allowAt("k", 61));
}

TEST(MockLimiter, RefusedRequestsAreNotCounted) {
    limiter l;
    EXPECT_EQ(admitted(l, "k", 5000, 50), 20);  // 20 admitted, 30 refused
    EXPECT_EQ(admitted(l, "k", 5001, 20), 20);
    EXPECT_EQ(admitted(l, "k", 5002, 20), 20);  // 60 in the window, none of the refused
    EXPECT_EQ(admitted(l, "k", 5003, 1), 0);
}

TEST(MockLimiter, AStaleSlotIsResetBeforeCounting) {
    limiter l;
    EXPECT_EQ(admitted(l, "k", 7, 20), 20);
    // Second 67 falls on the slot of second 7, whose count is now outside the window.
    EXPECT_EQ(admitted(l, "k", 67, 30), 20);
    EXPECT_EQ(admitted(l, "k", 68, 30), 20);
    EXPECT_EQ(admitted(l, "k", 69, 30), 20);
    EXPECT_EQ(admitted(l, "k", 70, 1), 0);
}

TEST(MockLimiter, KeysAreIndependent) {
    limiter l;
    EXPECT_EQ(admitted(l, "127.0.0.1|a", 10, 25), 20);
    EXPECT_EQ(admitted(l, "127.0.0.1|b", 10, 25), 20);
    EXPECT_EQ(admitted(l, "::1|a", 10, 25), 20);
    EXPECT_EQ(l.size(), 3u);
}

TEST(MockLimiter, TheTenThousandAndFirstKeyEmptiesTheTable) {
    limiter l;
    for (std::int64_t s : {1, 2, 3}) EXPECT_EQ(admitted(l, "hot", s, 20), 20);
    EXPECT_FALSE(l.allowAt("hot", 4));
    for (std::size_t i = 1; i < kLimiterMaxKeys; ++i) ASSERT_TRUE(l.allowAt("k" + std::to_string(i), 4));
    EXPECT_EQ(l.size(), kLimiterMaxKeys);
    EXPECT_FALSE(l.allowAt("hot", 4)) << "an existing key does not empty the table";
    EXPECT_TRUE(l.allowAt("newcomer", 4));
    EXPECT_EQ(l.size(), 1u);
    EXPECT_TRUE(l.allowAt("hot", 4)) << "its history went with the table";
    EXPECT_EQ(l.size(), 2u);
}

TEST(MockLimiter, WallClockTimesFallOnWholeSeconds) {
    limiter l;
    using namespace std::chrono;
    system_clock::time_point base{seconds(1'700'000'000)};
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(l.allow("k", base + milliseconds(i * 40)));
    EXPECT_FALSE(l.allow("k", base + milliseconds(999)));
    EXPECT_TRUE(l.allow("k", base + milliseconds(1000)));
    // Before 1970 a second still starts at its whole number.
    system_clock::time_point early{milliseconds(-1500)};
    EXPECT_TRUE(l.allow("old", early));
}

TEST(MockLimiter, ConcurrentCallersNeverShareTheLastUnit) {
    limiter l;
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) ok += l.allowAt("k", 42) ? 1 : 0;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 20);
}

TEST(MockLimiter, ConcurrentNewKeysEmptyTheTableAsOneTableWould) {
    // 24,000 distinct keys from 8 threads: whatever their order, the table is emptied by the
    // 10,001st and the 20,001st, and holds the last 4,000; every new key is admitted.
    limiter l;
    constexpr int kThreads = 8, kEach = 3000;
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i)
                if (!l.allowAt("k" + std::to_string(t) + "-" + std::to_string(i), 7)) ++refused;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(refused.load(), 0);
    EXPECT_EQ(l.size(), static_cast<std::size_t>(kThreads * kEach) % kLimiterMaxKeys);
}

}  // namespace
}  // namespace tavirex::mocksrv
