// A small HTTP/1.1 peer for relay tests: it accepts on 127.0.0.1, parses each request, records it
// and lets the test's handler write whatever bytes it likes back, one thread per connection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "httpkit/http.hpp"

namespace tavirex::test {

struct UpstreamRequest {
    std::string method;
    std::string target;
    httpkit::Headers headers;
    std::string body;
    bool has_length = false;  // Content-Length was sent
};

// What a handler answers with. Every call reports whether the bytes went out.
class UpstreamReply {
public:
    UpstreamReply(int fd, const std::atomic<bool>& stopping, bool head = false)
        : fd_(fd), stopping_(stopping), head_(head) {}
    bool write(std::string_view bytes);
    // Status line, the fields, Content-Length and the body (left out when answering HEAD).
    bool respond(int status, std::string_view body, const std::vector<httpkit::Header>& fields = {});
    // Waits up to `d`; returns early (false) when the peer closed the connection or the server stops.
    bool wait(std::chrono::milliseconds d);
    // Closes the connection after the handler returns.
    void close() { close_ = true; }
    bool closing() const { return close_; }
    std::uint64_t written() const { return written_; }

private:
    int fd_;
    const std::atomic<bool>& stopping_;
    bool head_ = false;
    bool close_ = false;
    std::uint64_t written_ = 0;
};

class Upstream {
public:
    using Handler = std::function<void(const UpstreamRequest&, UpstreamReply&)>;
    explicit Upstream(Handler h);
    ~Upstream();
    Upstream(const Upstream&) = delete;

    std::uint16_t port() const { return port_; }
    std::string url(std::string_view path = "/") const {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }
    std::vector<UpstreamRequest> requests() const;
    // Connections that ended because the peer went away while the handler was writing or waiting.
    int peer_gone() const { return peer_gone_.load(); }
    // Body bytes written so far by handlers that report them with written().
    std::uint64_t bytes_written() const { return bytes_.load(); }
    void add_bytes(std::uint64_t n) { bytes_ += n; }
    void note_peer_gone() { ++peer_gone_; }

private:
    void accept_loop();
    void serve(int fd);
    Handler handler_;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> peer_gone_{0};
    std::atomic<std::uint64_t> bytes_{0};
    mutable std::mutex mu_;
    std::vector<UpstreamRequest> requests_;
    std::vector<int> fds_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

}  // namespace tavirex::test
