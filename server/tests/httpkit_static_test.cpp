// The static file server: its pure helpers, then the server itself on a bare router.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "httpkit/static_files.hpp"
#include "support/test_server.hpp"

using namespace tavirex;
using namespace tavirex::httpkit;
namespace fs = std::filesystem;

// The result always begins with a slash and never climbs above the root, whatever the input. Only
// the root itself keeps a slash at the end.
TEST(CleanPath, StaysRooted) {
    struct Case {
        std::string in, want;
    };
    // For "/a/b/../../../.." the first two steps up remove b and a, and the other two have nothing
    // left to remove, so "/" remains. Only a segment of exactly two dots goes up; "..a", "b.." and
    // "..." are ordinary names.
    for (const Case& c : std::vector<Case>{
             {"", "/"}, {"/", "/"}, {"//", "/"}, {"/a/b/", "/a/b"}, {"a/b", "/a/b"}, {"/a//b///c", "/a/b/c"},
             {"/./a/./b/.", "/a/b"}, {"/a/../b", "/b"}, {"/../../etc/passwd", "/etc/passwd"},
             {"/a/b/../../../..", "/"}, {"/..a/b..", "/..a/b.."}, {"/...", "/..."},
         })
        EXPECT_EQ(clean_path(c.in), c.want) << c.in;
}

