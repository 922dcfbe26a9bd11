// Helpers shared by the relay tests: posting a description, reading JSON answers and lines, and
// building bodies (gzip) that the peers send.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "support/test_server.hpp"

namespace tavirex::test {

inline boost::json::value parse_json(std::string_view text) { return boost::json::parse(text); }

// POSTs `desc` (JSON text) to `path` of the server.
inline Reply relay(std::uint16_t port, std::string_view desc, std::string_view path = "/v1/proxy/http") {
    return request(port, "POST", path, desc, {{"Content-Type", "application/json"}});
}

// The lines of a streamed answer, each parsed.
inline std::vector<boost::json::object> stream_lines(std::string_view body) {
    std::vector<boost::json::object> out;
    while (!body.empty()) {
        auto nl = body.find('\n');
        out.push_back(boost::json::parse(body.substr(0, nl)).as_object());
        if (nl == std::string_view::npos) break;
        body.remove_prefix(nl + 1);
    }
    return out;
}

// A gzip member holding `data` in stored (uncompressed) deflate blocks.
std::string gzip_stored(std::string_view data);
std::string base64_decode(std::string_view in);

}  // namespace tavirex::test
