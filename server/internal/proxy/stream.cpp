#include "proxy/stream.hpp"

#include <bit>
#include <cstdint>
#include <cstring>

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

// Writes encoded_size(n) characters to `out`. A stream spends most of its own time here, so six
// bytes are taken from one 8-byte load while eight are left to read.
void encode_base64(const unsigned char* in, std::size_t n, char* out) {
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

}  // namespace

std::string base64(std::string_view bytes) {
    std::string out(encoded_size(bytes.size()), '\0');
    encode_base64(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out.data());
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
