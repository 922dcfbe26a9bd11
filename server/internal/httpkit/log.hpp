// Date-stamped lines on standard error, and the local-time stamps the logs share.
#pragma once

#include <string>
#include <string_view>

namespace tavirex::httpkit {

// "2025/03/07 09:05:02 message\n" on standard error, in one write.
void log_error_line(std::string_view message);

// The local time of now as "YYYY/MM/DD" + sep + "HH:MM:SS".
std::string local_timestamp(std::string_view sep);

}  // namespace tavirex::httpkit
