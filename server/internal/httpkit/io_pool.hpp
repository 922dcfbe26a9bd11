// The I/O threads: one io_context per thread, each run by that thread alone.
//
// A connection stays on the context that accepted it, so the handlers of one request, and the
// wake-ups other threads post to them, all run on one thread. With a single context shared by every
// thread, each post wakes a sleeping thread to run it (a futex wake, and on a virtual machine an
// interrupt between cores), which costs more than most handlers do; here a post made on the
// context's own thread just queues, and one from outside wakes only the thread that will run it.
#pragma once

#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace tavirex::httpkit {

class IoPool {
public:
    explicit IoPool(std::size_t threads);
    // Stops and joins the threads if that has not been done.
    ~IoPool();
    IoPool(const IoPool&) = delete;
    IoPool& operator=(const IoPool&) = delete;

    std::size_t size() const { return contexts_.size(); }
    boost::asio::io_context& context(std::size_t i) { return *contexts_[i]; }
    std::vector<boost::asio::io_context*> contexts() const;

    // Starts one thread per context. Each context runs until stop(), with or without work.
    void run();
    // Asks every context to stop; their threads leave after the handler they are running.
    void stop();
    // Waits for the threads; call after stop().
    void join();

private:
    using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
    std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
    std::vector<Guard> guards_;
    std::vector<std::thread> threads_;
};

}  // namespace tavirex::httpkit
