#include "proxy/stream.hpp"

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define TAVIREX_BASE64_AVX2 1
#endif

#include "httpkit/json.hpp"
#include "proxy/handler.hpp"

namespace tavirex::proxy {
namespace asio = boost::asio;
using httpkit::Context;
using httpkit::RelayCall;
using httpkit::RelayEnd;

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The two characters of every 12-bit group: three input bytes cost two look-ups.
struct PairTable {
    char v[4096][2];
    constexpr PairTable() : v{} {
        for (int i = 0; i < 4096; ++i) {
            v[i][0] = kAlphabet[i >> 6];
            v[i][1] = kAlphabet[i & 63];
        }
    }
};
constexpr PairTable kPairs{};

constexpr std::size_t encoded_size(std::size_t n) { return 4 * ((n + 2) / 3); }

// Writes encoded_size(n) characters to `out`, a table look-up per 12 bits: six bytes are taken
// from one 8-byte load while eight are left to read.
void encode_base64_portable(const unsigned char* in, std::size_t n, char* out) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 6) {
        std::uint64_t w;
        std::memcpy(&w, in + i, 8);
        if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
        std::memcpy(out, kPairs.v[(w >> 52) & 0xfff], 2);
        std::memcpy(out + 2, kPairs.v[(w >> 40) & 0xfff], 2);
        std::memcpy(out + 4, kPairs.v[(w >> 28) & 0xfff], 2);
        std::memcpy(out + 6, kPairs.v[(w >> 16) & 0xfff], 2);
        out += 8;
    }
    for (; i + 3 <= n; i += 3) {
        std::uint32_t w = std::uint32_t(in[i]) << 16 | std::uint32_t(in[i + 1]) << 8 | in[i + 2];
        std::memcpy(out, kPairs.v[w >> 12], 2);
        std::memcpy(out + 2, kPairs.v[w & 0xfff], 2);
        out += 4;
    }
    if (std::size_t left = n - i; left > 0) {
        std::uint32_t w = std::uint32_t(in[i]) << 16 | (left == 2 ? std::uint32_t(in[i + 1]) << 8 : 0u);
        out[0] = kAlphabet[w >> 18];
        out[1] = kAlphabet[(w >> 12) & 63];
        out[2] = left == 2 ? kAlphabet[(w >> 6) & 63] : '=';
        out[3] = '=';
    }
}

#ifdef TAVIREX_BASE64_AVX2
// 24 input bytes become 32 characters per step, 12 in each 128-bit lane; returns the bytes used,
// a multiple of 24. A step reads 28 bytes (the second lane's load starts at byte 12), so it runs
// while 28 are left. A stream spends most of its own time encoding.
__attribute__((target("avx2"))) std::size_t encode_base64_avx2(const unsigned char* in, std::size_t n, char* out) {
    // Each group of three bytes a b c is laid out as the 32-bit word b a c b: its low half is
    // a:b and its high half b:c, and the four 6-bit values sit at known places in them.
    const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                                            1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
    // a>>2 (bits 15..10 of a:b) and (b&15)<<2|c>>6 (bits 11..6 of b:c) to the bottom of bytes 0 and 2,
    const __m256i mask_hi = _mm256_set1_epi32(0x0fc0fc00);
    const __m256i shift_hi = _mm256_set1_epi32(0x04000040);
    // (a&3)<<4|b>>4 (bits 9..4 of a:b) and c&63 (bits 5..0 of b:c) to the bottom of bytes 1 and 3.
    const __m256i mask_lo = _mm256_set1_epi32(0x003f03f0);
    const __m256i shift_lo = _mm256_set1_epi32(0x01000010);
    // A value v becomes v + offset[class]: class 13 for 0..25, 0 for 26..51, and 1..12 for 52..63.
    const __m256i offsets = _mm256_setr_epi8(71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 65, 0, 0,  //
                                             71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 65, 0, 0);
    const __m256i v51 = _mm256_set1_epi8(51);
    const __m256i v26 = _mm256_set1_epi8(26);
    const __m256i v13 = _mm256_set1_epi8(13);

    std::size_t i = 0;
    for (; i + 28 <= n; i += 24) {
        __m256i w = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(in + i + 12),
                                        reinterpret_cast<const __m128i*>(in + i));
        w = _mm256_shuffle_epi8(w, spread);
        __m256i v = _mm256_or_si256(_mm256_mulhi_epu16(_mm256_and_si256(w, mask_hi), shift_hi),
                                    _mm256_mullo_epi16(_mm256_and_si256(w, mask_lo), shift_lo));
        __m256i cls = _mm256_subs_epu8(v, v51);
        cls = _mm256_or_si256(cls, _mm256_and_si256(_mm256_cmpgt_epi8(v26, v), v13));
        v = _mm256_add_epi8(v, _mm256_shuffle_epi8(offsets, cls));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), v);
        out += 32;
    }
    return i;
}

