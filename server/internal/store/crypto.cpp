// Secure randomness, SHA-256 and the texts made from them: mock tokens, password hashes and the
// stored form of sign-in tokens.
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>

#include "store/store.hpp"

namespace tavirex::store {
namespace {

void randomOrDie(unsigned char* out, int n) {
    if (RAND_bytes(out, n) != 1) {
        std::fputs("fatal: the secure random source failed\n", stderr);
        std::abort();
    }
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string saltedDigest(const unsigned char* salt, std::size_t n, std::string_view password) {
    std::string input(reinterpret_cast<const char*>(salt), n);
    input.append(password);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
    OPENSSL_cleanse(input.data(), input.size());
    return hexLower(digest, sizeof digest);
}

}  // namespace

std::string hexLower(const unsigned char* bytes, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out(n * 2, '0');
    for (std::size_t i = 0; i < n; ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0x0f];
    }
    return out;
}

std::string tokenDigest(std::string_view token) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest);
    return "sha256:" + hexLower(digest, sizeof digest);
}

std::string newMockToken() {
    unsigned char b[8];
    randomOrDie(b, sizeof b);
    return hexLower(b, sizeof b);
}

std::string hashPassword(std::string_view password) {
    unsigned char salt[12];
    randomOrDie(salt, sizeof salt);
    return hexLower(salt, sizeof salt) + "$" + saltedDigest(salt, sizeof salt, password);
}

bool verifyPassword(std::string_view password, std::string_view stored) {
    std::size_t dollar = stored.find('$');
    if (dollar == std::string_view::npos || dollar == 0) return false;
    std::string_view saltHex = stored.substr(0, dollar);
    std::string salt;
    // Lenient: stop at the first pair that is not two hex digits; an odd last digit is dropped.
    for (std::size_t i = 0; i + 1 < saltHex.size(); i += 2) {
        int hi = hexValue(saltHex[i]), lo = hexValue(saltHex[i + 1]);
        if (hi < 0 || lo < 0) break;
        salt.push_back(static_cast<char>(hi * 16 + lo));
    }
    std::string want = saltedDigest(reinterpret_cast<const unsigned char*>(salt.data()), salt.size(), password);
    std::string_view have = stored.substr(dollar + 1);
    if (have.size() != want.size()) return false;
    // Constant time, so the comparison reveals nothing about how much of a digest matched.
    unsigned char diff = 0;
    for (std::size_t i = 0; i < want.size(); ++i)
        diff |= static_cast<unsigned char>(have[i] ^ want[i]);
    return diff == 0;
}

}  // namespace tavirex::store
