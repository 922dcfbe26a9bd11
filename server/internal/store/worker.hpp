// The Store's one thread: a queue of jobs run in the order they were submitted.
//
// Callers hand over a job and wait for its answer on their own executor, so the hand-over sits on
// the path of every request, twice: waking this thread, and waking an I/O thread for the answer. After it runs out of work the thread keeps looking for new jobs for a
// few tens of microseconds before it sleeps: under steady load the next job is usually there by
// then, and the caller is spared the cost of waking a sleeping thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

namespace tavirex::store {

class Worker {
public:
    Worker();
    ~Worker();  // runs the jobs still queued, then ends the thread
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    template <class F>
    void submit(F&& fn) {
        push(std::make_unique<JobOf<std::decay_t<F>>>(std::forward<F>(fn)));
    }
    // From inside a job: run `fn` on `ex` once the current batch of jobs is done. The answers of
    // one batch that go to the same I/O context travel there together, waking one of its threads
    // rather than one thread per answer.
    template <class F>
    void complete(boost::asio::any_io_executor ex, F&& fn) {
        done_.push_back(Completion{std::move(ex), std::make_unique<JobOf<std::decay_t<F>>>(std::forward<F>(fn))});
    }
    // True on the Worker's own thread.
    bool onThread() const { return std::this_thread::get_id() == thread_.get_id(); }
    // Runs `fn` on the Worker's thread about every `period`, between jobs, busy or idle. Set it
    // once, before the work it serves begins.
    void every(std::chrono::milliseconds period, std::function<void()> fn);

private:
    struct Job {
        virtual ~Job() = default;
        virtual void run() = 0;
    };
    template <class F>
    struct JobOf final : Job {
        explicit JobOf(F f) : fn(std::move(f)) {}
        void run() override { fn(); }
        F fn;
    };

    struct Completion {
        boost::asio::any_io_executor ex;
        std::unique_ptr<Job> job;
    };

    void push(std::unique_ptr<Job> job);
    void loop();
    void deliver();
    void tick();

    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::unique_ptr<Job>> queue_;
    std::atomic<std::size_t> pending_{0};
    bool sleeping_ = false;
    bool stopping_ = false;
    std::vector<Completion> done_;  // only touched on the Worker's thread
    std::chrono::milliseconds period_{0};  // guarded by mu_
    std::function<void()> periodic_;       // guarded by mu_
    std::chrono::steady_clock::time_point lastTick_{};  // only touched on the Worker's thread
    std::thread thread_;  // last: started once the rest is ready
};

}  // namespace tavirex::store