// Read while statics are initialised, so the processor's features are looked up first.
const bool kHaveAvx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}();
#endif

void encode_base64(const unsigned char* in, std::size_t n, char* out) {
#ifdef TAVIREX_BASE64_AVX2
    if (kHaveAvx2) {
        std::size_t used = encode_base64_avx2(in, n, out);
        in += used;
        n -= used;
        out += used / 3 * 4;
    }
#endif
    encode_base64_portable(in, n, out);
}

}  // namespace

std::string base64(std::string_view bytes) {
    std::string out(encoded_size(bytes.size()), '\0');
    encode_base64(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out.data());
    return out;
}

std::string base64_portable(std::string_view bytes) {
    std::string out(encoded_size(bytes.size()), '\0');
    encode_base64_portable(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out.data());
    return out;
}

std::string encodeStreamEvent(const streamEvent& e) {
    std::string out;
    out.reserve(64 + e.Data.size());
    httpkit::JsonWriter w(out);
    w.begin_object();
    w.member("type", e.Type);
    if (e.Status != 0) w.member("status", e.Status);
    if (!e.Headers.empty()) {
        w.key("headers").begin_object();
        for (const auto& [k, v] : e.Headers) w.member(k, v);
        w.end_object();
    }
    if (!e.Data.empty()) w.member("data", e.Data);
    if (e.TimeMS != 0) w.member("timeMs", e.TimeMS);
    if (e.Size != 0) w.member("size", e.Size);
    if (!e.Message.empty()) w.member("message", e.Message);
    w.end_object();
    out += '\n';
    return out;
}

void appendChunkLine(std::string_view bytes, std::string& out) {
    // Base64 text needs no escaping, so the line is put together directly.
    static constexpr std::string_view head = "{\"type\":\"chunk\",\"data\":\"";
    out += head;
    std::size_t at = out.size();
    out.resize(at + encoded_size(bytes.size()));
    encode_base64(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out.data() + at);
    out += "\",\"size\":";
    out += std::to_string(bytes.size());
    out += "}\n";
}

void encodeChunkLine(std::string_view bytes, std::string& out) {
    out.clear();
    appendChunkLine(bytes, out);
}

asio::awaitable<void> Handler::ProxyHTTPStream(Context& ctx) {
    Upstream up = buildUpstream(ctx.req().body);
    if (!up) {
        ctx.json(up.status, std::move(up.answer));
        co_return;
    }
    // No limit unless the description sets one; pieces are handed over with back-pressure.
    up.req.timeout = std::chrono::milliseconds(up.timeout_ms > 0 ? up.timeout_ms : 0);
    up.req.buffered = false;

    auto started = std::chrono::steady_clock::now();
    RelayCall call(exec_, ctx.executor(), std::move(up.req));
    call.start(&ctx);
    if (!co_await call.wait_head()) {
        if (call.client_gone()) {
            ctx.drop_connection();
            co_return;
        }
        ctx.json(502, relayError("upstream request failed", call.error()));
        co_return;
    }

    streamEvent meta;
    meta.Type = "meta";
    meta.Status = call.head().status;
    meta.Headers = flattenHeaders(call.head().headers, false);
    std::string first_type;
    for (const auto& h : call.head().headers)
        if (httpkit::iequals(h.name, "Content-Type")) {
            first_type = h.value;
            break;
        }

    auto& res = ctx.res();
    res.status = 200;
    res.headers.set("Content-Type", "application/x-ndjson");
    res.headers.set("Cache-Control", "no-cache");
    res.headers.set("X-Accel-Buffering", "no");
    meta.Headers["content-type"] = first_type;
    if (!co_await ctx.write(encodeStreamEvent(meta))) co_return;

    // Up to one read of the upstream is taken at a time and written as one batch of chunk lines:
    // the lines are flushed as soon as they exist, and a fast upstream costs one hand-over per read
    // rather than per line. A batch stays small, since a stalled client holds it.
    std::int64_t total = 0;
    std::string batch;
    for (;;) {
        std::size_t taken = 0;
        {
            auto piece = co_await call.next_piece(streamBatchBytes);
            if (!piece) break;
            taken = piece->size();
            batch.clear();
            for (std::string_view rest = *piece; !rest.empty();) {
                std::string_view chunk = rest.substr(0, streamChunkBytes);
                rest.remove_prefix(chunk.size());
                appendChunkLine(chunk, batch);
            }
        }
        if (!co_await ctx.write(batch)) co_return;
        total += static_cast<std::int64_t>(taken);
    }
    if (call.client_gone()) {
        ctx.drop_connection();
        co_return;
    }

    streamEvent end;
    end.Type = "end";
    end.TimeMS = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    end.Size = total;
    if (call.end() != RelayEnd::ok) end.Message = call.error();
    co_await ctx.write(encodeStreamEvent(end));
}

}  // namespace tavirex::proxy
