// The tunnel never reaches the metadata address, whatever form of it a URL or a name hides. The
// cases run in a network namespace of their own that holds only a loopback interface, with the
// metadata address put on it and a hosts file naming it, so a guard that failed would reach a
// local listener instead of leaving the machine.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "proxy_ws_support.hpp"

namespace tavirex::test {
namespace {

// Separates the two halves of the run. The outer test sets it to 1 for the process it starts, and
// the fixture runs its cases only where it finds that value, so a plain run of the binary skips
// them.
constexpr const char* kInside = "TAVIREX_TEST_INSIDE_NETNS";
// Compared as a whole body, so a dial that failed for another reason, such as a refused
// connection, does not pass as a block.
constexpr std::string_view kBlocked = R"({"detail":"blocked metadata address","error":"dial failed"})";

// An unset variable gives null, which must be ruled out before a string_view is built from it.
bool inside() {
    const char* v = std::getenv(kInside);
    return v && std::string_view(v) == "1";
}

// Runs this same binary again under unshare, with a filter that picks only the inner fixture, and
// judges it by its exit status and its printed summary.
TEST(WSTunnelMetadata, RefusedInANetworkNamespace) {
    if (inside()) GTEST_SKIP() << "the outer half";
    TempDir dir;
    {
        std::ofstream hosts(dir.file("hosts"));
        // Replaces the whole hosts file inside the namespace, hence the localhost entries. The two
        // test names cover a lookup that yields the plain IPv4 form and one that yields the
        // IPv4-mapped IPv6 form.
        hosts << "127.0.0.1 localhost\n::1 localhost\n169.254.169.254 meta.test\n::ffff:169.254.169.254 meta6.test\n";
    }
    // Chained with && so that a failed setup step gives a non-zero status instead of running the
    // cases without the address.
    std::string script = "ip link set lo up && ip addr add 169.254.169.254/32 dev lo && mount --bind " +
                         dir.file("hosts") +
                         " /etc/hosts && exec /proc/self/exe_placeholder --gtest_filter='WSTunnelMetadataInside.*'";
    // The path is resolved here because in the script /proc/self/exe would name the shell.
    // readlink adds no terminator, so one byte is kept free for it.
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = 0;
    script.replace(script.find("/proc/self/exe_placeholder"), std::string_view("/proc/self/exe_placeholder").size(), self);
    Process p({"/usr/bin/unshare", "--net", "--mount", "--", "/bin/sh", "-c", script}, {std::string(kInside) + "=1"});
    auto status = p.wait(std::chrono::seconds(60));
    ASSERT_TRUE(status.has_value()) << "the namespaced run did not finish";
    if (*status != 0 && (p.err().find("Operation not permitted") != std::string::npos ||
                         p.err().find("unshare failed") != std::string::npos))
        GTEST_SKIP() << "no permission for a network namespace here: " << p.err();
    EXPECT_EQ(*status, 0) << p.out() << p.err();
    EXPECT_NE(p.out().find("[  PASSED  ]"), std::string::npos) << p.out();
    EXPECT_EQ(p.out().find("[  SKIPPED ]"), std::string::npos) << p.out();
    // gtest also exits with 0 when tests are skipped or none match the filter, so the exact count
    // is checked. Adding a case to the fixture means raising this number.
    EXPECT_NE(p.out().find("[  PASSED  ] 3 tests."), std::string::npos) << p.out();
}

class WSTunnelMetadataInside : public ::testing::Test {
protected:
    void SetUp() override {
        if (!inside()) GTEST_SKIP() << "runs only inside its network namespace";
    }
};

TEST_F(WSTunnelMetadataInside, EveryFormOfTheAddressIsRefusedBeforeConnecting) {
    Target metadata(TargetMode::echo, "169.254.169.254");
    const std::string port = std::to_string(metadata.port());
    {
        // The listener is reachable, so a refusal below is the tunnel's own.
        WsClient direct;
        boost::asio::io_context ioc;
        wstcp::socket s(ioc);
        boost::system::error_code ec;
        s.connect(wstcp::endpoint(wsasio::ip::make_address("169.254.169.254"), metadata.port()), ec);
        ASSERT_FALSE(ec) << ec.message();
    }
    TunnelServer ts;
    // The address is the bytes a9 fe a9 fe, so as one number it is 0xa9fea9fe or 2852039166. In
    // the three-part form the last part holds the low 16 bits: 169 * 256 + 254 = 43518.
    for (std::string url : {"ws://[::ffff:169.254.169.254]:" + port + "/",
                            "ws://[::ffff:a9fe:a9fe]:" + port + "/",
                            "wss://[0:0:0:0:0:ffff:169.254.169.254]:" + port + "/",
                            "ws://2852039166:" + port + "/",
                            "ws://0xa9fea9fe:" + port + "/",
                            "ws://169.254.43518:" + port + "/",
                            "ws://meta.test:" + port + "/",
                            "http://META.test:" + port + "/",
                            "ws://meta6.test:" + port + "/"}) {
        Reply r = ts.connect(R"({"url":")" + url + R"("})");
        EXPECT_EQ(r.status, 502) << url;
        EXPECT_EQ(r.body, kBlocked) << url;
    }
    // Connections are counted on accept, before any handshake, so a dial that broke off early
    // would show too.
    EXPECT_EQ(metadata.connections(), 1) << "only the direct check above may have connected";
    EXPECT_EQ(ts.tunnel().sessionCount(), 0u);
}

TEST_F(WSTunnelMetadataInside, ARedirectTowardTheAddressIsNotFollowed) {
    Target metadata(TargetMode::echo, "169.254.169.254");
    Target redirect(TargetMode::redirect, "127.0.0.1",
                    "ws://169.254.169.254:" + std::to_string(metadata.port()) + "/");
    TunnelServer ts;
    Reply r = ts.connect(R"({"url":")" + redirect.url() + R"("})");
    EXPECT_EQ(r.status, 502);
    EXPECT_NE(r.body.find(R"("error":"dial failed")"), std::string::npos) << r.body;
    EXPECT_EQ(metadata.connections(), 0);
}

// Guards against a block that is too wide: in the same namespace an ordinary loopback target must
// still connect and echo.
TEST_F(WSTunnelMetadataInside, LoopbackTargetsStillWork) {
    Target target(TargetMode::echo);
    TunnelServer ts;
    std::string why;
    std::string id = ts.session(target.url(), &why);
    ASSERT_EQ(id.size(), 32u) << why;
    WsClient c;
    ASSERT_FALSE(c.attach(ts.port(), id));
    EXPECT_EQ(c.read().data, R"({"type":"open"})");
    ASSERT_FALSE(c.write("ping"));
    EXPECT_EQ(c.read().data, "ping");
}

}  // namespace
}  // namespace tavirex::test
