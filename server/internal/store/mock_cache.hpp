// The Store's cache of what serving a mock looks up: token -> (workspace, expiry) and
// (workspace, method, path) -> endpoint, or "no such endpoint".
//
// Readers are the request threads: they look both up without a Store job. Every change comes from
// the Store's own thread: a look-up that missed fills the cache from the database inside its job,
// and every write that changes what a look-up could answer drops the workspace's entries right
// after its commit. Fills and drops are therefore ordered with the writes exactly as the jobs are.
//
// A reader sees either the state before a write or the state after it, never a mix: a drop moves
// the epoch on once it is done, and a reader whose two look-ups straddle a move answers "missed"
// (and asks the database in a job, behind the write).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "mocksrv/endpoint.hpp"
#include "store/sqlite.hpp"

namespace tavirex::store {

struct MockCacheLimits {
    std::size_t tokens = 65536;       // resolving tokens held
    std::size_t endpoints = 65536;    // endpoints held
    std::size_t bytes = 128u << 20;   // their method, path, content type, body and compiled form together
    std::size_t misses = 4096;        // (workspace, method, path) known to have no endpoint
    std::size_t missBytes = 1u << 20; // their methods and paths together
};

// What the cache answers: whether the token resolves now, and its endpoint (null when the workspace
// has none for the method and path).
struct MockCacheHit {
    bool tokenFound = false;
    std::shared_ptr<const mocksrv::Endpoint> endpoint;
    std::shared_ptr<const void> prepared;  // what the Store's preparer made of the endpoint, if anything
};

// What the Store's preparer made of an endpoint, and the bytes it holds.
struct MockPrepared {
    std::shared_ptr<const void> data;
    std::size_t bytes = 0;
};

class MockCache {
public:
    explicit MockCache(MockCacheLimits limits = {}) : limits_(limits) {}
    MockCache(const MockCache&) = delete;
    MockCache& operator=(const MockCache&) = delete;

    // Any thread. `method` upper-cased. `now` judges the token's expiry (expired when the expiry is
    // above 0 and now is at or past it). None when the cache cannot answer.
    std::optional<MockCacheHit> find(std::string_view token, std::string_view method, std::string_view path,
                                     std::int64_t now) const;

    // --- the Store's thread only ---
    // The token's row: its workspace and expiry (0 = never).
    void put(std::string_view token, std::int64_t workspaceID, std::int64_t expiresAt);
    // The same and the workspace's endpoint for (method, path), null for "none"; both are held
    // together (a bound passed empties the cache before either goes in).
    void put(std::string_view token, std::int64_t workspaceID, std::int64_t expiresAt, std::string_view method,
             std::string_view path, std::shared_ptr<const mocksrv::Endpoint> endpoint, MockPrepared prepared);
    // Forgets everything about the workspace: its tokens and its endpoints.
    void dropWorkspace(std::int64_t workspaceID);
    void clear();
    void setLimits(MockCacheLimits limits);

    // Sizes, for tests.
    std::size_t tokenCount() const { return tokens_; }
    std::size_t endpointCount() const { return endpoints_; }
    std::size_t byteCount() const { return bytes_; }

    static std::size_t sizeOf(const mocksrv::Endpoint& e) {
        return e.Method.size() + e.Path.size() + e.ContentType.size() + e.Body.size();
    }

private:
    struct TokenEntry {
        std::int64_t workspaceID = 0;
        std::int64_t expiresAt = 0;
    };
    struct EndpointKey {
        std::int64_t workspaceID = 0;
        std::string method;
        std::string path;
    };
    struct EndpointKeyView {
        std::int64_t workspaceID = 0;
        std::string_view method;
        std::string_view path;
    };
    struct EndpointEntry {
        std::shared_ptr<const mocksrv::Endpoint> endpoint;  // null: the workspace has none
        MockPrepared prepared;
        std::size_t bytes() const { return (endpoint ? sizeOf(*endpoint) : 0) + prepared.bytes; }
    };
    struct KeyHash {
        using is_transparent = void;
        std::size_t operator()(const EndpointKeyView& k) const;
        std::size_t operator()(const EndpointKey& k) const { return (*this)(view(k)); }
    };
    struct KeyEq {
        using is_transparent = void;
        template <class A, class B>
        bool operator()(const A& a, const B& b) const {
            return a.workspaceID == b.workspaceID && std::string_view(a.method) == std::string_view(b.method) &&
                   std::string_view(a.path) == std::string_view(b.path);
        }
    };
    static EndpointKeyView view(const EndpointKey& k) { return {k.workspaceID, k.method, k.path}; }

    static constexpr std::size_t kShards = 16;
    struct alignas(64) Shard {
        mutable std::shared_mutex mu;
        std::unordered_map<std::string, TokenEntry, TextHash, std::equal_to<>> tokens;
        std::unordered_map<EndpointKey, EndpointEntry, KeyHash, KeyEq> endpoints;
    };
    Shard& shardOf(std::size_t hash) { return shards_[hash % kShards]; }
    const Shard& shardOf(std::size_t hash) const { return shards_[hash % kShards]; }
    void clearShards();
    // Takes the entry out; answers whether there was one.
    bool eraseToken(std::string_view token);
    bool eraseEndpoint(const EndpointKeyView& k);
    void pruneMisses();

    std::array<Shard, kShards> shards_;
    alignas(64) std::atomic<std::uint64_t> epoch_{0};
    // The counts and limits are touched only on the Store's thread.
    MockCacheLimits limits_;
    std::size_t tokens_ = 0, endpoints_ = 0, bytes_ = 0, misses_ = 0, missBytes_ = 0;
};

}  // namespace tavirex::store
