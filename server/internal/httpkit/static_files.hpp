// A static file server over one directory. Request paths are cleaned as rooted paths and files
// are opened beneath the directory, so neither ".." nor a symbolic link leads outside it. Lookups
// and reads that the kernel's caches can answer are made on the I/O thread without waiting
// (RESOLVE_CACHED, RWF_NOWAIT, and a cached file goes out with sendfile); whatever would wait
// for the disk goes to a small pool of file threads, and large files then go out in pieces.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "httpkit/context.hpp"

namespace tavirex::httpkit {

// `p` as a rooted path: "." and ".." resolved without climbing above "/", repeated slashes
// collapsed, no trailing slash (except for "/" itself).
std::string clean_path(std::string_view p);

// The content type for a file name's extension (letter case ignored), or "" when unknown.
std::string_view content_type_by_extension(std::string_view name);
// The content type detected from the first bytes of a file (up to 512 are looked at).
std::string_view sniff_content_type(std::string_view head);

// An HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT"); parsing also takes the two obsolete forms.
std::string format_http_date(std::time_t t);
std::optional<std::time_t> parse_http_date(std::string_view s);

// One byte range of a Range header against a resource of `size` bytes.
struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t length = 0;
};
enum class RangeKind { none, single, unsatisfiable };
// `none` for a missing, malformed or multi-range header (the whole resource is then served).
RangeKind parse_range(std::string_view header, std::uint64_t size, ByteRange& out);

// The kind of an entry beneath a directory, symbolic links inside it followed; `unknown` when
// finding out would have to wait for the disk.
enum class EntryKind { missing, file, directory, other, unknown };

// Conveniences for the addresses of a site's pages. With `pages`, a path naming a directory is
// served as if it ended with '/', and a path whose last segment has no '.' and names no
// directory is served as the same path with ".html" when such an entry exists.
struct PageRules {
    bool pages = false;
};

class StaticFiles {
public:
    // Without `use_kernel_caches` every look-up and read goes through the file threads.
    explicit StaticFiles(std::string root, unsigned file_threads = 4, bool use_kernel_caches = true);
    ~StaticFiles();
    StaticFiles(const StaticFiles&) = delete;
    StaticFiles& operator=(const StaticFiles&) = delete;

    const std::string& root() const { return root_; }
    bool uses_kernel_caches() const { return use_caches_; }

    // Answers the request for `path` (percent-decoded; the request's own path or a rewrite of it).
    boost::asio::awaitable<void> serve(Context& ctx, std::string path, PageRules rules = {});

    // What `rel` (a cleaned path relative to the root) names. With `nowait` it answers only from
    // the kernel's caches (else `unknown`) and may run on an I/O thread; without, it may block:
    // call it through run().
    EntryKind kind(std::string_view rel, bool nowait = false) const;

    // Runs blocking filesystem work on the file threads and resumes the caller on its own executor.
    template <class F>
    boost::asio::awaitable<std::invoke_result_t<F&>> run(F f) {
        using R = std::invoke_result_t<F&>;
        co_return co_await boost::asio::co_spawn(
            pool_, [&f]() -> boost::asio::awaitable<R> { co_return f(); }, boost::asio::use_awaitable);
    }

private:
    struct Opened;
    Opened open_entry(const std::string& path, PageRules rules, bool nowait) const;

    std::string root_;
    boost::asio::thread_pool pool_;
    bool use_caches_;
};

}  // namespace tavirex::httpkit
