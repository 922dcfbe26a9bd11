/*
 * Answers requests for files beneath one root directory: serve() turns a path into a redirect, an
 * error, a listing or a file, with date preconditions and single byte ranges. open_entry() does
 * the look-up and gathers its findings in an Opened, which serve() then reads without touching the
 * path on disk again. Look-ups and reads share one pattern: try on the calling thread with
 * `nowait`, and on EAGAIN repeat the same call on the file threads, so each helper must report
 * "would wait" as EAGAIN and nothing else. Small files are answered from memory; larger ones
 * through send_file() or a loop of pieces.
 */
#include "httpkit/static_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "httpkit/http.hpp"

namespace tavirex::httpkit {
namespace asio = boost::asio;

namespace {

// Files up to this size are read whole with their look-up and answered in one write. Larger ones
// (and ranges of them) go from the page cache to the socket when the cache holds them, else in
// pieces read on the file threads.
constexpr std::uint64_t kWholeFileBytes = 16 * 1024;
// Both the size of a PieceBuffer and the most that serve() asks of one pread_into() call, so the
// two cannot drift apart.
constexpr std::size_t kPieceBytes = 128 * 1024;
// Caps what an idle thread keeps at 8 * 128 KiB = 1 MiB.
constexpr std::size_t kCachedBuffersPerThread = 8;
// How much open_entry() reads ahead of a large file of unknown extension, and how much
// sniff_content_type() looks at.
constexpr std::size_t kSniffBytes = 512;

// ASCII only and independent of the locale; bytes of UTF-8 sequences pass unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; }

// Sole owner of a file descriptor, closed on destruction; -1 stands for none. Declaring the moves
// removes the copies, so a descriptor cannot be closed twice. Descriptor 0 is valid, hence the >=
// 0 tests.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Setting -1 after the close makes a second reset(), or the destructor after it, do nothing.
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// Returns a raw descriptor that the caller must own, or -1 with errno left as the kernel set it,
// since open_root() and open_beneath() decide by errno what to do next.
int openat2_call(int dirfd, const char* name, int flags, std::uint64_t resolve) {
    // O_PATH takes no other open flags.
    if (!(flags & O_PATH)) flags |= O_NOCTTY;
    flags |= O_CLOEXEC;
    // Zeroed because the kernel rejects a non-zero mode when no file is being created.
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags);
    how.resolve = resolve;
    for (;;) {
        long fd = ::syscall(SYS_openat2, dirfd, name, &how, sizeof how);
        if (fd >= 0) return static_cast<int>(fd);
        if (errno == EINTR) continue;
        // Under RESOLVE_CACHED, EAGAIN means the lookup would have to wait for the disk; without
        // it, that a rename raced with the lookup, which is worth another try.
        if (errno == EAGAIN && !(resolve & RESOLVE_CACHED)) continue;
        return -1;
    }
}

// With `nowait`, a call that would have to wait for the disk fails with EAGAIN instead, so that an
// I/O thread can make it and hand the work to the file threads only when the kernel's caches do
// not hold the answer.

// Opens the root directory itself.
int open_root(const std::string& root, bool nowait) {
    // O_PATH is enough, as the descriptor only serves as the base for look-ups beneath it; it
    // needs no read permission on the root.
    int fd = openat2_call(AT_FDCWD, root.c_str(), O_PATH | O_DIRECTORY, nowait ? RESOLVE_CACHED : 0);
    // A kernel that lacks the call or the flag cannot answer from its caches, so this becomes
    // "would wait" and the caller repeats the look-up without `nowait`.
    if (fd < 0 && nowait && (errno == ENOSYS || errno == EINVAL)) errno = EAGAIN;
    // The root has no directory to be confined to, so a plain open is an equal substitute here.
    if (fd < 0 && !nowait && errno == ENOSYS) fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    return fd;
}

// Opens `rel` beneath the directory `dirfd`: no "..", absolute path or symbolic link may resolve
// outside it (EXDEV).
int open_beneath(int dirfd, const std::string& rel, int flags, bool nowait) {
    // An empty `rel` means the base directory itself; the kernel would fail an empty name with
    // ENOENT.
    const char* name = rel.empty() ? "." : rel.c_str();
    // Symbolic links that stay beneath the base are still followed; only leaving it, or passing
    // through a magic link such as those in /proc/self/fd, fails.
    std::uint64_t resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | (nowait ? RESOLVE_CACHED : 0);
    int fd = openat2_call(dirfd, name, flags, resolve);
    // Any result but ENOSYS is the kernel's verdict and final. Falling through on, say, EXDEV
    // would retry a refused path with the weaker plain open.
    if (fd >= 0 || errno != ENOSYS) {
        // Kernels before 5.12 do not know RESOLVE_CACHED.
        if (fd < 0 && nowait && errno == EINVAL) errno = EAGAIN;
        return fd;
    }
    // The fallback below has no way to promise that it won't wait, so it is left to the file
    // threads.
    if (nowait) {
        errno = EAGAIN;
        return -1;
    }
    // Kernels without openat2: open, then check where the descriptor really points.
    fd = ::openat(dirfd, name, flags | O_CLOEXEC | ((flags & O_PATH) ? 0 : O_NOCTTY));
    if (fd < 0) return -1;
    char link[64];
    char base_buf[PATH_MAX + 1], real_buf[PATH_MAX + 1];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
    // readlink() writes no terminating zero, so the returned counts are the only record of where
    // the texts end.
    ssize_t bn = ::readlink(link, base_buf, PATH_MAX);
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t rn = ::readlink(link, real_buf, PATH_MAX);
    if (bn <= 0 || rn <= 0) {
        ::close(fd);
        // Set after the close, which may itself change errno. Without a readable /proc the place
        // cannot be checked, and the open is refused.
        errno = EACCES;
        return -1;
    }
    std::string_view base(base_buf, static_cast<std::size_t>(bn)), real(real_buf, static_cast<std::size_t>(rn));
    // The byte after the prefix must be a slash: with base "/srv/www", "/srv/www/a" is inside but
    // "/srv/www2/a" is not, though it starts with the same text. Base "/" already ends in its
    // slash, so there any absolute path passes.
    bool inside = real == base || (real.starts_with(base) && (base == "/" || real[base.size()] == '/'));
    if (!inside) {
        ::close(fd);
        errno = EXDEV;
        return -1;
    }
    return fd;
}

// Reads up to `n` bytes at `off`; stops early only at the end of the file or on an error. With
// `nowait` only what the page cache holds is read; EAGAIN when that is not all.
bool pread_full(int fd, std::uint64_t off, std::size_t n, std::string& out, bool nowait) {
    // Grown to the full size first so the kernel can write into it, then cut to what was really
    // read on every way out. After a failure `out` holds the bytes got so far.
    out.resize(n);
    std::size_t got = 0;
    while (got < n) {
        iovec iov{out.data() + got, n - got};
        ssize_t r = ::preadv2(fd, &iov, 1, static_cast<off_t>(off + got), nowait ? RWF_NOWAIT : 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            // Some file systems do not support RWF_NOWAIT; that is not a read error, so it is
            // reported as "would wait" and the read is repeated on a file thread.
            if (nowait && (errno == EOPNOTSUPP || errno == EINVAL)) errno = EAGAIN;
            out.resize(got);
            return false;
        }
        // End of file counts as success with fewer bytes, so callers must go by out.size(), not by
        // `n`.
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return true;
}

// Reads up to `n` bytes at `off` into `buf`; the count, or -1 (errno set). `nowait` as above.
ssize_t pread_into(int fd, std::uint64_t off, std::size_t n, char* buf, bool nowait) {
    std::size_t got = 0;
    while (got < n) {
        iovec iov{buf + got, n - got};
        ssize_t r = ::preadv2(fd, &iov, 1, static_cast<off_t>(off + got), nowait ? RWF_NOWAIT : 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            if (nowait && (errno == EOPNOTSUPP || errno == EINVAL)) errno = EAGAIN;
            // Bytes already read are given up: if 64 KiB of a 128 KiB piece were cached, the
            // result is still -1, and serve() reads the piece again from the same offset.
            return -1;
        }
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

// Whether the page cache holds every page of the range, so that sending it cannot wait for the
// disk. False when the kernel cannot tell.
bool fully_cached(int fd, std::uint64_t off, std::uint64_t len) {
#ifndef SYS_cachestat
    // For headers that do not name the call yet. A kernel without it fails the call, which gives
    // false below.
    constexpr long SYS_cachestat = 451;
#endif
    struct {
        std::uint64_t off, len;
    } range{off, len};
    struct {
        std::uint64_t nr_cache, nr_dirty, nr_writeback, nr_evicted, nr_recently_evicted;
    } cs{};
    // Must come first: with `off` and `len` both 0 the page count below would wrap around, and the
    // kernel takes a length of 0 as "to the end of the file".
    if (len == 0) return true;
    if (::syscall(SYS_cachestat, fd, &range, &cs, 0) != 0) return false;
    static const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    // Counts pages touched, not bytes / page size. With 4096-byte pages, off 4000 and len 200 end
    // at byte 4199: 4199 / 4096 - 4000 / 4096 + 1 = 2 pages, although 200 bytes would fit in one.
    return cs.nr_cache >= (off + len - 1) / page - off / page + 1;
}

// Piece buffers, kept per thread for reuse: a fresh allocation of this size costs page faults
// and zeroing on every request. A buffer taken on one thread may come back on another.
class PieceBuffer {
public:
    // Takes the buffer returned last, the one most likely still in the CPU caches. Its old
    // contents are left in place, so only bytes written by the current read may be sent.
    PieceBuffer() {
        auto& cache = free_list();
        if (!cache.empty()) {
            buf_ = std::move(cache.back());
            cache.pop_back();
        } else {
            // Plain new[] leaves the bytes uninitialised; make_unique would zero all 128 KiB.
            buf_.reset(new char[kPieceBytes]);
        }
    }
    // Looks up the list of the thread it runs on, which need not be the constructor's. When that
    // list is full, `buf_` frees the memory as usual.
    ~PieceBuffer() {
        auto& cache = free_list();
        if (cache.size() < kCachedBuffersPerThread) cache.push_back(std::move(buf_));
    }
    PieceBuffer(const PieceBuffer&) = delete;
    PieceBuffer& operator=(const PieceBuffer&) = delete;
    char* data() { return buf_.get(); }

private:
    static std::vector<std::unique_ptr<char[]>>& free_list() {
        thread_local std::vector<std::unique_ptr<char[]>> cache;
        return cache;
    }
    std::unique_ptr<char[]> buf_;
};

// Trailing slashes are dropped first: "/a/b/" gives "b". For "/" the result is empty. It is a view
// into `p`, so `p` must outlive it.
std::string_view last_segment(std::string_view p) {
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    auto slash = p.rfind('/');
    return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

// A path for a Location header or an href: bytes outside the safe set are percent-escaped.
std::string escape_path(std::string_view p) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : p) {
        bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::strchr("-._~!$&'()*+,;=:@/", c) != nullptr;
        // strchr() also finds the terminating zero of its string, so a zero byte counts as safe
        // until it is excluded here.
        if (safe && c != 0) {
            out.push_back(char(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

// Both kinds of quote are escaped as well, so the result fits inside an attribute value as well as
// in text.
void append_html_escaped(std::string& out, std::string_view s) {
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&#34;"; break;
            case '\'': out += "&#39;"; break;
            default: out.push_back(c);
        }
    }
}

void redirect(Context& ctx, std::string_view location) {
    std::string loc = escape_path(location);
    // Added after the escaping, because its '?' must stay a separator and the raw query is already
    // in its encoded form.
    if (!ctx.req().raw_query.empty()) loc += "?" + ctx.req().raw_query;
    ctx.res().headers.set("Location", std::move(loc));
    ctx.status(301);
}

// Maps the errno from open_entry() to an answer. A name too long to exist counts as not found, and
// EXDEV, a path leading out of the root, as forbidden.
void error_answer(Context& ctx, int err) {
    switch (err) {
        case ENOENT:
        case ENOTDIR:
        case ENAMETOOLONG:
            ctx.text(404, "404 page not found");
            return;
        case EACCES:
        case EPERM:
        case EXDEV:
            ctx.text(403, "403 Forbidden");
            return;
        default:
            ctx.text(500, "500 Internal Server Error");
    }
}

struct Listed {
    std::string name;
    bool dir;
};

// Links are absolute, so they hold whether or not the directory was asked with its slash.
std::string listing_html(std::string_view dir, const std::vector<Listed>& entries) {
    std::string out = "<!doctype html>\n<meta charset=\"utf-8\">\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
    for (const auto& e : entries) {
        std::string name = e.name + (e.dir ? "/" : "");
        // Needs `dir` to end in a slash, which serve() sees to. The link is escaped twice for two
        // readers: escape_path() for the URL, then HTML escaping, since '&' and the single quote
        // pass through escape_path() unchanged.
        std::string href = escape_path(std::string(dir) + name);
        out += "<a href=\"";
        append_html_escaped(out, href);
        out += "\">";
        append_html_escaped(out, name);
        out += "</a>\n";
    }
    out += "</pre>\n";
    return out;
}

bool has_prefix_ci(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (lower(s[i]) != lower(prefix[i])) return false;
    return true;
}

// Digits only, with no sign or white space. A number that does not fit 64 bits gives false rather
// than a wrapped value, so parse_range() treats it as malformed.
bool parse_u64(std::string_view s, std::uint64_t& out) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

// Resolves "." and ".." by text alone, without the disk. The result starts with one slash and ends
// with one only for the root, so substr(1) of it is a relative path, empty for the root.
// "/a/../../b//c/" becomes "/b/c".
std::string clean_path(std::string_view p) {
    std::vector<std::string_view> segs;
    while (!p.empty()) {
        auto slash = p.find('/');
        std::string_view seg = p.substr(0, slash);
        p = slash == std::string_view::npos ? std::string_view() : p.substr(slash + 1);
        if (seg.empty() || seg == ".") continue;
        if (seg == "..") {
            // A ".." with nothing left to remove is dropped, so the result cannot climb above the
            // root.
            if (!segs.empty()) segs.pop_back();
            continue;
        }
        segs.push_back(seg);
    }
    std::string out;
    for (auto s : segs) {
        out.push_back('/');
        out += s;
    }
    return out.empty() ? "/" : out;
}

// Empty when the extension is missing or unknown, which tells the callers to sniff the content.
// Only the last extension counts: "a.tar.gz" is looked up as ".gz".
std::string_view content_type_by_extension(std::string_view name) {
    static constexpr std::pair<std::string_view, std::string_view> table[] = {
        {".avif", "image/avif"},
        {".bmp", "image/bmp"},
        {".css", "text/css; charset=utf-8"},
        {".csv", "text/csv; charset=utf-8"},
        {".gif", "image/gif"},
        {".gz", "application/gzip"},
        {".htm", "text/html; charset=utf-8"},
        {".html", "text/html; charset=utf-8"},
        {".ico", "image/vnd.microsoft.icon"},
        {".jpeg", "image/jpeg"},
        {".jpg", "image/jpeg"},
        {".js", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".md", "text/markdown; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".mp3", "audio/mpeg"},
        {".mp4", "video/mp4"},
        {".oga", "audio/ogg"},
        {".ogg", "audio/ogg"},
        {".ogv", "video/ogg"},
        {".otf", "font/otf"},
        {".pdf", "application/pdf"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".tar", "application/x-tar"},
        {".ttf", "font/ttf"},
        {".txt", "text/plain; charset=utf-8"},
        {".wasm", "application/wasm"},
        {".wav", "audio/wav"},
        {".weba", "audio/webm"},
        {".webm", "video/webm"},
        {".webmanifest", "application/manifest+json"},
        {".webp", "image/webp"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".xml", "text/xml; charset=utf-8"},
        {".zip", "application/zip"},
    };
    std::string_view base = last_segment(name);
    auto dot = base.rfind('.');
    if (dot == std::string_view::npos) return {};
    std::string ext(base.substr(dot));
    // The table is compared byte for byte, so its keys must stay in lower case.
    for (char& c : ext) c = lower(c);
    for (const auto& [e, type] : table)
        if (e == ext) return type;
    return {};
}

// The first match wins: byte-order marks, markup, signatures, then the search for binary control
// bytes. There is always an answer; empty content comes out as plain text.
std::string_view sniff_content_type(std::string_view head) {
    if (head.size() > kSniffBytes) head = head.substr(0, kSniffBytes);
    auto starts = [&](std::string_view sig) { return head.starts_with(sig); };

    // Byte-order marks.
    if (starts("\xFE\xFF")) return "text/plain; charset=utf-16be";
    if (starts("\xFF\xFE")) return "text/plain; charset=utf-16le";
    if (starts("\xEF\xBB\xBF")) return "text/plain; charset=utf-8";

    // Markup, after leading white space; a tag name must end in a space or '>'.
    std::string_view t = head;
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t' || t.front() == '\n' || t.front() == '\r' ||
                          t.front() == '\f'))
        t.remove_prefix(1);
    static constexpr std::string_view html_tags[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME",
                                                     "<H1", "<DIV", "<FONT", "<TABLE", "<A", "<STYLE",
                                                     "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};
    for (auto tag : html_tags) {
        // The byte after the tag keeps short tags from matching longer words: "<b>" is HTML, while
        // "<base" does not match "<B".
        if (has_prefix_ci(t, tag) && t.size() > tag.size() && (t[tag.size()] == ' ' || t[tag.size()] == '>'))
            return "text/html; charset=utf-8";
    }
    if (t.starts_with("<?xml")) return "text/xml; charset=utf-8";

    struct Sig {
        std::string_view bytes;
        std::string_view type;
    };
    // Signatures that start with a zero byte give their length, because a string_view made from
    // the bare literal would be empty and match every file. "\x00" and "asm" are separate literals
    // since the 'a' would otherwise be read as another hex digit.
    static constexpr Sig sigs[] = {
        {"%PDF-", "application/pdf"},
        {"%!PS-Adobe-", "application/postscript"},
        {"GIF87a", "image/gif"},
        {"GIF89a", "image/gif"},
        {"\x89PNG\r\n\x1A\n", "image/png"},
        {"\xFF\xD8\xFF", "image/jpeg"},
        {"BM", "image/bmp"},
        {std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
        {std::string_view("\x00\x00\x02\x00", 4), "image/x-icon"},
        {"OggS\x00", "application/ogg"},
        {"ID3", "audio/mpeg"},
        {"\x1A\x45\xDF\xA3", "video/webm"},
        {std::string_view("\x00" "asm", 4), "application/wasm"},
        {"PK\x03\x04", "application/zip"},
        {"\x1F\x8B\x08", "application/x-gzip"},
        {"Rar!\x1A\x07", "application/x-rar-compressed"},
        {"wOFF", "font/woff"},
        {"wOF2", "font/woff2"},
        {"OTTO", "font/otf"},
        {std::string_view("\x00\x01\x00\x00", 4), "font/ttf"},
    };
    for (const auto& s : sigs)
        if (starts(s.bytes)) return s.type;
    // Bytes 4 to 7 of a RIFF file are its size, which varies; the kind of content stands after
    // them.
    if (head.size() >= 12 && starts("RIFF")) {
        std::string_view kind = head.substr(8, 4);
        if (kind == "WEBP") return "image/webp";
        if (kind == "WAVE") return "audio/wave";
        if (kind == "AVI ") return "video/avi";
    }
    // An MP4 file begins with a four-byte box size, so its marker is at offset 4 and the brand at
    // 8.
    if (head.size() >= 12 && head.substr(4, 4) == "ftyp") {
        if (head.substr(8, 3) == "mp4" || head.substr(8, 4) == "isom") return "video/mp4";
    }

    for (unsigned char c : head) {
        // Tab, line feed, form feed, carriage return and escape (0x1B) are left out, as they occur
        // in plain text. Bytes from 0x80 up count as text too.
        bool binary = c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
        if (binary) return "application/octet-stream";
    }
    return "text/plain; charset=utf-8";
}

std::string format_http_date(std::time_t t) {
    std::tm tm{};
    // gmtime_r() fills the caller's own struct; gmtime() would share one between threads.
    gmtime_r(&t, &tm);
    char buf[40];
    std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return std::string(buf, n);
}

std::optional<std::time_t> parse_http_date(std::string_view s) {
    std::string text(trim_ows(s));
    // The three date forms HTTP knows: the current one, the older one with a two-digit year, and
    // that of C's asctime().
    for (const char* fmt : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
        // Fresh for each format, since a failed attempt may have filled some fields already.
        std::tm tm{};
        const char* end = ::strptime(text.c_str(), fmt, &tm);
        // The whole text must be used up, so a date with anything after it is not accepted.
        // timegm() reads the fields as UTC, whatever the local time zone.
        if (end && *end == '\0') return ::timegm(&tm);
    }
    return std::nullopt;
}

// For a size of 1000: "bytes=0-99" gives {0, 100}, "bytes=900-" gives {900, 100}, "bytes=-200"
// gives {800, 200}, and "bytes=1000-" is unsatisfiable. Malformed headers, other units and lists
// of ranges give `none`, for which serve() sends the whole file. `out` is written only for
// `single`.
RangeKind parse_range(std::string_view header, std::uint64_t size, ByteRange& out) {
    header = trim_ows(header);
    if (!has_prefix_ci(header, "bytes=")) return RangeKind::none;
    std::string_view set = trim_ows(header.substr(6));
    if (set.find(',') != std::string_view::npos) return RangeKind::none;
    auto dash = set.find('-');
    if (dash == std::string_view::npos) return RangeKind::none;
    std::string_view a = trim_ows(set.substr(0, dash)), b = trim_ows(set.substr(dash + 1));
    std::uint64_t first = 0, last = 0;
    if (a.empty()) {
        // The last n bytes.
        std::uint64_t n = 0;
        if (!parse_u64(b, n)) return RangeKind::none;
        if (n == 0 || size == 0) return RangeKind::unsatisfiable;
        // Asking for more than the file has gives all of it; without this, size - n would wrap
        // around.
        if (n > size) n = size;
        out = {size - n, n};
        return RangeKind::single;
    }
    if (!parse_u64(a, first)) return RangeKind::none;
    if (b.empty()) {
        last = size == 0 ? 0 : size - 1;
    } else {
        if (!parse_u64(b, last) || last < first) return RangeKind::none;
        // An end past the file is cut to its last byte: "bytes=900-5000" of 1000 bytes ends at
        // 999.
        if (size > 0 && last >= size) last = size - 1;
    }
    // Must precede the subtraction below: cutting `last` may have left it under `first`, as for
    // "bytes=2000-5000" of 1000 bytes. It also catches every start in an empty file.
    if (first >= size) return RangeKind::unsatisfiable;
    out = {first, last - first + 1};
    return RangeKind::single;
}

// ---- StaticFiles ----

struct StaticFiles::Opened {
    int error = 0;      // errno of the failure, or 0
    bool dir = false;   // the path names a directory
    bool file = false;  // a regular file is open in `fd` (the directory's index.html for a directory)
    // Must stay open until serve() has sent the last piece; only the number is handed to the reads
    // and to send_file().
    Fd fd;
    // Describes what is answered: the file, index.html in place of its directory, or the directory
    // itself for a listing. Last-Modified and the date preconditions come from it.
    struct stat st {};
    std::string name;  // the served file's name, for its content type
    std::string data;  // the whole file when small, else its first bytes when the type is sniffed
    bool whole = false;
    std::vector<Listed> entries;  // a directory without index.html
    std::string path;             // the path served, after the page rules
    bool slash = false;           // it ends with '/'
    bool index_redirect = false;  // it ends with "/index.html"
};

StaticFiles::StaticFiles(std::string root, unsigned file_threads, bool use_kernel_caches)
    : root_(std::move(root)), pool_(file_threads), use_caches_(use_kernel_caches) {}

// Work on the pool reads `root_` through open_entry(), so the pool is joined before the members
// are destroyed.
StaticFiles::~StaticFiles() {
    pool_.stop();
    pool_.join();
}

// Opens with O_PATH, so a file without read permission is still reported by its kind. `unknown`
// comes only with `nowait` and asks for a second call without it; other failures count as
// `missing`.
EntryKind StaticFiles::kind(std::string_view rel, bool nowait) const {
    Fd root(open_root(root_, nowait));
    if (!root) return nowait && errno == EAGAIN ? EntryKind::unknown : EntryKind::missing;
    Fd f(open_beneath(root.get(), std::string(rel), O_PATH, nowait));
    if (!f) return nowait && errno == EAGAIN ? EntryKind::unknown : EntryKind::missing;
    struct stat st {};
    if (::fstat(f.get(), &st) != 0) return EntryKind::missing;
    if (S_ISDIR(st.st_mode)) return EntryKind::directory;
    if (S_ISREG(st.st_mode)) return EntryKind::file;
    return EntryKind::other;
}

// Runs the whole look-up in one call, on an I/O thread with `nowait` or on a file thread without.
// Each step that would wait gives up with EAGAIN, and the second run starts again from `path`, so
// nothing of the first attempt is carried over.
StaticFiles::Opened StaticFiles::open_entry(const std::string& path, PageRules rules, bool nowait) const {
    Opened o;
    o.path = path;
    auto fail = [&](int err) {
        // 0 means success in `error`, so a failure that left no errno must still become non-zero.
        o.error = err ? err : EIO;
        return std::move(o);
    };
    Fd root(open_root(root_, nowait));
    if (!root) return fail(errno);
    std::string rel = clean_path(o.path).substr(1);
    // O_NONBLOCK: opening a FIFO must not wait for a writer.
    Fd f(open_beneath(root.get(), rel, O_RDONLY | O_NONBLOCK, nowait));
    // Kept aside because later calls overwrite errno, while the page rules may still need this
    // first failure.
    int open_err = f ? 0 : errno;
    if (!f && nowait && open_err == EAGAIN) return fail(EAGAIN);

    if (rules.pages && !rel.empty()) {
        // A directory is served as if asked with its slash; "/pricing" finds pricing.html.
        struct stat st {};
        bool is_dir = false;
        if (f) {
            is_dir = ::fstat(f.get(), &st) == 0 && S_ISDIR(st.st_mode);
        } else if (open_err == EACCES) {
            // A directory that cannot be read can still be recognised through O_PATH. Without
            // this, "/private" would be answered with private.html beside it instead of 403.
            Fd p(open_beneath(root.get(), rel, O_PATH, nowait));
            if (!p && nowait && errno == EAGAIN) return fail(EAGAIN);
            is_dir = p && ::fstat(p.get(), &st) == 0 && S_ISDIR(st.st_mode);
        }
        if (is_dir) {
            o.path += "/";
        } else if (last_segment("/" + rel).find('.') == std::string_view::npos) {
            // Tried even when `rel` itself opened, so pricing.html wins over a plain file named
            // "pricing".
            Fd h(open_beneath(root.get(), rel + ".html", O_RDONLY | O_NONBLOCK, nowait));
            int html_err = h ? 0 : errno;
            if (!h && nowait && html_err == EAGAIN) return fail(EAGAIN);
            // A page that exists but cannot be opened is taken over along with its error, so
            // "/pricing" answers 403 for an unreadable pricing.html, not 404.
            if (h || (html_err != ENOENT && html_err != ENOTDIR)) {
                o.path += ".html";
                std::string served = clean_path(o.path).substr(1);
                if (served == rel + ".html") {
                    f = std::move(h);
                    open_err = html_err;
                } else {
                    // "/pricing/" becomes "/pricing/.html": another entry.
                    f = Fd(open_beneath(root.get(), served, O_RDONLY | O_NONBLOCK, nowait));
                    open_err = f ? 0 : errno;
                    if (!f && nowait && open_err == EAGAIN) return fail(EAGAIN);
                }
                rel = std::move(served);
            }
        }
    }
    // serve() has already caught paths asked with this ending; here it comes from the page rules,
    // as when "/docs/index" has become "/docs/index.html".
    if (o.path.ends_with("/index.html")) {
        o.index_redirect = true;
        return o;
    }
    o.slash = o.path.back() == '/';
    if (!f) return fail(open_err);
    if (::fstat(f.get(), &o.st) != 0) return fail(errno);
    o.name = std::string(last_segment("/" + rel));

    if (S_ISDIR(o.st.st_mode)) {
        o.dir = true;
        // serve() will redirect to the path with its slash, so neither index.html nor the entries
        // are needed.
        if (!o.slash) return o;
        std::string index = rel.empty() ? "index.html" : rel + "/index.html";
        Fd i(open_beneath(root.get(), index, O_RDONLY | O_NONBLOCK, nowait));
        struct stat ist {};
        if (!i && nowait && errno == EAGAIN) return fail(EAGAIN);
        if (i && ::fstat(i.get(), &ist) == 0 && S_ISREG(ist.st_mode)) {
            o.fd = std::move(i);
            o.st = ist;
            o.name = "index.html";
            o.file = true;
        } else if (!i && (errno == EACCES || errno == EPERM)) {
            // An index.html that may not be read gives 403; the listing is not shown in its place.
            return fail(EACCES);
        } else {
            // Reading a directory may wait for the disk: always done on the file threads.
            if (nowait) return fail(EAGAIN);
            // fdopendir() takes over its descriptor and closedir() closes it, so it gets a
            // duplicate; `f` is still needed for fstatat() and closes itself.
            int dfd = ::dup(f.get());
            if (dfd < 0) return fail(errno);
            DIR* d = ::fdopendir(dfd);
            if (!d) {
                int err = errno;
                ::close(dfd);
                return fail(err);
            }
            ::rewinddir(d);
            while (dirent* e = ::readdir(d)) {
                std::string_view n = e->d_name;
                if (n == "." || n == "..") continue;
                bool is_dir = e->d_type == DT_DIR;
                // Some file systems leave the type unknown, and a link is shown as what it points
                // to. A link whose target cannot be reached is listed as a plain entry.
                if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
                    struct stat es {};
                    is_dir = ::fstatat(f.get(), e->d_name, &es, 0) == 0 && S_ISDIR(es.st_mode);
                }
                o.entries.push_back(Listed{std::string(n), is_dir});
            }
            ::closedir(d);
            std::sort(o.entries.begin(), o.entries.end(),
                      [](const Listed& a, const Listed& b) { return a.name < b.name; });
            return o;
        }
    } else if (S_ISREG(o.st.st_mode)) {
        // A file asked with a slash is only redirected by serve(), so it is not read and `fd`
        // stays empty.
        if (o.slash) {
            o.file = true;
            return o;
        }
        o.fd = std::move(f);
        o.file = true;
    } else {
        // FIFOs, sockets and devices are answered with 403.
        return fail(EACCES);
    }

    auto size = static_cast<std::uint64_t>(o.st.st_size);
    if (size <= kWholeFileBytes) {
        // If the file shrank since fstat(), `data` is shorter than `size`; serve() therefore takes
        // the length of a whole file from `data`.
        if (!pread_full(o.fd.get(), 0, static_cast<std::size_t>(size), o.data, nowait)) return fail(errno);
        o.whole = true;
    } else if (content_type_by_extension(o.name).empty()) {
        if (!pread_full(o.fd.get(), 0, kSniffBytes, o.data, nowait)) return fail(errno);
    }
    return o;
}

asio::awaitable<void> StaticFiles::serve(Context& ctx, std::string path, PageRules rules) {
    const Request& req = ctx.req();
    if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
    if (path.ends_with("/index.html")) {
        redirect(ctx, "./");
        co_return;
    }
    // First from the kernel's caches on this thread; on the file threads when that would wait.
    Opened o;
    if (use_caches_) o = open_entry(path, rules, true);
    // The lambda may hold references because this coroutine, which owns `path` and `rules`, stays
    // suspended until the result is in.
    if (!use_caches_ || o.error == EAGAIN) o = co_await run([&] { return open_entry(path, rules, false); });
    if (o.index_redirect) {
        redirect(ctx, "./");
        co_return;
    }
    if (o.error) {
        error_answer(ctx, o.error);
        co_return;
    }
    // From here on the path is the one after the page rules, such as "/pricing.html" for
    // "/pricing".
    path = std::move(o.path);
    const bool slash = o.slash;
    if (o.dir && !slash) {
        // A relative location keeps whatever comes before the last segment: "docs/" seen from
        // "/a/docs" leads to "/a/docs/".
        redirect(ctx, std::string(last_segment(path)) + "/");
        co_return;
    }
    if (!o.dir && slash) {
        // The trailing slash makes the file name count as a directory, so one step up is needed:
        // "../b.txt" from "/a/b.txt/" leads to "/a/b.txt".
        redirect(ctx, "../" + std::string(last_segment(clean_path(path))));
        co_return;
    }

    Headers& out = ctx.res().headers;
    const bool get_or_head = req.method == "GET" || req.method == "HEAD";
    // Whole seconds, as HTTP dates carry no fraction; with one, a file would seem newer than its
    // own Last-Modified. A time of 0 or less counts as unknown and takes no part in the date
    // checks.
    const std::time_t mtime = o.st.st_mtim.tv_sec;
    if (mtime > 0) out.set("Last-Modified", format_http_date(mtime));

    // Preconditions. No entity tags are sent, so only "*" can match one.
    if (req.headers.has("If-Match")) {
        if (trim_ows(req.headers.get("If-Match")) != "*") {
            ctx.text(412, "412 Precondition Failed");
            co_return;
        }
    } else if (auto ius = parse_http_date(req.headers.get("If-Unmodified-Since")); ius && mtime > 0 && mtime > *ius) {
        ctx.text(412, "412 Precondition Failed");
        co_return;
    }
    // Its mere presence switches If-Modified-Since off: a tag other than "*" cannot match, so the
    // request goes on to a full answer.
    if (req.headers.has("If-None-Match")) {
        if (trim_ows(req.headers.get("If-None-Match")) == "*") {
            if (get_or_head) ctx.status(304);
            else ctx.text(412, "412 Precondition Failed");
            co_return;
        }
    } else if (get_or_head && mtime > 0) {
        // Equality means unchanged, since clients send back the Last-Modified they were given.
        if (auto ims = parse_http_date(req.headers.get("If-Modified-Since")); ims && mtime <= *ims) {
            ctx.status(304);
            co_return;
        }
    }

    // Redirects are done, so what is not a file here is a directory asked with its slash and
    // lacking an index.html.
    if (!o.file) {
        // The page rules may have added a second slash ("/docs//"); cleaning gives one canonical
        // prefix for the links, to which the final slash is put back.
        std::string dir = clean_path(path);
        if (dir.back() != '/') dir.push_back('/');
        ctx.send(200, "text/html; charset=utf-8", listing_html(dir, o.entries));
        co_return;
    }

    std::string_view type = content_type_by_extension(o.name);
    if (type.empty()) type = sniff_content_type(o.data);
    out.set("Content-Type", std::string(type));
    out.set("Accept-Ranges", "bytes");

    const auto size = static_cast<std::uint64_t>(o.st.st_size);
    std::uint64_t first = 0, length = o.whole ? o.data.size() : size;
    int status = 200;
    if (get_or_head && req.headers.has("Range")) {
        bool honour = true;
        if (req.headers.has("If-Range")) {
            auto when = parse_http_date(req.headers.get("If-Range"));
            // If-Range must match the date exactly. An entity tag does not parse as a date, so it
            // yields the whole file with 200 instead of a part that may belong to another version.
            honour = when && mtime > 0 && *when == mtime;
        }
        ByteRange range;
        RangeKind kind = honour ? parse_range(req.headers.get("Range"), length, range) : RangeKind::none;
        if (kind == RangeKind::unsatisfiable) {
            out.remove("Content-Type");
            out.remove("Accept-Ranges");
            out.set("Content-Range", "bytes */" + std::to_string(length));
            ctx.text(416, "416 Requested Range Not Satisfiable");
            co_return;
        }
        if (kind == RangeKind::single) {
            // The last position is inclusive, hence the -1: {0, 100} of 1000 bytes is written
            // "bytes 0-99/1000".
            out.set("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                         std::to_string(range.first + range.length - 1) + "/" +
                                         std::to_string(length));
            first = range.first;
            length = range.length;
            status = 206;
        }
    }
    ctx.status(status);

    if (o.whole) {
        // The whole file is moved without a copy; a range is copied out of it.
        ctx.res().body = first == 0 && length == o.data.size() ? std::move(o.data) : o.data.substr(first, length);
        co_return;
    }
    out.set("Content-Length", std::to_string(length));
    // HEAD gets the same header fields as GET, length included, but no bytes are read.
    if (req.method == "HEAD") co_return;

    // Large files go out piece by piece; a file that shrinks meanwhile ends the connection, since
    // its length was already promised.
    const int fd = o.fd.get();
    // Checked first because sending pages the cache lacks would make this I/O thread wait for the
    // disk. Only `unsupported` goes on to the loop, which starts again at `first`; any other
    // result ends the answer here.
    if (use_caches_ && fully_cached(fd, first, length)) {
        auto sent = co_await ctx.send_file(fd, first, length);
        if (sent != Context::FileSend::unsupported) co_return;
    }
    PieceBuffer buf;
    std::uint64_t off = first, left = length;
    if (!co_await ctx.flush()) co_return;
    while (left > 0) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kPieceBytes));
        ssize_t n = -1;
        // Preset so that with the caches off, where no first read is made, the test below still
        // sends the read to the file threads.
        errno = EAGAIN;
        if (use_caches_) n = pread_into(fd, off, want, buf.data(), true);
        if (n < 0 && errno == EAGAIN) n = co_await run([&] { return pread_into(fd, off, want, buf.data(), false); });
        // Only `n` is judged: the read may have run on a file thread, whose errno is not visible
        // here. 0 means the file ended before the promised length.
        if (n <= 0) {
            ctx.drop_connection();
            co_return;
        }
        if (!co_await ctx.write(std::string_view(buf.data(), static_cast<std::size_t>(n)))) co_return;
        // Advances by what was read, not by `want`, as a piece may come up short. A length of
        // 300000 goes out as 131072, 131072 and 37856 bytes.
        off += static_cast<std::uint64_t>(n);
        left -= static_cast<std::uint64_t>(n);
    }
}

}  // namespace tavirex::httpkit
