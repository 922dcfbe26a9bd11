#include "httpkit/io_pool.hpp"

#include <algorithm>

#include <boost/asio/steady_timer.hpp>

namespace tavirex::httpkit {

IoPool::IoPool(std::size_t threads) {
    threads = std::max<std::size_t>(1, threads);
    for (std::size_t i = 0; i < threads; ++i) {
        // One thread per context: the scheduler then keeps the posts made on that thread in a
        // private queue, without waking anything.
        contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
        guards_.push_back(boost::asio::make_work_guard(*contexts_.back()));
        // The context's reactor (its epoll set, wake-up and timer descriptors) is made now: made
        // on first use, it would fail when descriptors run out, as the connection that needs it
        // is being accepted.
        boost::asio::steady_timer reactor_now(*contexts_.back());
    }
}

IoPool::~IoPool() {
    stop();
    join();
}

std::vector<boost::asio::io_context*> IoPool::contexts() const {
    std::vector<boost::asio::io_context*> out;
    for (const auto& c : contexts_) out.push_back(c.get());
    return out;
}

void IoPool::run() {
    if (!threads_.empty()) return;
    for (auto& c : contexts_) threads_.emplace_back([ctx = c.get()] { ctx->run(); });
}

void IoPool::stop() {
    for (auto& c : contexts_) c->stop();
}

void IoPool::join() {
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    threads_.clear();
}

}  // namespace tavirex::httpkit
