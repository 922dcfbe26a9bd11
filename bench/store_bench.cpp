// The Store under load: sign-in token look-ups per second through the Store's thread from
// concurrent callers, and the time and memory of saving large workspace contents.
//
//   store_bench [lookups-per-caller] [callers] [io-threads]
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "store/store.hpp"

namespace asio = boost::asio;
using tavirex::store::Store;
using Clock = std::chrono::steady_clock;

namespace {

// Fills a temporary database with accounts and tokens, then times token look-ups and large
// workspace saves on a Store in this process. Look-ups are measured twice, once as separate
// awaited calls from concurrent coroutines and once as a loop inside a single job, so the gap
// between the two rates shows what the hand-over costs. The save phase reads this process's own
// RSS and peak from /proc, so the benchmark's content string is part of the figures. Set-up must
// come first, since the later phases use its tokens and the first account's workspace.
long statusKiB(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    std::size_t n = std::strlen(field);
    while (std::getline(in, line))
        if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':') return std::atol(line.c_str() + n + 1);
    return -1;
}

// Resets the peak RSS (VmHWM) to the current RSS.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Runs one awaitable to its end on a private io_context and blocks the calling thread meanwhile. T
// needs no default constructor because the result is built in the optional. The optional is filled
// only if the task finishes without throwing.
template <class T>
T await(asio::awaitable<T> task) {
    asio::io_context ioc;
    std::optional<T> out;
    asio::co_spawn(ioc, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); }, asio::detached);
    ioc.run();
    return std::move(*out);
}

}  // namespace

