// The hand-over to the Store's thread: answers come back on each caller's own executor, also when
// callers on several I/O contexts and strands wait at once, and a job that throws becomes an error.
#include <atomic>
#include <stdexcept>
#include <thread>

#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "store_support.hpp"

namespace tavirex::test {
namespace {

namespace asio = boost::asio;

class StoreExecutor : public StoreFixture {};

TEST_F(StoreExecutor, AnswersResumeOnTheCallersExecutor) {
    auto ann = user("Ann", "ann@example.com");
    auto token = await(db->IssueToken(ann.ID));
    ASSERT_TRUE(token);

    asio::io_context a, b;
    auto strand = asio::make_strand(a);
    std::atomic<std::thread::id> bThread{};
    std::atomic<int> good{0}, bad{0};
    constexpr int kRounds = 50;

    for (int c = 0; c < 8; ++c) {
        // Callers on a strand of a context run by three threads...
        asio::co_spawn(
            strand,
            [&]() -> asio::awaitable<void> {
                for (int i = 0; i < kRounds; ++i) {
                    auto u = co_await db->UserByToken(*token);
                    (u && strand.running_in_this_thread() ? good : bad)++;
                }
            },
            asio::detached);
        // ...and on a second context with a thread of its own.
        asio::co_spawn(
            b,
            [&]() -> asio::awaitable<void> {
                for (int i = 0; i < kRounds; ++i) {
                    auto u = co_await db->UserByEmail("ann@example.com");
                    (u && std::this_thread::get_id() == bThread.load() ? good : bad)++;
                }
            },
            asio::detached);
    }
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        bThread = std::this_thread::get_id();
        b.run();
    });
    while (bThread.load() == std::thread::id()) std::this_thread::yield();
    for (int i = 0; i < 3; ++i) threads.emplace_back([&] { a.run(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(good.load(), 16 * kRounds);
}

TEST_F(StoreExecutor, AThrowingJobBecomesAnError) {
    auto job = [](store::Conn&) -> store::Result<int> { throw std::runtime_error("job failed"); };
    auto r = await(db->run(std::move(job)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "job failed");
    // The Store goes on working.
    EXPECT_EQ(await(db->UserByEmail("x@example.com")).error(), store::ErrNotFound);
}

TEST_F(StoreExecutor, JobsRunInTheOrderTheyArrive) {
    std::vector<int> seen;
    asio::io_context ioc;
    for (int i = 0; i < 100; ++i)
        asio::co_spawn(
            ioc,
            [&, i]() -> asio::awaitable<void> {
                auto job = [&seen, i](store::Conn&) {
                    seen.push_back(i);
                    return store::Error();
                };
                (void)co_await db->run(std::move(job));
            },
            asio::detached);
    ioc.run();
    ASSERT_EQ(seen.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i], i);
}

}  // namespace
}  // namespace tavirex::test