TEST(ContentType, ByExtensionThenSniffed) {
    EXPECT_EQ(content_type_by_extension("/x/app.JS"), "text/javascript; charset=utf-8");
    EXPECT_EQ(content_type_by_extension("index.html"), "text/html; charset=utf-8");
    EXPECT_EQ(content_type_by_extension("a.css"), "text/css; charset=utf-8");
    EXPECT_EQ(content_type_by_extension("logo.svg"), "image/svg+xml");
    EXPECT_EQ(content_type_by_extension("font.woff2"), "font/woff2");
    EXPECT_EQ(content_type_by_extension("mod.wasm"), "application/wasm");
    // An empty result means that the name does not settle the type. In "dir.d/README" the dot
    // belongs to the directory, so it must not be taken for an extension.
    EXPECT_EQ(content_type_by_extension("README"), "");
    EXPECT_EQ(content_type_by_extension("dir.d/README"), "");
    EXPECT_EQ(content_type_by_extension("x.unknownext"), "");

    struct Case {
        std::string head, want;
    };
    // The strings with zero bytes inside are given a length, since a string built from a plain
    // literal would stop at the first zero. "<pre>" next to "<p>" checks that a tag name must
    // match whole, and one zero byte in otherwise readable text makes it binary.
    for (const Case& c : std::vector<Case>{
             {"  <!DOCTYPE html><html>", "text/html; charset=utf-8"},
             {"<html>", "text/html; charset=utf-8"},
             {"<p>hi", "text/html; charset=utf-8"},
             {"<pre>hi", "text/plain; charset=utf-8"},
             {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
             {"%PDF-1.7", "application/pdf"},
             {"\x89PNG\r\n\x1A\nrest", "image/png"},
             {"GIF89a...", "image/gif"},
             {"\xFF\xD8\xFF\xE0", "image/jpeg"},
             {std::string("RIFF\0\0\0\0WEBPVP8 ", 16), "image/webp"},
             {std::string("\0asm\1\0\0\0", 8), "application/wasm"},
             {"PK\x03\x04", "application/zip"},
             {"\xEF\xBB\xBFtext", "text/plain; charset=utf-8"},
             {"plain words\n", "text/plain; charset=utf-8"},
             {"", "text/plain; charset=utf-8"},
             {std::string("bin\0ary", 7), "application/octet-stream"},
         })
        EXPECT_EQ(sniff_content_type(c.head), c.want) << c.head;
}

TEST(HttpDate, FormatsAndParsesAllThreeForms) {
    EXPECT_EQ(format_http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    // The same second in the three forms HTTP allows. The second has a two-digit year, where 94
    // must become 1994, and the third pads the day with a space and names no zone.
    for (std::string s : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"})
        EXPECT_EQ(parse_http_date(s), std::optional<std::time_t>(784111777)) << s;
    // The whole string has to match: text after a valid date, or a missing time, makes the parse
    // fail instead of giving a partial result.
    for (std::string s : {"", "yesterday", "Sun, 06 Nov 1994 08:49:37 GMT trailing", "Sun, 06 Nov 1994"})
        EXPECT_FALSE(parse_http_date(s)) << s;
}

TEST(Range, SingleRangesOnly) {
    struct Case {
        std::string header;
        std::uint64_t size;
        RangeKind kind;
        std::uint64_t first, length;
    };
    // In "bytes=90-500" of 100 bytes the end is cut to 99, so the length is 99 - 90 + 1 = 10. A
    // suffix longer than the file gives the whole file. A well-formed range that covers no byte is
    // unsatisfiable; a malformed one, a list or a number too big for 64 bits is none, which means
    // the header is ignored.
    for (const Case& c : std::vector<Case>{
             {"bytes=0-9", 100, RangeKind::single, 0, 10},
             {"bytes=90-", 100, RangeKind::single, 90, 10},
             {"bytes=90-500", 100, RangeKind::single, 90, 10},
             {"bytes=-10", 100, RangeKind::single, 90, 10},
             {"bytes=-500", 100, RangeKind::single, 0, 100},
             {"Bytes=5-5", 100, RangeKind::single, 5, 1},
             {"bytes=100-", 100, RangeKind::unsatisfiable, 0, 0},
             {"bytes=-0", 100, RangeKind::unsatisfiable, 0, 0},
             {"bytes=0-0", 0, RangeKind::unsatisfiable, 0, 0},
             {"bytes=5-1", 100, RangeKind::none, 0, 0},
             {"bytes=0-1,5-6", 100, RangeKind::none, 0, 0},
             {"bytes=a-b", 100, RangeKind::none, 0, 0},
             {"bytes=99999999999999999999-", 100, RangeKind::none, 0, 0},
             {"items=0-1", 100, RangeKind::none, 0, 0},
             {"bytes=", 100, RangeKind::none, 0, 0},
         }) {
        ByteRange r;
        RangeKind k = parse_range(c.header, c.size, r);
        EXPECT_EQ(k, c.kind) << c.header;
        // The range is compared only for a single range; the zeros in the other rows just fill the
        // table.
        if (k == RangeKind::single) {
            EXPECT_EQ(r.first, c.first) << c.header;
            EXPECT_EQ(r.length, c.length) << c.header;
        }
    }
}

namespace {

// Makes missing parent directories first. The stream is a temporary, so the file is flushed and
// closed when the statement ends and the server can read it right away.
void write_file(const std::string& path, std::string_view content) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// The file server alone, on the request's own path; once answering from the kernel's caches on the
// I/O threads (with sendfile), once doing every look-up and read on its file threads.
class StaticServer : public ::testing::TestWithParam<bool> {
protected:
    // Runs once for both modes, before any test has a parameter, so it builds both file servers
    // and leaves the choice between them to each request.
    static void SetUpTestSuite() {
        dir_ = new test::TempDir();
        root_ = dir_->file("root");
        // The fixed seed gives the same bytes in every run, so a failure can be repeated.
        std::mt19937 rng(1);
        // An odd size is no multiple of a power-of-two buffer, so the last piece sent is a short
        // one. Random content makes a shifted or repeated piece show up in the comparison.
        big_.resize(1'000'003);
        for (auto& c : big_) c = char(rng());
        write_file(root_ + "/big.bin", big_);
        write_file(root_ + "/small.txt", "0123456789");
        write_file(root_ + "/noext", "<!DOCTYPE html><p>sniffed");
        write_file(root_ + "/bigtext", std::string(200'000, 'a'));
        // This name needs escaping both as HTML text and as a link, and it already contains
        // something that looks like an entity.
        write_file(root_ + "/list/<b>&amp.txt", "x");
        write_file(root_ + "/list/with space.txt", "x");
        fs::create_directories(root_ + "/list/sub dir");
        write_file(dir_->file("outside.txt"), "outside");
        fs::create_symlink(dir_->file("outside.txt"), root_ + "/abs-link");
        // The link points to itself, so opening it fails with too many levels of links rather than
        // with a missing file.
        fs::create_symlink("loop", root_ + "/loop");
        ::mkfifo((root_ + "/fifo").c_str(), 0644);
        // The last argument selects the mode: true answers from the kernel's caches on the I/O
        // threads, false leaves the work to the file threads. Both serve the same root, so the
        // same expectations must hold for both.
        cached_ = std::make_shared<StaticFiles>(root_, 2, true);
        threaded_ = std::make_shared<StaticFiles>(root_, 2, false);
        srv_ = new test::TestServer([](Router& r) {
            r.no_route([](Context& ctx) -> boost::asio::awaitable<void> {
                // The header picks the mode for each request, so both run behind one server. The
                // reference stays valid across the co_await because the pointer is static and is
                // reset only after the server is gone.
                auto& files = ctx.req().headers.has("X-Threaded") ? threaded_ : cached_;
                co_await files->serve(ctx, ctx.req().path);
            });
        });
    }
    static void TearDownTestSuite() {
        // The order matters: the server goes first, since its handlers use the two file servers,
        // and the directory goes last, since they read from it.
        delete srv_;
        cached_.reset();
        threaded_.reset();
        delete dir_;
    }
    static test::Reply get(std::string_view target, std::vector<httpkit::Header> headers = {},
                           std::string_view method = "GET") {
        // Takes the mode from the running test's parameter, so this may be called only inside a
        // test. The headers are a copy, so the caller's list stays as it was.
        if (!GetParam()) headers.push_back({"X-Threaded", "1"});
        return test::request(srv_->port(), method, target, {}, headers);
    }
    // The same switch for requests written by hand. It brings its own line end and must go before
    // the blank line that closes the headers.
    static std::string threaded_header() { return GetParam() ? "" : "X-Threaded: 1\r\n"; }
    static inline test::TempDir* dir_ = nullptr;
    static inline std::string root_;
    static inline std::string big_;
    static inline std::shared_ptr<StaticFiles> cached_, threaded_;
    static inline test::TestServer* srv_ = nullptr;
};

}  // namespace

TEST_P(StaticServer, LargeFilesArriveWholeAndInRanges) {
    auto r = get("/big.bin");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.get("Content-Length"), std::to_string(big_.size()));
    EXPECT_EQ(r.headers.get("Accept-Ranges"), "bytes");
    // A plain truth check, because comparing with EXPECT_EQ would print a megabyte of random bytes
    // on failure.
    EXPECT_TRUE(r.body == big_);

    struct Case {
        std::string range;
        std::uint64_t first, length;
    };
    // The first range takes 131080 - 65530 + 1 = 65551 bytes and runs across both 65536 and
    // 131072. "bytes=999999-" leaves 1000003 - 999999 = 4 bytes, and "0-0" is the shortest range
    // there is.
    for (const Case& c : std::vector<Case>{{"bytes=65530-131080", 65530, 65551},
                                           {"bytes=-3", big_.size() - 3, 3},
                                           {"bytes=999999-", 999999, 4},
                                           {"bytes=0-0", 0, 1}}) {
        auto p = get("/big.bin", {{"Range", c.range}});
        ASSERT_EQ(p.status, 206) << c.range;
        // The end in Content-Range is inclusive, hence the minus one: "bytes=-3" gives "bytes
        // 1000000-1000002/1000003".
        EXPECT_EQ(p.headers.get("Content-Range"), "bytes " + std::to_string(c.first) + "-" +
                                                      std::to_string(c.first + c.length - 1) + "/" +
                                                      std::to_string(big_.size()));
        EXPECT_TRUE(p.body == big_.substr(c.first, c.length)) << c.range;
    }
}

TEST_P(StaticServer, RangesOnSmallFilesAndRefusedRanges) {
    auto p = get("/small.txt", {{"Range", "bytes=2-4"}});
    EXPECT_EQ(p.status, 206);
    EXPECT_EQ(p.body, "234");
    EXPECT_EQ(p.headers.get("Content-Range"), "bytes 2-4/10");
    EXPECT_EQ(p.headers.get("Content-Type"), "text/plain; charset=utf-8");

    // The file has bytes 0 to 9, so 10 is the first position past its end. The 416 answer gives
    // the size after the star, from which a client can form a valid range.
    auto bad = get("/small.txt", {{"Range", "bytes=10-"}});
    EXPECT_EQ(bad.status, 416);
    EXPECT_EQ(bad.headers.get("Content-Range"), "bytes */10");

    // A list of ranges is ignored, not refused, so the client gets the whole file with 200.
    EXPECT_EQ(get("/small.txt", {{"Range", "bytes=0-1,4-5"}}).status, 200);
    // Ranges belong to GET; another method gets the whole file.
    EXPECT_EQ(get("/small.txt", {{"Range", "bytes=2-4"}}, "POST").body, "0123456789");

    std::string lm = get("/small.txt").headers.get("Last-Modified").data();
    EXPECT_EQ(get("/small.txt", {{"Range", "bytes=2-4"}, {"If-Range", lm}}).status, 206);
    // If-Range makes the range depend on the file being unchanged. The date is not the file's own,
    // so the whole file is sent, as a part would not fit the copy the client holds.
    auto stale = get("/small.txt", {{"Range", "bytes=2-4"}, {"If-Range", "Sun, 06 Nov 1994 08:49:37 GMT"}});
    EXPECT_EQ(stale.status, 200);
    EXPECT_EQ(stale.body, "0123456789");
}

TEST_P(StaticServer, ConditionalRequests) {
    auto first = get("/small.txt");
    std::string lm(first.headers.get("Last-Modified"));
    ASSERT_FALSE(lm.empty());
    struct Case {
        std::vector<httpkit::Header> headers;
        std::string method;
        int status;
    };
    // A date equal to the file's own counts as unmodified: 304 for If-Modified-Since, but 200 for
    // If-Unmodified-Since. If-None-Match goes before If-Modified-Since, so a tag that does not
    // match gives 200 even though the date alone would give 304. A date that cannot be parsed is
    // ignored, and POST is not answered from the date at all.
    for (const Case& c : std::vector<Case>{
             {{{"If-Modified-Since", lm}}, "GET", 304},
             {{{"If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"}}, "GET", 200},
             {{{"If-Modified-Since", "not a date"}}, "GET", 200},
             {{{"If-Modified-Since", lm}}, "POST", 200},
             {{{"If-Modified-Since", lm}}, "HEAD", 304},
             {{{"If-Unmodified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"}}, "GET", 412},
             {{{"If-Unmodified-Since", lm}}, "GET", 200},
             {{{"If-None-Match", "*"}}, "GET", 304},
             {{{"If-None-Match", "\"abc\""}, {"If-Modified-Since", lm}}, "GET", 200},
             {{{"If-Match", "\"abc\""}}, "GET", 412},
             {{{"If-Match", "*"}}, "GET", 200},
         }) {
        auto r = get("/small.txt", c.headers, c.method);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.headers.front().name << ": " << c.headers.front().value;
        // A 304 has no body but repeats the date, so the client can keep using it for the next
        // check.
        if (r.status == 304) {
            EXPECT_TRUE(r.body.empty());
            EXPECT_EQ(r.headers.get("Last-Modified"), lm);
        }
    }
}

TEST_P(StaticServer, HeadSendsTheHeadersAlone) {
    // One small file, one large file and one generated listing. For the listing, the length must
    // be known although the page itself is not sent.
    for (std::string path : {"/small.txt", "/big.bin", "/list/"}) {
        auto g = get(path);
        auto h = get(path, {}, "HEAD");
        EXPECT_EQ(h.status, 200) << path;
        EXPECT_TRUE(h.body.empty()) << path;
        EXPECT_EQ(h.headers.get("Content-Length"), g.headers.get("Content-Length")) << path;
        EXPECT_EQ(h.headers.get("Content-Type"), g.headers.get("Content-Type")) << path;
    }
    // The connection stays usable after a HEAD of a large file.
    std::string out = test::raw_exchange(srv_->port(), "HEAD /big.bin HTTP/1.1\r\nHost: x\r\n" + threaded_header() +
                                                           "\r\nGET /small.txt HTTP/1.1\r\nHost: x\r\n"
                                                           "Connection: close\r\n\r\n");
    // The second request carries no X-Threaded header, so in the file thread run one connection is
    // served by both file servers in turn.
    EXPECT_NE(out.find("\r\n\r\n0123456789"), std::string::npos) << out.substr(0, 400);
}

TEST_P(StaticServer, ContentTypeSniffedWhenTheNameSaysNothing) {
    // The name has no extension, so the type can come only from the content, which begins with a
    // doctype.
    EXPECT_EQ(get("/noext").headers.get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(get("/bigtext").headers.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(get("/big.bin").headers.get("Content-Type"), "application/octet-stream");
}

TEST_P(StaticServer, RedirectsKeepTheQueryAndEscapeTheLocation) {
    struct Case {
        std::string target, location;
    };
    // The locations are relative to the requested path. "list/" seen from "/list" leads to
    // "/list/", and "../small.txt" seen from "/small.txt/" leads back to "/small.txt". The
    // index.html row redirects although /list holds no such file, so the name alone decides it.
    for (const Case& c : std::vector<Case>{
             {"/list?x=1", "list/?x=1"},
             {"/list/sub%20dir", "sub%20dir/"},
             {"/small.txt/", "../small.txt"},
             {"/list/index.html", "./"},
         }) {
        auto r = get(c.target);
        EXPECT_EQ(r.status, 301) << c.target;
        EXPECT_EQ(r.headers.get("Location"), c.location) << c.target;
    }
}

TEST_P(StaticServer, ListingEscapesNames) {
    auto r = get("/list/");
    ASSERT_EQ(r.status, 200);
    // The file on disk is named "<b>&amp.txt". Its ampersand is escaped again, giving "&amp;amp",
    // or a browser would show a different name. In the link the angle brackets are percent-encoded
    // instead.
    EXPECT_NE(r.body.find(R"(<a href="/list/%3Cb%3E&amp;amp.txt">&lt;b&gt;&amp;amp.txt</a>)"), std::string::npos)
        << r.body;
    // A directory gets a slash at the end, so following the link needs no redirect.
    EXPECT_NE(r.body.find(R"(<a href="/list/sub%20dir/">sub dir/</a>)"), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("<b>"), std::string::npos);
}

TEST_P(StaticServer, FailuresMapToStatuses) {
    struct Case {
        std::string target;
        int status;
        std::string body;
    };
    // A path that goes on below a regular file and a name of 5000 characters, longer than a file
    // system takes, both count as missing and not as server errors. The link loop is the one case
    // here that gives 500.
    for (const Case& c : std::vector<Case>{
             {"/missing", 404, "404 page not found"},
             {"/small.txt/more", 404, "404 page not found"},
             {"/abs-link", 403, "403 Forbidden"},  // leads outside the root
             {"/fifo", 403, "403 Forbidden"},      // not a regular file; must not wait for a writer
             {"/loop", 500, "500 Internal Server Error"},
             {"/" + std::string(5000, 'n'), 404, "404 page not found"},
         }) {
        auto r = get(c.target);
        // Only the start of the target is printed, because one of them is 5000 characters long.
        EXPECT_EQ(r.status, c.status) << c.target.substr(0, 40);
        EXPECT_EQ(r.body, c.body) << c.target.substr(0, 40);
    }
}

TEST_P(StaticServer, UnreadableFileIsForbidden) {
    if (::geteuid() == 0) GTEST_SKIP() << "file permissions do not bind root";
    write_file(root_ + "/secret.txt", "secret");
    // Taken away only after the content is written, because from here on the test's own user could
    // not open the file either.
    fs::permissions(root_ + "/secret.txt", fs::perms::none);
    auto r = get("/secret.txt");
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "403 Forbidden");
}

TEST_P(StaticServer, KeepAliveSurvivesLargeFilesBackToBack) {
    // Two large files in a row on one connection: if the first were a byte short or long, the head
    // of the second would not be where the client looks for it.
    std::string req = "GET /big.bin HTTP/1.1\r\nHost: x\r\n" + threaded_header() + "\r\n";
    std::string last = "GET /small.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    std::string out = test::raw_exchange(srv_->port(), req + req + last, std::chrono::milliseconds(10000));
    std::string head_end = "\r\n\r\n";
    std::size_t at = 0;
    // The search for the next head starts behind the body just compared, as random bytes could
    // hold a blank line of their own. The size check comes first, so that a cut answer stops the
    // test before the position runs past the end.
    for (int i = 0; i < 2; ++i) {
        at = out.find(head_end, at);
        ASSERT_NE(at, std::string::npos) << i;
        at += head_end.size();
        ASSERT_GE(out.size(), at + big_.size()) << i;
        EXPECT_TRUE(out.compare(at, big_.size(), big_) == 0) << i;
        at += big_.size();
    }
    EXPECT_NE(out.find("0123456789", at), std::string::npos);
}

// Every test runs once per mode, and the function gives the runs readable names in place of 0 and
// 1. The names must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Modes, StaticServer, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "KernelCaches" : "FileThreads"; });
