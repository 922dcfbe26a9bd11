/*
 * Holds the look-ups behind mock serving in sharded hash maps, each shard under its own
 * reader-writer lock. A reader goes through find, which takes the token's entry from one shard and
 * then the endpoint's entry from another, and checks the epoch around both. The put overloads fill
 * the maps, and dropWorkspace and clear empty them and move the epoch on. The counts follow each
 * insertion and removal, so the bounds are checked without walking the maps.
 */
#include "store/mock_cache.hpp"

#include <mutex>
#include <utility>

namespace tavirex::store {

// The hash picks the shard as well as the bucket, so stored keys and borrowed views must hash
// alike; the other overload forwards here for that reason. Mixing in the shifted running value
// makes the order of the parts count.
std::size_t MockCache::KeyHash::operator()(const EndpointKeyView& k) const {
    std::size_t h = std::hash<std::string_view>{}(k.path);
    h ^= std::hash<std::string_view>{}(k.method) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    h ^= std::hash<std::int64_t>{}(k.workspaceID) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    return h;
}

std::optional<MockCacheHit> MockCache::find(std::string_view token, std::string_view method, std::string_view path,
                                            std::int64_t now) const {
    // Read before the first look-up, so that a drop finishing at any point after it shows up in
    // the comparison at the end.
    std::uint64_t before = epoch_.load(std::memory_order_acquire);
    TokenEntry t;
    {
        const Shard& s = shardOf(TextHash{}(token));
        std::shared_lock lock(s.mu);
        auto it = s.tokens.find(token);
        if (it == s.tokens.end()) return std::nullopt;
        // Copied so that this lock is released before the next is taken: both entries may live in
        // the same shard, and one thread must not lock a shared_mutex twice.
        t = it->second;
    }
    // The row is there; whether it resolves is judged now, at every look-up.
    if (t.expiresAt > 0 && now >= t.expiresAt) return MockCacheHit{};
    MockCacheHit hit{true, nullptr};
    {
        EndpointKeyView k{t.workspaceID, method, path};
        const Shard& s = shardOf(KeyHash{}(k));
        std::shared_lock lock(s.mu);
        auto it = s.endpoints.find(k);
        // No entry means "not known" and sends the caller to the database. A known miss has an
        // entry with a null endpoint and is returned as a hit.
        if (it == s.endpoints.end()) return std::nullopt;
        hit.endpoint = it->second.endpoint;
        hit.prepared = it->second.prepared.data;
    }
    // A drop between the two look-ups: the token may be from before it and the endpoint from after.
    if (epoch_.load(std::memory_order_acquire) != before) return std::nullopt;
    return hit;
}

bool MockCache::eraseToken(std::string_view token) {
    Shard& s = shardOf(TextHash{}(token));
    std::unique_lock lock(s.mu);
    auto it = s.tokens.find(token);
    if (it == s.tokens.end()) return false;
    s.tokens.erase(it);
    --tokens_;
    return true;
}

bool MockCache::eraseEndpoint(const EndpointKeyView& k) {
    Shard& s = shardOf(KeyHash{}(k));
    std::unique_lock lock(s.mu);
    auto it = s.endpoints.find(k);
    if (it == s.endpoints.end()) return false;
    if (it->second.endpoint) {
        --endpoints_;
        // Recomputed from the entry, so it must give the same figure that put added.
        bytes_ -= it->second.bytes();
    } else {
        --misses_;
        missBytes_ -= k.method.size() + k.path.size();
    }
    s.endpoints.erase(it);
    return true;
}

void MockCache::pruneMisses() {
    // Misses come from outside input (any path under a resolving token): past their bound only they
    // go, the endpoints stay.
    for (Shard& sh : shards_) {
        std::unique_lock lock(sh.mu);
        std::erase_if(sh.endpoints, [](const auto& kv) { return !kv.second.endpoint; });
    }
    // Plain zeroes are right here because no null entry is left. The epoch stays, since forgetting
    // a miss changes no answer.
    misses_ = missBytes_ = 0;
}

void MockCache::put(std::string_view token, std::int64_t workspaceID, std::int64_t expiresAt) {
    if (token.empty()) return;
    // A refill (two misses at once) replaces the entry.
    eraseToken(token);
    // The old entry is already out, so refilling a held token at the limit clears nothing. With
    // 65536 tokens held, one more new token empties the whole cache.
    if (tokens_ + 1 > limits_.tokens) clear();
    Shard& s = shardOf(TextHash{}(token));
    std::unique_lock lock(s.mu);
    s.tokens.emplace(std::string(token), TokenEntry{workspaceID, expiresAt});
    ++tokens_;
}

void MockCache::put(std::string_view token, std::int64_t workspaceID, std::int64_t expiresAt, std::string_view method,
                    std::string_view path, std::shared_ptr<const mocksrv::Endpoint> endpoint, MockPrepared prepared) {
    if (token.empty()) return;
    EndpointKeyView k{workspaceID, method, path};
    eraseToken(token);
    eraseEndpoint(k);
    std::size_t size = endpoint ? sizeOf(*endpoint) + prepared.bytes : 0;
    // Larger than the whole cache: served from the database every time rather than held.
    bool holdEndpoint = !endpoint || size <= limits_.bytes;
    // Decided before anything is inserted, or clear would take out the token just stored. With 100
    // MiB held and a limit of 128 MiB, a 40 MiB endpoint clears the cache.
    if (tokens_ + 1 > limits_.tokens ||
        (holdEndpoint && endpoint && (endpoints_ + 1 > limits_.endpoints || bytes_ + size > limits_.bytes)))
        clear();
    const std::size_t missSize = method.size() + path.size();
    // A miss longer than all misses together may hold is answered by the database each time.
    if (!endpoint && missSize > limits_.missBytes) holdEndpoint = false;
    else if (!endpoint && (misses_ + 1 > limits_.misses || missBytes_ + missSize > limits_.missBytes)) pruneMisses();
    {
        Shard& s = shardOf(TextHash{}(token));
        std::unique_lock lock(s.mu);
        s.tokens.emplace(std::string(token), TokenEntry{workspaceID, expiresAt});
        ++tokens_;
    }
    // The token stays cached even when its endpoint is not held.
    if (!holdEndpoint) return;
    Shard& s = shardOf(KeyHash{}(k));
    std::unique_lock lock(s.mu);
    s.endpoints.emplace(EndpointKey{workspaceID, std::string(method), std::string(path)},
                        EndpointEntry{endpoint, std::move(prepared)});
    if (endpoint) {
        ++endpoints_;
        bytes_ += size;
    } else {
        ++misses_;
        missBytes_ += missSize;
    }
}

// Walks every shard, because entries are spread by token or by the whole key and nothing indexes
// them by workspace.
void MockCache::dropWorkspace(std::int64_t workspaceID) {
    for (Shard& s : shards_) {
        std::unique_lock lock(s.mu);
        tokens_ -= std::erase_if(s.tokens, [&](const auto& kv) { return kv.second.workspaceID == workspaceID; });
        for (auto it = s.endpoints.begin(); it != s.endpoints.end();) {
            if (it->first.workspaceID != workspaceID) {
                ++it;
                continue;
            }
            if (it->second.endpoint) {
                --endpoints_;
                bytes_ -= it->second.bytes();
            } else {
                --misses_;
                missBytes_ -= it->first.method.size() + it->first.path.size();
            }
            it = s.endpoints.erase(it);
        }
    }
    // Moved only after the last shard: moved earlier, a reader could start on the new epoch and
    // still meet an old entry.
    epoch_.fetch_add(1, std::memory_order_release);
}

void MockCache::clearShards() {
    for (Shard& s : shards_) {
        // Released outside the lock: readers of the shard wait only for the swap.
        std::unordered_map<std::string, TokenEntry, TextHash, std::equal_to<>> tokens;
        std::unordered_map<EndpointKey, EndpointEntry, KeyHash, KeyEq> endpoints;
        {
            std::unique_lock lock(s.mu);
            tokens.swap(s.tokens);
            endpoints.swap(s.endpoints);
        }
    }
    tokens_ = endpoints_ = bytes_ = misses_ = missBytes_ = 0;
}

void MockCache::clear() {
    clearShards();
    epoch_.fetch_add(1, std::memory_order_release);
}

// Cleared first, so the counts start from zero under the new bounds.
void MockCache::setLimits(MockCacheLimits limits) {
    clear();
    limits_ = limits;
}

}  // namespace tavirex::store
