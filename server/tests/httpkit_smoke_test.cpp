/*
 * Starts a default test server and checks its health reply, byte for byte.
 */
#include <gtest/gtest.h>

#include "support/test_server.hpp"

using namespace tavirex;

TEST(Smoke, HealthAnswers) {
    test::TestServer srv;
    auto r = test::request(srv.port(), "GET", "/health");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"ok":true,"service":"tavirex"})");
}
