// The per-caller rate limiter of the public mock routes: at most 20 admitted requests per key in
// one Unix second and 60 in the 60 seconds that end with the current one. Refused requests are
// not counted. The table holds at most 10,000 keys; the key that would be the 10,001st empties it.
//
// The table is cut into shards by key, each behind its own lock, so that callers of different
// keys do not wait for each other; a key's whole step (look-up, reset, sum, test, count) runs under
// its shard's lock. The number of keys is counted across all shards, and the key that finds the
// table full takes every shard's lock, in order, to empty it: the table behaves as the one table
// behind one lock that it stands for.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tavirex::mocksrv {

inline constexpr std::int64_t LimitQPS = 20;
inline constexpr std::int64_t LimitQPM = 60;
inline constexpr std::size_t kLimiterSlots = 60;
inline constexpr std::size_t kLimiterMaxKeys = 10000;

// The count of one Unix second.
struct slot {
    std::int64_t at = 0;  // the second counted here; 0 when never used
    std::int64_t n = 0;   // requests admitted in it
};

// The history of one key: slot s % 60 holds second s.
struct bucket {
    std::array<slot, kLimiterSlots> slots{};
};

class limiter {
public:
    // Answers whether the request of `key` at time `t` is admitted, and counts it when it is.
    bool allow(std::string_view key, std::chrono::system_clock::time_point t);
    // The same with the time as whole Unix seconds.
    bool allowAt(std::string_view key, std::int64_t unixSeconds);

    // Number of keys in the table.
    std::size_t size() const;

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    using Table = std::unordered_map<std::string, bucket, Hash, std::equal_to<>>;
    static constexpr std::size_t kShards = 16;
    struct alignas(64) Shard {
        std::mutex mu;
        Table buckets;
    };
    std::array<Shard, kShards> shards;
    // Keys over all shards; it rises only under the key's shard lock and is reset under all of them.
    std::atomic<std::size_t> keys{0};
};

std::shared_ptr<limiter> newLimiter();

}  // namespace tavirex::mocksrv
