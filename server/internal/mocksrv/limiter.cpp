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

}  // namespace

bool limiter::allow(std::string_view key, std::chrono::system_clock::time_point t) {
    return allowAt(key, unixSeconds(t));
}

bool limiter::allowAt(std::string_view key, std::int64_t s) {
    std::lock_guard lock(mu);
    auto it = buckets.find(key);
    if (it == buckets.end()) {
        if (buckets.size() >= kLimiterMaxKeys) {
            // Dropping every other key is what bounds the memory; release the old table at once.
            std::unordered_map<std::string, bucket, Hash, std::equal_to<>> fresh;
            buckets.swap(fresh);
        }
        it = buckets.emplace(std::string(key), bucket{}).first;
    }
    bucket& b = it->second;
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

std::size_t limiter::size() const {
    std::lock_guard lock(mu);
    return buckets.size();
}

std::shared_ptr<limiter> newLimiter() { return std::make_shared<limiter>(); }

}  // namespace tavirex::mocksrv
