#include "store/worker.hpp"

#include <chrono>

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

void Worker::loop() {
    std::vector<std::unique_ptr<Job>> batch;
    for (;;) {
        if (pending_.load(std::memory_order_acquire) == 0) {
            auto until = std::chrono::steady_clock::now() + kSpin;
            while (pending_.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < until)
                TAVIREX_PAUSE();
        }
        {
            std::unique_lock lock(mu_);
            while (queue_.empty() && !stopping_) {
                sleeping_ = true;
                cv_.wait(lock);
                sleeping_ = false;
            }
            if (queue_.empty()) return;  // stopping, and nothing left to run
            batch.swap(queue_);
            pending_.store(0, std::memory_order_relaxed);
        }
        for (auto& job : batch) job->run();
        batch.clear();
    }
}

}  // namespace tavirex::store
