/*
 * Runs the proxy's checks on URLs, methods, header names and raw address bytes as plain function
 * calls, mostly from tables of inputs and expected results. ValidateURL and ValidateWSURL both
 * parse a text, check its scheme and host and return either the URL or a reason for refusal; the
 * second also turns http and https into ws and wss. The other functions answer directly, and no
 * test depends on another.
 */
#include <gtest/gtest.h>

#include "proxy/guard.hpp"

namespace tavirex::proxy {
namespace {

struct URLCase {
    const char* raw;
    const char* error;  // "" when accepted
};

TEST(ProxyGuard, ValidateURLTable) {
    const URLCase cases[] = {
        {"HTTPS://10.0.0.1/a", ""},
        {"http://localhost:3000/", ""},
        {"http://127.0.0.1/", ""},
        {"http://10.1.2.3/", ""},
        {"http://169.254.169.253/", ""},
        {"http://[::1]:8080/x", ""},
        {"http://example.com/search?q=a b", ""},
        {"http://169.254.169.254/latest/meta-data", "blocked metadata host"},
        {"http://169.254.169.254./", "blocked metadata host"},
        {"http://169.254.169.254:80/", "blocked metadata host"},
        {"http://metadata.google.internal/computeMetadata/v1/", "blocked metadata host"},
        {"http://METADATA.Google.Internal./", "blocked metadata host"},
        {"https://Metadata.Google.Internal:443/", "blocked metadata host"},
        {"http://[::ffff:169.254.169.254]/", "blocked metadata address"},
        {"http://[::ffff:a9fe:a9fe]/", "blocked metadata address"},
        {"http://[::FFFF:A9FE:A9FE]:8080/", "blocked metadata address"},
        {"http://[0:0:0:0:0:ffff:169.254.169.254]:80/x", "blocked metadata address"},
        {"http://[::169.254.169.254]/", ""},
        {"ftp://example.com/", "only http/https schemes are allowed"},
        {"ws://example.com/", "only http/https schemes are allowed"},
        {"example.com/path", "only http/https schemes are allowed"},
        {"/relative", "only http/https schemes are allowed"},
        {"http:///path", "url host is required"},
        {"http://:8080/", "url host is required"},
        {"http:/path", "url host is required"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        auto r = ValidateURL(c.raw);
        EXPECT_EQ(r.error, c.error);
        // The result must convert to true exactly when error is empty, so callers may test either.
        EXPECT_EQ(bool(r), std::string_view(c.error).empty());
    }
}

TEST(ProxyGuard, ValidateURLParserErrors) {
    // These fail in the parser itself, so cause holds its error code and error repeats the message
    // after a prefix.
    for (const char* raw : {"http://exa mple.com/", "http://[::1/", "http://x/%zz", "http://x/\x01"}) {
        SCOPED_TRACE(raw);
        auto r = ValidateURL(raw);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.cause.failed());
        EXPECT_EQ(r.error, "invalid url: " + r.cause.message());
    }
}

TEST(ProxyGuard, ValidateURLKeepsTheURL) {
    auto r = ValidateURL("HTTP://User@Example.com:81/a%20b/c d?x=1#frag");
    ASSERT_TRUE(r);
    EXPECT_EQ(r.url->scheme(), "http");
    EXPECT_EQ(r.url->host(), "Example.com");
    EXPECT_EQ(r.url->port(), "81");
    // The space is escaped, but the %20 already there is not escaped a second time.
    EXPECT_EQ(r.url->encoded_path(), "/a%20b/c%20d");
    EXPECT_EQ(r.url->encoded_query(), "x=1");
}

TEST(ProxyGuard, ValidateWSURLTable) {
    struct Case {
        const char* raw;
        const char* want;  // the URL text when accepted
        // Null when accepted. Errors are compared by address, so ValidateWSURL must point to the
        // shared constants and not to copies.
        const wsTunnelError* err;
    };
    const Case cases[] = {
        {"https://example.com/chat?a=1", "wss://example.com/chat?a=1", nullptr},
        {"http://example.com/chat", "ws://example.com/chat", nullptr},
        {"WS://127.0.0.1:9000/", "ws://127.0.0.1:9000/", nullptr},
        {"wss://h/", "wss://h/", nullptr},
        {"http://[::ffff:169.254.169.254]/", "ws://[::ffff:169.254.169.254]/", nullptr},
        {"ftp://example.com/", nullptr, &errOnlyWS},
        {"example.com", nullptr, &errOnlyWS},
        {"ws:///x", nullptr, &errEmptyHost},
        {"wss://:443/", nullptr, &errEmptyHost},
        {"ws://169.254.169.254/", nullptr, &errBlockedHost},
        {"wss://Metadata.GOOGLE.internal/", nullptr, &errBlockedHost},
        {"http://METADATA.GOOGLE.INTERNAL/", nullptr, &errBlockedHost},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        auto r = ValidateWSURL(c.raw);
        if (c.want) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(r.url->buffer(), c.want);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.ws_error, c.err);
            EXPECT_EQ(r.error(), c.err->Error());
        }
    }
    EXPECT_EQ(errOnlyWS.Error(), "only ws/wss schemes are allowed");
    EXPECT_EQ(errEmptyHost.Error(), "url host is required");
    EXPECT_EQ(errBlockedHost.Error(), "blocked metadata host");

