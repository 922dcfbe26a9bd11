/*
 * Plays the remote HTTP server for tests. One thread accepts connections and gives each its own
 * thread, which parses requests, records them and lets the handler answer through an
 * UpstreamReply, repeating until the peer or the handler ends the connection. The mutex guards the
 * recorded requests, the open descriptors and the thread list. Shutdown works by setting a flag
 * and then shutting the sockets down, which wakes threads blocked in accept, recv or send.
 */
#include "support/upstream.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

namespace tavirex::test {
namespace http = boost::beast::http;

// Loops because send may take only part of the bytes, and counts what the kernel accepted in
// written_, even if a later send fails. False means the peer is gone or the upstream is stopping.
bool UpstreamReply::write(std::string_view bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
        if (stopping_) return false;
        ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<std::size_t>(n);
        written_ += static_cast<std::uint64_t>(n);
    }
    return true;
}

bool UpstreamReply::respond(int status, std::string_view body, const std::vector<httpkit::Header>& fields) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + std::string(httpkit::status_text(status)) + "\r\n";
    for (const auto& f : fields) head += f.name + ": " + f.value + "\r\n";
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    // An answer to HEAD keeps the Content-Length of the body but leaves the body out.
    return write(head) && (head_ || write(body));
}

// True means the full time passed with the connection still up; false means the peer closed, the
// socket failed or the upstream is stopping.
bool UpstreamReply::wait(std::chrono::milliseconds d) {
    auto deadline = std::chrono::steady_clock::now() + d;
    while (!stopping_) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return true;
        pollfd p{fd_, POLLIN | POLLRDHUP, 0};
        // Waits in slices of at most 50 ms so that a stop is noticed soon.
        int r = ::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 50)));
        if (r > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return false;
        if (r > 0 && (p.revents & POLLIN)) {
            char c;
            // Peeking leaves the bytes in place for the next request to be parsed; a result of 0
            // means the peer has closed.
            if (::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0) return false;
            // More bytes from the peer: not a close; keep waiting without spinning.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    return false;
}

Upstream::Upstream(Handler h) : handler_(std::move(h)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listen_fd_, 128) != 0)
        throw std::runtime_error("upstream: cannot listen");
    // The bind used port 0, so the port the kernel chose has to be read back. The accept thread
    // starts only after that.
    socklen_t len = sizeof sa;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

Upstream::~Upstream() {
    // The flag is set before the shutdown, so the accept loop sees it when it wakes. Joining that
    // thread next ensures that no connection is added while the lists below are emptied.
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(listen_fd_);
    std::vector<std::thread> threads;
    {
        std::lock_guard lk(mu_);
        for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
        threads.swap(threads_);
    }
    // Joined outside the lock, because serve takes the same mutex on its way out and would
    // otherwise deadlock.
    for (auto& t : threads) t.join();
}

std::vector<UpstreamRequest> Upstream::requests() const {
    std::lock_guard lk(mu_);
    return requests_;
}

void Upstream::accept_loop() {
    while (!stopping_) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (stopping_) return;
            continue;
        }
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Descriptor and thread are added under one lock, so a connection that ends at once waits
        // here before removing its descriptor.
        std::lock_guard lk(mu_);
        fds_.push_back(fd);
        threads_.emplace_back([this, fd] { serve(fd); });
    }
}

namespace {

// Blocking reads on a raw descriptor, in the shape Beast's parser wants.
bool read_request(int fd, std::string& buf, UpstreamRequest& out) {
    http::request_parser<http::string_body> p;
    p.body_limit(64u << 20);
    p.header_limit(1u << 20);
    for (;;) {
        // The buffer may already hold bytes of a following request that arrived together with the
        // previous one, so it is parsed before anything is received.
        if (!buf.empty()) {
            boost::system::error_code ec;
            std::size_t used = p.put(boost::asio::buffer(buf), ec);
            buf.erase(0, used);
            if (ec && ec != http::error::need_more) return false;
            if (p.is_done()) break;
            // The parser can stop partway, for instance after the header. It is called again as
            // long as it makes progress; otherwise more bytes are needed.
            if (used > 0 && !buf.empty()) continue;
        }
        char tmp[65536];
        ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0) {
            // A close between requests is a normal end and returns false. In the middle of a
            // message, the request counts only if the parser accepts the end of input as
            // completing it.
            if (p.got_some() && !p.is_done()) {
                boost::system::error_code ec;
                p.put_eof(ec);
                if (!ec && p.is_done()) break;
            }
            return false;
        }
        buf.append(tmp, static_cast<std::size_t>(n));
    }
    auto& m = p.get();
    out.method = std::string(m.method_string());
    out.target = std::string(m.target());
    for (const auto& f : m) out.headers.add(std::string(f.name_string()), std::string(f.value()));
    out.has_length = m.count(http::field::content_length) > 0;
    out.body = std::move(m.body());
    return true;
}

}  // namespace

void Upstream::serve(int fd) {
    std::string buf;
    for (;;) {
        UpstreamRequest req;
        if (!read_request(fd, buf, req)) break;
        {
            std::lock_guard lk(mu_);
            // Recorded before the handler runs, so a test can see a request whose answer is still
            // being held back.
            requests_.push_back(req);
        }
        UpstreamReply reply(fd, stopping_, req.method == "HEAD");
        handler_(req, reply);
        if (reply.closing() || stopping_) break;
    }
    ::shutdown(fd, SHUT_RDWR);
    // Removing and closing happen under the lock, so the destructor cannot shut down a descriptor
    // number that was already closed and reused.
    std::lock_guard lk(mu_);
    std::erase(fds_, fd);
    ::close(fd);
}

}  // namespace tavirex::test
