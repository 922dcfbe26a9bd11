// wss targets: the tunnel speaks TLS with the URL's host as server name and trusts only the
// certificates the system's trust store vouches for (here a store of the test's own making).
#include <gtest/gtest.h>

#include <cstdio>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "proxy_ws_support.hpp"

namespace tavirex::test {
namespace {

namespace ssl = boost::asio::ssl;

// Owns one freshly generated P-256 key pair and frees it when it goes out of scope. Functions here
// borrow `p` and never free it. Do not copy a Key: both copies would free the same pointer.
struct Key {
    EVP_PKEY* p = EVP_EC_gen("P-256");
    ~Key() { EVP_PKEY_free(p); }
};

std::string pem(X509* x) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, x);
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    // The BIO still owns the buffer that `data` points into, so the bytes are copied into the
    // string before BIO_free releases them.
    std::string out(data, n);
    BIO_free(b);
    return out;
}

std::string pem(EVP_PKEY* k) {
    BIO* b = BIO_new(BIO_s_mem());
    // No cipher and no password: the key is written unencrypted, so the TLS context can load it
    // without a password callback.
    PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    std::string out(data, n);
    BIO_free(b);
    return out;
}

// A certificate for `cn` with the given subjectAltName, signed by `issuer` (self-signed when null).
X509* certificate(EVP_PKEY* key, const std::string& cn, const char* san, X509* issuer, EVP_PKEY* issuer_key, bool ca) {
    X509* x = X509_new();
    // The version field counts from zero, so 2 means X.509 v3, the version that allows the
    // extensions added below.
    X509_set_version(x, 2);
    // The counter lives as long as the process, so no two certificates share a serial: the first
    // Pki uses 1, 2 and 3, and the next goes on from 4.
    static long serial = 1;
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
    // The validity starts an hour ago and ends a day ahead, so a certificate is already valid when
    // it is made.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600 * 24);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
    auto add = [&](int nid, const char* value) {
        X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        // X509_add_ext stores a copy at the end of the list (-1), which is why the extension made
        // here is still freed.
        X509_add_ext(x, e, -1);
        X509_EXTENSION_free(e);
    };
    add(NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
    if (ca) add(NID_key_usage, "critical,keyCertSign,cRLSign");
    if (san) add(NID_subject_alt_name, san);
    // Signing comes last because the signature covers everything set above; a field changed
    // afterwards would make it invalid. Without an issuer key the certificate signs itself. The
    // caller owns the result and must free it.
    X509_sign(x, issuer_key ? issuer_key : key, EVP_sha256());
    return x;
}

// A TLS WebSocket echo target on 127.0.0.1 with a certificate for "localhost" only.
class TlsTarget {
public:
    TlsTarget(const std::string& cert_pem, const std::string& key_pem)
        : tls_(ssl::context::tls_server), acceptor_(ioc_, wstcp::endpoint(wsasio::ip::make_address("127.0.0.1"), 0)) {
        tls_.use_certificate_chain(wsasio::buffer(cert_pem));
        tls_.use_private_key(wsasio::buffer(key_pem), ssl::context::pem);
        // The accept loop is queued before the thread starts, because run() returns at once when
        // it has no work. The acceptor already listens by then, on a port the system picked for 0,
        // so port() is valid as soon as the constructor ends.
        wsasio::co_spawn(ioc_, accept_loop(), wsasio::detached);
        thread_ = std::thread([this] { ioc_.run(); });
    }
    ~TlsTarget() {
        ioc_.stop();
        // The thread uses the members, so it must be joined before they are destroyed.
        thread_.join();
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    std::string server_name() {
        std::lock_guard lk(mu_);
        return sni_;
    }

private:
    wsasio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, s] = co_await acceptor_.async_accept(wsasio::as_tuple(wsasio::use_awaitable));
            if (ec) co_return;
            // Each connection gets its own coroutine, so a slow or failed handshake does not hold
            // up the next accept.
            wsasio::co_spawn(ioc_, serve(std::move(s)), wsasio::detached);
        }
    }
    wsasio::awaitable<void> serve(wstcp::socket s) {
        constexpr auto tok = wsasio::as_tuple(wsasio::use_awaitable);
        websocket::stream<wsbeast::ssl_stream<wstcp::socket>> ws(std::move(s), tls_);
        auto [hec] = co_await ws.next_layer().async_handshake(ssl::stream_base::server, tok);
        if (hec) co_return;
        // The name is null when the client sent none. It is stored before the WebSocket handshake
        // is answered, so a client whose dial has succeeded can rely on server_name() being set.
        if (const char* name = SSL_get_servername(ws.next_layer().native_handle(), TLSEXT_NAMETYPE_host_name)) {
            std::lock_guard lk(mu_);
            sni_ = name;
        }
        auto [aec] = co_await ws.async_accept(tok);
        if (aec) co_return;
        wsbeast::flat_buffer buf;
        for (;;) {
            // async_read appends to the buffer, so without this the second echo would repeat the
            // first message.
            buf.clear();
            auto [rec, n] = co_await ws.async_read(buf, tok);
            if (rec) co_return;
            ws.text(ws.got_text());
            auto [wec, wn] = co_await ws.async_write(buf.data(), tok);
            if (wec) co_return;
        }
    }
    wsasio::io_context ioc_;
    ssl::context tls_;
    wstcp::acceptor acceptor_;
    std::thread thread_;
    std::mutex mu_;
    std::string sni_;
};

