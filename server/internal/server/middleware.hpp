// The three middleware in front of every request, and the health route.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "httpkit/context.hpp"

namespace tavirex::server {

boost::asio::awaitable<void> accessLogger(httpkit::Context& ctx);
boost::asio::awaitable<void> recovery(httpkit::Context& ctx);
boost::asio::awaitable<void> localhostCORS(httpkit::Context& ctx);
boost::asio::awaitable<void> handleHealth(httpkit::Context& ctx);

// Waits until every access line written so far has reached standard output.
void flushAccessLog();

// Whether an Origin value (one trailing "/" ignored) is one of the allowed local origins.
bool allowedOrigin(std::string_view origin);

// Go-style duration text: "1.234567ms", "12.5µs", "1m30s" (whole seconds above one minute).
std::string formatElapsed(std::chrono::nanoseconds d);
// One access log line without colours, newline included.
std::string accessLine(std::string_view when, int status, std::chrono::nanoseconds elapsed,
                       std::string_view client_ip, std::string_view method, std::string_view path,
                       bool colour);

}  // namespace tavirex::server
