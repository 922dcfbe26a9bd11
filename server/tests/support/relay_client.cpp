/*
 * Builds gzip data without compressing it, and decodes base64. A gzip member is put together as a
 * fixed header, stored blocks and a trailer holding the checksum and length of the plain data, so
 * a receiver can verify what it unpacked.
 */
#include "support/relay_client.hpp"

#include <array>

namespace tavirex::test {

namespace {
std::uint32_t crc32(std::string_view data) {
    // Built once, on the first call; initialization of a local static is thread-safe.
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    // Starting from all ones and inverting at the end is the CRC-32 form gzip expects. Empty data
    // gives 0.
    std::uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

void le32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
}  // namespace

std::string gzip_stored(std::string_view data) {
    // The length is explicit because the header contains NUL bytes.
    std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
    std::size_t off = 0;
    // Runs at least once, so empty data still gets a final block. A stored block holds at most
    // 65535 bytes: 65536 bytes become a block of 65535 and a final one of 1.
    do {
        std::size_t n = std::min<std::size_t>(data.size() - off, 65535);
        bool last = off + n == data.size();
        out.push_back(last ? 1 : 0);
        out.push_back(static_cast<char>(n & 0xFF));
        out.push_back(static_cast<char>(n >> 8));
        // The length is repeated as its one's complement, which inflaters check.
        out.push_back(static_cast<char>(~n & 0xFF));
        out.push_back(static_cast<char>((~n >> 8) & 0xFF));
        out.append(data.substr(off, n));
        off += n;
    } while (off < data.size());
    le32(out, crc32(data));
    le32(out, static_cast<std::uint32_t>(data.size()));
    return out;
}

std::string base64_decode(std::string_view in) {
    auto val = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : in) {
        int v = val(c);
        // Skips padding, line breaks and anything else outside the alphabet.
        if (v < 0) continue;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        // "TQ==" yields 19 and 16, twelve bits in all: the top eight give 'M' and the remaining
        // four are dropped.
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    return out;
}

}  // namespace tavirex::test
