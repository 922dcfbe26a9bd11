// The metadata guard where the URL text cannot show it: numeric host forms, names that resolve to
// the metadata address and redirects there. These targets lie outside the loopback, so the cases
// run in a fresh network namespace that has nothing but its own loopback (and a private
// /etc/hosts), where a guard that fails cannot send a packet off the machine.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "support/relay_client.hpp"
#include "support/test_server.hpp"
#include "support/upstream.hpp"

namespace tavirex::test {
namespace {
namespace json = boost::json;
using namespace std::chrono_literals;

constexpr const char* kInner = "TAVIREX_METADATA_NETNS";

bool inside() { return std::getenv(kInner) != nullptr; }

std::string self_path() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

TEST(ProxyMetadata, RefusedInsideAnIsolatedNetwork) {
    if (inside()) GTEST_SKIP() << "this is the inner run";
    if (::access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "unshare not available";
    {
        Process probe({"/usr/bin/unshare", "--net", "--mount", "--", "/bin/true"}, {});
        auto rc = probe.wait(10s);
        if (!rc || *rc != 0) GTEST_SKIP() << "new network namespaces are not permitted here: " << probe.err();
    }
    Process inner({"/usr/bin/unshare", "--net", "--mount", "--", self_path(), "--gtest_filter=ProxyMetadataInner.*"},
                  {std::string(kInner) + "=1"});
    auto rc = inner.wait(60s);
    ASSERT_TRUE(rc.has_value()) << "inner run did not finish";
    EXPECT_EQ(*rc, 0) << inner.out() << inner.err();
    EXPECT_NE(inner.out().find("[  PASSED  ]"), std::string::npos) << inner.out();
    EXPECT_EQ(inner.out().find("SKIPPED"), std::string::npos) << inner.out();
}

class ProxyMetadataInner : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!inside()) return;
        ASSERT_EQ(std::system("ip link set lo up"), 0);
        // Names that resolve to the metadata address, in a hosts file seen only by this namespace.
        std::ofstream(hosts_.file("hosts")) << "127.0.0.1 localhost\n"
                                             << "169.254.169.254 meta.test\n"
                                             << "::ffff:169.254.169.254 meta6.test\n";
        ASSERT_EQ(::mount(hosts_.file("hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0);
    }
    void SetUp() override {
        if (!inside()) GTEST_SKIP() << "runs only inside its own network namespace";
    }

    json::object call(std::string_view path, const std::string& url) {
        Reply r = relay(srv_->port(), json::serialize(json::object{{"method", "GET"}, {"url", url}}), path);
        EXPECT_EQ(r.status, 502) << r.body;
        return parse_json(r.body).as_object();
    }

    static TempDir hosts_;
    std::unique_ptr<TestServer> srv_ = inside() ? std::make_unique<TestServer>() : nullptr;
};

TempDir ProxyMetadataInner::hosts_;

TEST_F(ProxyMetadataInner, NumericFormsAndNamesThatResolveThere) {
    const char* urls[] = {
        "http://2852039166/latest/meta-data",     // decimal
        "http://0251.0376.0251.0376/",            // octal
        "http://0xa9fea9fe/",                     // hexadecimal
        "http://0xa9.0xfe.0xa9.0xfe:80/",         // hexadecimal parts, with a port
        "http://meta.test/computeMetadata/v1/",   // a name for the address
        "http://meta6.test/",                     // a name for its IPv4-mapped IPv6 form
        "https://meta.test/",
    };
    for (const char* path : {"/v1/proxy/http", "/v1/proxy/http/stream"}) {
        for (const char* url : urls) {
            SCOPED_TRACE(std::string(path) + " " + url);
            auto o = call(path, url);
            EXPECT_EQ(json::serialize(o),
                      R"({"detail":"blocked metadata address","error":"upstream request failed"})");
        }
    }
}

TEST_F(ProxyMetadataInner, RedirectsThereAreNotFollowed) {
    struct Case {
        const char* location;
        const char* detail;
    };
    static const Case cases[] = {
        {"http://169.254.169.254/latest/meta-data", "blocked metadata host"},
        {"http://metadata.google.internal/", "blocked metadata host"},
        {"http://[::ffff:a9fe:a9fe]/", "blocked metadata address"},
        // The redirect target is read back in its normal form, dotted decimal, before it is checked.
        {"http://2852039166/", "blocked metadata host"},
        {"http://meta.test/", "blocked metadata address"},
    };
    // GET /N answers with a redirect to the N-th location.
    Upstream up([](const UpstreamRequest& req, UpstreamReply& r) {
        r.respond(302, "", {{"Location", cases[std::stoul(req.target.substr(1))].location}});
    });
    for (const char* path : {"/v1/proxy/http", "/v1/proxy/http/stream"}) {
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            const Case& c = cases[i];
            SCOPED_TRACE(std::string(path) + " " + c.location);
            auto o = call(path, up.url("/" + std::to_string(i)));
            EXPECT_EQ(o.at("error"), "upstream request failed");
            EXPECT_EQ(o.at("detail"), c.detail);
        }
    }
}

}  // namespace
}  // namespace tavirex::test