// A trust store holding one test CA, and a "localhost" certificate it signed.
struct Pki {
    // Members are initialized in the order they are declared: the keys must come before the
    // certificates that use them, and `ca` before the `leaf` it signs.
    Key ca_key, leaf_key, other_key;
    X509* ca = certificate(ca_key.p, "tunnel test CA", nullptr, nullptr, nullptr, true);
    X509* leaf = certificate(leaf_key.p, "localhost", "DNS:localhost", ca, ca_key.p, false);
    // It carries the same name as `leaf` but is signed by its own key, so a refusal can only be
    // about trust and not about the name.
    X509* stranger = certificate(other_key.p, "localhost", "DNS:localhost", nullptr, nullptr, true);
    TempDir dir;
    std::string store = dir.file("ca.pem");
    Pki() {
        std::FILE* f = std::fopen(store.c_str(), "w");
        std::string text = pem(ca);
        std::fwrite(text.data(), 1, text.size(), f);
        // Closing flushes the file, so the store is complete before the tunnel reads it. Only the
        // CA goes in; the leaf is accepted through its signature.
        std::fclose(f);
    }
    ~Pki() {
        X509_free(ca);
        X509_free(leaf);
        X509_free(stranger);
    }
};

class WSTunnelTls : public ::testing::Test {
protected:
    // Must stay the first member: the two environment settings below take their paths from it.
    Pki pki;
    // The tunnel reads the trust store at its first wss dial.
    ScopedEnv store{"SSL_CERT_FILE", pki.store};
    // OpenSSL also searches a certificate directory; this points it away from the system's own, so
    // that the test CA is the one authority in play.
    ScopedEnv no_dir{"SSL_CERT_DIR", pki.dir.path()};
};

TEST_F(WSTunnelTls, ATrustedTargetIsReachedByName) {
    TlsTarget target(pem(pki.leaf), pem(pki.leaf_key.p));
    TunnelServer ts;
    std::string why;
    std::string id = ts.session("wss://localhost:" + std::to_string(target.port()) + "/", &why);
    ASSERT_EQ(id.size(), 32u) << why;
    // The target records what the TLS handshake carried, so this shows that the URL's host was
    // sent as server name.
    EXPECT_EQ(target.server_name(), "localhost");
    WsClient c;
    ASSERT_FALSE(c.attach(ts.port(), id));
    EXPECT_EQ(c.read().data, R"({"type":"open"})");
    ASSERT_FALSE(c.write("over tls"));
    EXPECT_EQ(c.read().data, "over tls");

    // https is the same as wss.
    EXPECT_EQ(ts.connect(R"({"url":"https://localhost:)" + std::to_string(target.port()) + R"(/"})").status, 200);
}

TEST_F(WSTunnelTls, CertificatesThatDoNotFitAreRefused) {
    TlsTarget target(pem(pki.leaf), pem(pki.leaf_key.p));
    TlsTarget stranger(pem(pki.stranger), pem(pki.other_key.p));
    TunnelServer ts;
    // The certificate names localhost, not the address.
    Reply r = ts.connect(R"({"url":"wss://127.0.0.1:)" + std::to_string(target.port()) + R"(/"})");
    EXPECT_EQ(r.status, 502);
    EXPECT_NE(r.body.find(R"("error":"dial failed")"), std::string::npos) << r.body;
    // A certificate no trusted authority signed.
    r = ts.connect(R"({"url":"wss://localhost:)" + std::to_string(stranger.port()) + R"(/"})");
    EXPECT_EQ(r.status, 502);
    EXPECT_NE(r.body.find(R"("error":"dial failed")"), std::string::npos) << r.body;
    // A refused dial must not leave a session behind.
    EXPECT_EQ(ts.tunnel().sessionCount(), 0u);
}

}  // namespace
}  // namespace tavirex::test