int main(int argc, char** argv) {
    const int perCaller = argc > 1 ? std::atoi(argv[1]) : 50000;
    const int callers = argc > 2 ? std::atoi(argv[2]) : 8;

    std::string dir = (std::filesystem::temp_directory_path() / "tavirex-bench-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so dir holds the real path afterwards.
    if (!::mkdtemp(dir.data())) return 1;
    auto opened = Store::Open(dir + "/bench.db");
    if (!opened) {
        std::fprintf(stderr, "open: %s\n", opened.error().message().c_str());
        return 1;
    }
    auto store = std::move(opened).value();

    // 1000 accounts with one sign-in token each.
    std::vector<std::string> tokens;
    std::int64_t firstWorkspace = 0;
    for (int i = 0; i < 1000; ++i) {
        std::string n = std::to_string(i);
        std::string email = "u";
        email.append(n).append("@example.com");
        auto u = await(store->CreateUser("user" + n, email, "pw"));
        tokens.push_back(*await(store->IssueToken(u->ID)));
        // at(0) relies on a new account already having a workspace; with an empty list it would
        // throw.
        if (i == 0) firstWorkspace = await(store->WorkspacesOfUser(u->ID))->at(0).ID;
    }

    // Look-ups: `callers` coroutines, each awaiting its look-ups one after the other, on an I/O
    // context run by as many threads as the server would use.
    {
        asio::io_context ioc;
        // Relaxed counting is enough, as the total is read only after the threads are joined.
        std::atomic<long> found{0};
        auto start = Clock::now();
        for (int c = 0; c < callers; ++c)
            asio::co_spawn(
                ioc,
                [&, c]() -> asio::awaitable<void> {
                    for (int i = 0; i < perCaller; ++i) {
                        // The factor spreads the callers over the 1000 tokens: caller 0 starts at
                        // 0, caller 1 at 919 and caller 2 at 838, so they do not ask for the same
                        // token in step.
                        auto u = co_await store->UserByToken(tokens[(c * 7919 + i) % tokens.size()]);
                        if (u) found.fetch_add(1, std::memory_order_relaxed);
                    }
                },
                asio::detached);
        unsigned threads = argc > 3 ? static_cast<unsigned>(std::atoi(argv[3]))
                                    : std::max(2u, std::thread::hardware_concurrency());
        std::vector<std::thread> pool;
        // The coroutines are spawned before the threads, because run() returns when there is no
        // work. It ends by itself once the last caller is done.
        for (unsigned t = 0; t < threads; ++t) pool.emplace_back([&] { ioc.run(); });
        for (auto& t : pool) t.join();
        double secs = seconds(Clock::now() - start);
        long total = static_cast<long>(perCaller) * callers;
        std::printf("UserByToken: %d callers x %d look-ups on %u I/O threads: %.0f look-ups/s (%ld found, %.3f s)\n",
                    callers, perCaller, threads, total / secs, found.load(), secs);
    }

    // The same look-ups inside one job: the cost of the query alone, without the hand-over.
    {
        const long total = static_cast<long>(perCaller) * callers;
        // The job captures total and tokens by reference, which holds because await blocks until
        // it has finished. Statement preparation and token digest are repeated for each look-up
        // and so count towards the time.
        auto job = [&](tavirex::store::Conn& conn) -> tavirex::store::Result<long> {
            long hits = 0;
            for (long i = 0; i < total; ++i) {
                auto st = conn.prepare(
                    "SELECT u.id, u.name, u.email FROM tokens t JOIN users u ON u.id = t.user_id WHERE t.token = ?");
                std::string digest = tavirex::store::tokenDigest(tokens[i % tokens.size()]);
                st->bind(1, digest);
                tavirex::store::Error err;
                if (st->step(err)) {
                    // Both columns are copied into strings, so fetching the text is part of the
                    // measured cost.
                    std::string name = st->text(1), email = st->text(2);
                    hits += !name.empty() && !email.empty();
                }
            }
            return hits;
        };
        auto start = Clock::now();
        long hits = *await(store->run(std::move(job)));
        double secs = seconds(Clock::now() - start);
        std::printf("UserByToken's query alone, %ld in one job: %.0f look-ups/s (%ld found)\n", total, total / secs,
                    hits);
    }

    // Large saves: time, peak RSS growth over the RSS before the content existed, and the RSS
    // left once the content is gone again.
    for (std::size_t mib : {5, 20}) {
        // Returns free heap pages to the system, so that memory left from the previous size does
        // not hide the growth of this one.
        malloc_trim(0);
        long before = statusKiB("VmRSS");
        resetPeak();
        Clock::duration took{};
        {
            std::string content(mib << 20, '\0');
            // Gives a repeating pattern of 26 letters, beginning a, f, k, since 31 mod 26 is 5.
            for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + (i * 31) % 26);
            auto start = Clock::now();
            // The content is moved in, so the call itself adds no second copy to the peak.
            auto saved = await(store->SaveWorkspace(firstWorkspace, std::move(content)));
            took = Clock::now() - start;
            if (!saved) {
                std::fprintf(stderr, "save: %s\n", saved.error().message().c_str());
                return 1;
            }
        }
        // Peak and RSS are taken before the read-back, whose own copy of the content would
        // otherwise count as part of the save.
        long peak = statusKiB("VmHWM");
        long after = statusKiB("VmRSS");
        auto start = Clock::now();
        std::size_t readBack = await(store->WorkspaceByID(firstWorkspace))->Data.size();
        double readSecs = seconds(Clock::now() - start);
        long afterRead = statusKiB("VmRSS");
        // Converts MiB to KiB, the unit of the RSS figures: 5 MiB is 5120 KiB, so a growth of
        // 10240 KiB prints as 2.00 x content. The content string itself accounts for about 1.00 of
        // that.
        double contentKiB = static_cast<double>(mib << 10);
        std::printf(
            "SaveWorkspace %zu MiB: %.1f ms, peak RSS growth %.0f KiB (%.2f x content), RSS after %+ld KiB; "
            "read back %zu bytes in %.1f ms, RSS after %+ld KiB\n",
            mib, seconds(took) * 1000, double(peak - before), (peak - before) / contentKiB, after - before, readBack,
            readSecs * 1000, afterRead - before);
    }

    // The store is closed before its directory is deleted.
    store->Close();
    std::filesystem::remove_all(dir);
    return 0;
}
