#include "mocksrv/limiter.hpp"

namespace tavirex::mocksrv {
namespace {

// Whole seconds, rounded towards negative infinity, so that times before 1970 still fall on
// their own second.
std::int64_t unixSeconds(std::chrono::system_clock::time_point t) {
    return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::size_t slotIndex(std::int64_t s) {
    auto m = s % static_cast<std::int64_t>(kLimiterSlots);
    return static_cast<std::size_t>(m < 0 ? m + static_cast<std::int64_t>(kLimiterSlots) : m);
}

// Steps 3 to 7 for the key's bucket: reset a stale slot, sum the window, test, count.
bool admit(bucket& b, std::int64_t s) {
    slot& cur = b.slots[slotIndex(s)];
    if (cur.at != s) {
        cur.at = s;
        cur.n = 0;
    }
    std::int64_t total = 0;
    for (const slot& sl : b.slots)
        if (sl.at > s - static_cast<std::int64_t>(kLimiterSlots)) total += sl.n;
    if (cur.n >= LimitQPS || total >= LimitQPM) return false;
    ++cur.n;
    return true;
}

}  // namespace

bool limiter::allow(std::string_view key, std::chrono::system_clock::time_point t) {
    return allowAt(key, unixSeconds(t));
}

bool limiter::allowAt(std::string_view key, std::int64_t s) {
    const std::size_t h = Hash{}(key);
    Shard& sh = shards[h % kShards];
    {
        std::lock_guard lock(sh.mu);
        auto it = sh.buckets.find(key);
        if (it != sh.buckets.end()) return admit(it->second, s);
        // A new key takes a place while the table has one.
        std::size_t n = keys.load(std::memory_order_relaxed);
        while (n < kLimiterMaxKeys) {
            if (keys.compare_exchange_weak(n, n + 1, std::memory_order_relaxed)) {
                return admit(sh.buckets.emplace(std::string(key), bucket{}).first->second, s);
            }
        }
    }
    // The table is full: this key empties it, under every shard's lock. Dropping every other key is
    // what bounds the memory; the old buckets are released once the locks are.
    std::array<Table, kShards> old;  // declared first: destroyed after the locks are released
    std::array<std::unique_lock<std::mutex>, kShards> locks;
    for (std::size_t i = 0; i < kShards; ++i) locks[i] = std::unique_lock(shards[i].mu);
    // Another caller may have brought this key in, or emptied the table, in the meantime.
    auto it = sh.buckets.find(key);
    if (it != sh.buckets.end()) return admit(it->second, s);
    if (keys.load(std::memory_order_relaxed) >= kLimiterMaxKeys) {
        for (std::size_t i = 0; i < kShards; ++i) old[i].swap(shards[i].buckets);
        keys.store(0, std::memory_order_relaxed);
    }
    keys.fetch_add(1, std::memory_order_relaxed);
    return admit(sh.buckets.emplace(std::string(key), bucket{}).first->second, s);
}

std::size_t limiter::size() const { return keys.load(std::memory_order_relaxed); }

std::shared_ptr<limiter> newLimiter() { return std::make_shared<limiter>(); }

}  // namespace tavirex::mocksrv
