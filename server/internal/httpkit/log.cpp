/*
 * Builds local-time stamps and writes stamped lines straight to descriptor 2, so no line waits in
 * a stdio buffer.
 */
#include "httpkit/log.hpp"

#include <unistd.h>

#include <cstdio>
#include <ctime>

namespace tavirex::httpkit {

std::string local_timestamp(std::string_view sep) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char date[40], time[40];
    std::snprintf(date, sizeof date, "%04d/%02d/%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    std::snprintf(time, sizeof time, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::string out(date);
    out += sep;
    out += time;
    return out;
}

void log_error_line(std::string_view message) {
    std::string line = local_timestamp(" ");
    line += ' ';
    line += message;
    // A message that already ends in a line break gets no second one.
    if (line.empty() || line.back() != '\n') line += '\n';
    std::size_t off = 0;
    while (off < line.size()) {
        ssize_t n = ::write(2, line.data() + off, line.size() - off);
        // A short write continues with the rest; a failed one drops what remains, since there is
        // nowhere to report it.
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
    }
}

}  // namespace tavirex::httpkit
