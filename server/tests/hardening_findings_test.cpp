// Inputs the fuzz targets found, kept as regressions.
#include <gtest/gtest.h>

#include <string>

#include "proxy/guard.hpp"

namespace tavirex {
namespace {

// An authority followed by a path without its leading '/': the URL library took the host before
// the ':' and respelled the rest once the URL changed, so the text handed on named another host.
TEST(FuzzFindings, AuthorityWithARelativePathIsRefused) {
    for (std::string raw : {"http://a:./x@169.254.169.254/", "http://1.25:./9./te", "HTTP://h:./p"}) {
        auto http = proxy::ValidateURL(raw);
        EXPECT_FALSE(http) << raw;
        EXPECT_TRUE(http.error.starts_with("invalid url: ")) << http.error;
        std::string ws = "ws" + raw.substr(4);
        EXPECT_FALSE(proxy::ValidateWSURL(ws)) << ws;
        EXPECT_FALSE(proxy::ValidateWSURL(raw)) << raw;
    }
    // What stays legal: an empty path, an absolute path, a port.
    for (std::string raw : {"http://a", "http://a:/x", "http://a:8080/./x", "https://a?q"}) {
        EXPECT_TRUE(proxy::ValidateURL(raw)) << raw;
    }
}

}  // namespace
}  // namespace tavirex
