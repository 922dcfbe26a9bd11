#include "store/worker.hpp"

#include <chrono>

#include <boost/asio/defer.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TAVIREX_PAUSE() _mm_pause()
#else
#define TAVIREX_PAUSE() std::this_thread::yield()
#endif

namespace tavirex::store {
namespace {

// How long the thread looks for more work before it sleeps.
constexpr auto kSpin = std::chrono::microseconds(50);

}  // namespace

Worker::Worker() : thread_([this] { loop(); }) {}

Worker::~Worker() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    cv_.notify_one();
    thread_.join();
}

void Worker::push(std::unique_ptr<Job> job) {
    bool wake;
    {
        std::lock_guard lock(mu_);
        queue_.push_back(std::move(job));
        pending_.fetch_add(1, std::memory_order_release);
        wake = sleeping_;
    }
    if (wake) cv_.notify_one();
}

void Worker::every(std::chrono::milliseconds period, std::function<void()> fn) {
    {
        std::lock_guard lock(mu_);
        period_ = period;
        periodic_ = std::move(fn);
    }
    cv_.notify_one();
}

void Worker::tick() {
    std::function<void()> fn;
    std::chrono::milliseconds period;
    {
        std::lock_guard lock(mu_);
        fn = periodic_;
        period = period_;
    }
    if (!fn) return;
    auto now = std::chrono::steady_clock::now();
    if (now - lastTick_ < period) return;
    lastTick_ = now;
    fn();
}

void Worker::loop() {
    std::vector<std::unique_ptr<Job>> batch;
    for (;;) {
        tick();
        if (pending_.load(std::memory_order_acquire) == 0) {
            auto until = std::chrono::steady_clock::now() + kSpin;
            while (pending_.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < until)
                TAVIREX_PAUSE();
        }
        {
            std::unique_lock lock(mu_);
            while (queue_.empty() && !stopping_) {
                sleeping_ = true;
                if (periodic_) {
                    if (cv_.wait_for(lock, period_) == std::cv_status::timeout) {
                        sleeping_ = false;
                        break;  // the periodic work is due
                    }
                } else {
                    cv_.wait(lock);
                }
                sleeping_ = false;
            }
            if (queue_.empty() && !stopping_) continue;
            if (queue_.empty()) return;  // stopping, and nothing left to run
            batch.swap(queue_);
            pending_.store(0, std::memory_order_relaxed);
        }
        for (auto& job : batch) job->run();
        batch.clear();
        deliver();
    }
}

void Worker::deliver() {
    namespace asio = boost::asio;
    while (!done_.empty()) {
        // One group per I/O context, in the order the answers were made.
        auto& ctx = asio::query(done_.front().ex, asio::execution::context);
        std::vector<Completion> group, rest;
        for (auto& c : done_) {
            if (&asio::query(c.ex, asio::execution::context) == &ctx) group.push_back(std::move(c));
            else rest.push_back(std::move(c));
        }
        done_.swap(rest);
        // The answer may be the context's last work: once it has run, the context's run() may
        // return and the context go away. Count work of our own until post() has returned.
        asio::any_io_executor first = group.front().ex;
        asio::any_io_executor busy = asio::prefer(first, asio::execution::outstanding_work.tracked);
        if (group.size() == 1) {
            asio::post(first, [job = std::move(group.front().job)] { job->run(); });
            continue;
        }
        // Deferred from inside the context's own thread, each answer joins that thread's queue
        // instead of waking another.
        asio::post(first, [group = std::move(group)]() mutable {
            for (auto& c : group) asio::defer(c.ex, [job = std::move(c.job)] { job->run(); });
        });
    }
}

}  // namespace tavirex::store
