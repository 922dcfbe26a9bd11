// The Store's cache of serving look-ups: filled by ResolveAndFindMockEndpoint, read by
// CachedMockLookup without a job, emptied by every write that changes an answer, bounded.
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "store_support.hpp"

namespace tavirex::test {
namespace {

using store::Endpoint;
using store::MockLookup;

class StoreMockCache : public OwnerFixture {
protected:
    void SetUp() override {
        OwnerFixture::SetUp();
        publish(wsID, {{"GET", "/a", 0, "", "old", 0}});
    }
    void publish(std::int64_t id, std::vector<Endpoint> eps) { ASSERT_FALSE(await(db->ReplaceMockEndpoints(id, eps))); }
    // The answer from the database (which fills the cache).
    MockLookup lookup(const std::string& tok, const std::string& method = "GET", const std::string& path = "/a") {
        auto r = await(db->ResolveAndFindMockEndpoint(tok, method, path));
        EXPECT_TRUE(r) << r.error().message();
        return r ? *r : MockLookup{};
    }
    std::optional<MockLookup> cached(const std::string& tok, const std::string& method = "GET",
                                     const std::string& path = "/a") {
        return db->CachedMockLookup(tok, method, path);
    }
    static std::string body(const MockLookup& m) { return m.Found ? m.Found->Body : "<none>"; }
};

TEST_F(StoreMockCache, AnswersWhatTheDatabaseAnsweredWithoutAJob) {
    EXPECT_FALSE(cached(token)) << "nothing is held before a look-up";
    MockLookup fromDb = lookup(token);
    auto hit = cached(token);
    ASSERT_TRUE(hit);
    EXPECT_TRUE(hit->TokenFound);
    EXPECT_EQ(body(*hit), "old");
    EXPECT_EQ(hit->Found, fromDb.Found) << "the endpoint is shared, not copied";

    // "No such endpoint" is held too; a token that matches nothing is not.
    lookup(token, "GET", "/nope");
    hit = cached(token, "GET", "/nope");
    ASSERT_TRUE(hit);
    EXPECT_TRUE(hit->TokenFound);
    EXPECT_FALSE(hit->Found);
    EXPECT_FALSE(lookup("0123456789abcdef").TokenFound);
    EXPECT_FALSE(cached("0123456789abcdef"));
    EXPECT_FALSE(cached(token, "POST", "/a")) << "another method is another look-up";
}

TEST_F(StoreMockCache, EveryWriteIsSeenByTheNextLookUp) {
    auto user2 = user("Bob", "bob@example.com");
    auto team = await(db->CreateTeam(user2.ID, "core"));
    ASSERT_TRUE(team);
    auto listed = await(db->WorkspacesOfUser(user2.ID));
    ASSERT_TRUE(listed);
    std::int64_t teamWs = 0;
    std::string teamToken;
    for (const auto& w : *listed)
        if (w.TeamID == team->ID) teamWs = w.ID, teamToken = w.MockToken;
    ASSERT_NE(teamWs, 0);
    publish(teamWs, {{"GET", "/a", 0, "", "team", 0}});

    struct Case {
        const char* what;
        std::function<void()> write;
        std::function<std::string()> tok;
        bool tokenFound;
        std::string body;
    };
    const Case cases[] = {
        {"republish", [&] { publish(wsID, {{"GET", "/a", 0, "", "new", 0}}); }, [&] { return token; }, true, "new"},
        {"republish without it", [&] { publish(wsID, {{"GET", "/b", 0, "", "b", 0}}); }, [&] { return token; }, true,
         "<none>"},
        {"published again", [&] { publish(wsID, {{"get", "/a", 0, "", "again", 0}}); }, [&] { return token; }, true,
         "again"},
        {"expiry in the past", [&] { ASSERT_FALSE(await(db->SetMockExpiry(wsID, clock.load() - 1))); },
         [&] { return token; }, false, "<none>"},
        {"expiry cleared", [&] { ASSERT_FALSE(await(db->SetMockExpiry(wsID, 0))); }, [&] { return token; }, true,
         "again"},
        {"revoked: the old token",
         [&] {
             auto fresh = await(db->RevokeMock(wsID));
             ASSERT_TRUE(fresh);
             token = *fresh;
         },
         [&] { return token; }, false, "<none>"},
        {"revoked: the new token", nullptr, [&] { return token; }, true, "<none>"},
        {"team published", nullptr, [&] { return teamToken; }, true, "team"},
        {"team deleted", [&] { ASSERT_FALSE(await(db->DeleteTeam(team->ID))); }, [&] { return teamToken; }, false,
         "<none>"},
    };
    for (const Case& c : cases) {
        // The token as it was before the write; the look-up is in the cache.
        const std::string tok = c.tok();
        lookup(tok);
        ASSERT_TRUE(cached(tok)) << c.what;
        if (c.write) c.write();
        auto hit = cached(tok);
        if (hit) {
            EXPECT_EQ(hit->TokenFound, c.tokenFound) << c.what << " (cache)";
            EXPECT_EQ(body(*hit), c.body) << c.what << " (cache)";
        }
        MockLookup m = lookup(tok);
        EXPECT_EQ(m.TokenFound, c.tokenFound) << c.what;
        EXPECT_EQ(body(m), c.body) << c.what;
        // Filled again, unless the token has no row any more (never held).
        hit = cached(tok);
        if (hit) {
            EXPECT_EQ(hit->TokenFound, c.tokenFound) << c.what << " (cache, filled again)";
            EXPECT_EQ(body(*hit), c.body) << c.what << " (cache, filled again)";
        }
    }
}

TEST_F(StoreMockCache, ExpiryIsJudgedAtEveryLookUp) {
    ASSERT_FALSE(await(db->SetMockExpiry(wsID, clock.load() + 2)));
    EXPECT_TRUE(lookup(token).TokenFound);
    struct Case {
        std::int64_t advance;
        bool found;
    };
    for (auto [advance, found] : {Case{0, true}, Case{1, true}, Case{1, false}}) {
        clock += advance;
        auto hit = cached(token);
        ASSERT_TRUE(hit) << "at +" << advance;
        EXPECT_EQ(hit->TokenFound, found) << clock.load();
    }
    // Never-expiring and negative expiries: the row answers for as long as it lives.
    for (std::int64_t expiry : {0, -5}) {
        ASSERT_FALSE(await(db->SetMockExpiry(wsID, expiry)));
        lookup(token);
        auto hit = cached(token);
        ASSERT_TRUE(hit);
        EXPECT_TRUE(hit->TokenFound) << expiry;
    }
}

TEST_F(StoreMockCache, AnotherConnectionsCommitEmptiesIt) {
    lookup(token);
    ASSERT_TRUE(cached(token));
    // Nothing written: the entries stay past several looks.
    std::this_thread::sleep_for(store::kOtherWritersCheck * 3);
    ASSERT_TRUE(cached(token));
    Sql(path).exec("UPDATE mock_endpoints SET body = 'outside'");
    bool emptied = false;
    for (int i = 0; i < 100 && !emptied; ++i) {
        emptied = !cached(token);
        if (!emptied) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(emptied);
    EXPECT_EQ(body(lookup(token)), "outside");
}

TEST_F(StoreMockCache, IsBounded) {
    store::MockCacheLimits limits;
    limits.endpoints = 3;
    limits.bytes = 64;
    limits.misses = 2;
    db->setMockCacheLimits(limits);
    std::string big(100, 'x');
    publish(wsID, {{"GET", "/big", 0, "", big, 0}, {"GET", "/1", 0, "", "1", 0}, {"GET", "/2", 0, "", "2", 0},
                   {"GET", "/3", 0, "", "3", 0}, {"GET", "/4", 0, "", "4", 0}});

    // Larger than the whole cache: still served, never held.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(body(lookup(token, "GET", "/big")), big);
    EXPECT_FALSE(cached(token, "GET", "/big"));

    // Past the count the cache starts again; what it holds stays right.
    for (const char* p : {"/1", "/2", "/3", "/4"}) EXPECT_EQ(body(lookup(token, "GET", p)), p + 1);
    EXPECT_FALSE(cached(token, "GET", "/1")) << "emptied when the fourth came";
    ASSERT_TRUE(cached(token, "GET", "/4"));
    EXPECT_EQ(body(*cached(token, "GET", "/4")), "4");

    // Misses past their bound go, and only they.
    for (const char* p : {"/x", "/y", "/z"}) lookup(token, "GET", p);
    EXPECT_FALSE(cached(token, "GET", "/x"));
    EXPECT_TRUE(cached(token, "GET", "/z"));
    EXPECT_TRUE(cached(token, "GET", "/4"));
    // So do they past their bytes; a miss longer than that bound is never held.
    limits.misses = 100;
    limits.missBytes = 40;
    db->setMockCacheLimits(limits);
    const std::string longPath = "/" + std::string(50, 'p'), path20 = "/" + std::string(19, 'q');
    for (const std::string& p : {longPath, path20}) EXPECT_TRUE(lookup(token, "GET", p).TokenFound);
    EXPECT_FALSE(cached(token, "GET", longPath));
    EXPECT_TRUE(cached(token, "GET", path20));
    lookup(token, "GET", path20 + "r");
    EXPECT_FALSE(cached(token, "GET", path20)) << "40 bytes passed: the misses went";
    EXPECT_TRUE(cached(token, "GET", path20 + "r"));
}

TEST_F(StoreMockCache, WhatThePreparerMadeTravelsWithTheEndpoint) {
    std::atomic<int> prepared{0};
    db->setMockPreparer([&](const Endpoint& e) {
        ++prepared;
        auto data = std::make_shared<const std::string>("prepared:" + e.Body);
        return std::pair<std::shared_ptr<const void>, std::size_t>(data, e.Body == "old" ? 10 : 1000);
    });
    MockLookup m = lookup(token);
    ASSERT_TRUE(m.Prepared);
    EXPECT_EQ(*static_cast<const std::string*>(m.Prepared.get()), "prepared:old");
    auto hit = cached(token);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->Prepared, m.Prepared) << "made once, shared";
    EXPECT_EQ(prepared.load(), 1);

    // Its bytes count towards the bound: past it the endpoint is served, not held.
    store::MockCacheLimits limits;
    limits.bytes = 500;
    db->setMockCacheLimits(limits);
    publish(wsID, {{"GET", "/a", 0, "", "new", 0}});
    m = lookup(token);
    ASSERT_TRUE(m.Prepared);
    EXPECT_EQ(*static_cast<const std::string*>(m.Prepared.get()), "prepared:new");
    EXPECT_FALSE(cached(token));
}

TEST_F(StoreMockCache, AClosedStoreAnswersNothingFromIt) {
    lookup(token);
    ASSERT_TRUE(cached(token));
    ASSERT_FALSE(db->Close());
    EXPECT_FALSE(cached(token));
    EXPECT_FALSE(await(db->ResolveAndFindMockEndpoint(token, "GET", "/a")));
}

// Readers on other threads while one writer (as the Store's thread does) drops the workspace and
// fills it again under a new token, over and over: a token never answers with the body of another
// generation (each body names the token it was published under), which it would if a reader
// paired a token from before a drop with an endpoint filled after it.
TEST(MockCacheRace, ReadersSeeWholeStates) {
    constexpr int kRounds = 40000;
    constexpr std::int64_t kWs = 7, kNow = 1000;
    store::MockCache cache;
    std::atomic<int> latest{0};
    std::atomic<bool> stop{false};
    std::atomic<long> faults{0}, hits{0};
    auto tokenOf = [](int n) { return "tok" + std::to_string(n); };
    auto fill = [&](int n) {
        auto ep = std::make_shared<Endpoint>();
        ep->Method = "GET";
        ep->Path = "/a";
        ep->Body = tokenOf(n);
        cache.put(tokenOf(n), kWs, 0, "GET", "/a", ep, {});
    };
    fill(0);
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            for (long i = 0; i < 50000000 && !stop.load(std::memory_order_relaxed); ++i) {
                std::string tok = tokenOf(latest.load(std::memory_order_relaxed) - static_cast<int>(i % 2));
                auto hit = cache.find(tok, "GET", "/a", kNow);
                if (!hit || !hit->tokenFound || !hit->endpoint) continue;
                ++hits;
                if (hit->endpoint->Body != tok) ++faults;
            }
        });
    }
    for (int n = 1; n <= kRounds; ++n) {
        cache.dropWorkspace(kWs);
        fill(n);
        latest.store(n, std::memory_order_relaxed);
    }
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(faults.load(), 0);
    EXPECT_GT(hits.load(), 0);
}

}  // namespace
}  // namespace tavirex::test