    auto bad = ValidateWSURL("ws://[zz/");
    ASSERT_FALSE(bad);
    // A text that does not parse is none of the three ws errors: ws_error stays null and error()
    // gives the parser's message, without the prefix ValidateURL adds.
    EXPECT_EQ(bad.ws_error, nullptr);
    EXPECT_EQ(bad.error(), bad.parse_error.message());
}

TEST(ProxyGuard, NormalizeMethod) {
    // Outer whitespace is trimmed and the rest upper-cased; a name outside the accepted set
    // becomes GET. "PO ST" keeps its inner space and so matches nothing.
    const std::pair<const char*, const char*> cases[] = {
        {"get", "GET"},       {" post ", "POST"},   {"\tPaTcH\n", "PATCH"}, {"options", "OPTIONS"},
        {"delete", "DELETE"}, {"head", "HEAD"},     {"PUT", "PUT"},         {"fetch", "GET"},
        {"TRACE", "GET"},     {"CONNECT", "GET"},   {"   ", "GET"},         {"", "GET"},
        {"PO ST", "GET"},
    };
    for (auto [in, want] : cases) EXPECT_EQ(normalizeMethod(in), want) << in;
}

TEST(ProxyGuard, HopByHop) {
    for (const char* h : {"TE", "Host", "trailer", "UPGRADE", "Connection", "Keep-Alive", "content-length",
                          "Transfer-Encoding", "Proxy-Authenticate", "proxy-authorization"})
        EXPECT_TRUE(isHopByHop(h)) << h;
    // Names are compared whole, so Hosts is not taken for Host.
    for (const char* h : {"Content-Type", "Accept", "Proxy-Connection-X", "Hosts", ""}) EXPECT_FALSE(isHopByHop(h)) << h;
}

TEST(ProxyGuard, MetadataAddressBytes) {
    const unsigned char v4[4] = {169, 254, 169, 254};
    const unsigned char other[4] = {169, 254, 169, 253};
    // Bytes 10 and 11 mark the mapped form: 0xff 0xff there makes the last four bytes an IPv4
    // address to check.
    const unsigned char mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 169, 254, 169, 254};
    const unsigned char compat[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 169, 254, 169, 254};
    EXPECT_TRUE(isMetadataAddress(v4, 4));
    EXPECT_FALSE(isMetadataAddress(other, 4));
    EXPECT_TRUE(isMetadataAddress(mapped, 16));
    EXPECT_FALSE(isMetadataAddress(compat, 16));
}

}  // namespace
}  // namespace tavirex::proxy
