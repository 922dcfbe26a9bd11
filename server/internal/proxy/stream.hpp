// The lines of the streaming relay: one JSON object per line, members left out when empty.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace tavirex::proxy {

// One line of the stream: "meta" (status, headers), "chunk" (data, size) or "end" (timeMs, size
// and, when reading the body failed, message).
struct streamEvent {
    std::string Type;
    std::int64_t Status = 0;
    std::map<std::string, std::string> Headers;
    std::string Data;  // standard base64
    std::int64_t TimeMS = 0;
    std::int64_t Size = 0;
    std::string Message;
};

// The event as one compact JSON line, line feed included.
std::string encodeStreamEvent(const streamEvent& e);

// The chunk line for non-empty `bytes`, written into `out`; the same text as encodeStreamEvent.
void encodeChunkLine(std::string_view bytes, std::string& out);
// Appends the same line to `out`.
void appendChunkLine(std::string_view bytes, std::string& out);

// Standard base64 (RFC 4648 alphabet, "=" padding), with the processor's vector unit where it has one.
std::string base64(std::string_view bytes);
// The same without the vector unit.
std::string base64_portable(std::string_view bytes);

// Body bytes per chunk line.
inline constexpr std::size_t streamChunkBytes = 16384;
// Body bytes taken from the relay and written out at a time, as several chunk lines.
inline constexpr std::size_t streamBatchBytes = 2 * streamChunkBytes;

}  // namespace tavirex::proxy
