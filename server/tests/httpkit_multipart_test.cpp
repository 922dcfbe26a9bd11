// The streaming multipart parser and the form reader on top of it.
#include <gtest/gtest.h>

#include <random>

#include "httpkit/multipart.hpp"

using namespace tavirex::httpkit;

namespace {

// Records every event, so a test can see exactly what the parser reported.
struct Recorder : MultipartSink {
    // The two vectors grow together, so data[i] is the content of parts[i].
    std::vector<PartHeader> parts;
    std::vector<std::string> data;
    int ends = 0;
    bool on_part(const PartHeader& p) override {
        parts.push_back(p);
        // Opens the entry at once, so a part without any content still has one, and on_data has a
        // string to append to. The code therefore relies on on_part coming before any data.
        data.emplace_back();
        return true;
    }
    bool on_data(std::string_view b) override {
        // Appends rather than stores, because one part's content may arrive in several calls
        // depending on how the body was split.
        data.back().append(b);
        return true;
    }
    bool on_part_end() override {
        ++ends;
        return true;
    }
};

// Feeds `body` in pieces of the given sizes (cycled); returns finish().
bool feed_in_pieces(MultipartParser& p, std::string_view body, const std::vector<std::size_t>& sizes) {
    // Here i is the offset already fed and k counts the pieces. The size list must not be empty,
    // and must hold no zero, or the loop could stall.
    std::size_t i = 0, k = 0;
    while (i < body.size()) {
        // The last piece is cut to what remains: sizes {2, 5} over 10 bytes give 2, 5, 2 and 1.
        std::size_t n = std::min(sizes[k++ % sizes.size()], body.size() - i);
        if (!p.feed(body.substr(i, n))) return false;
        i += n;
    }
    return p.finish();
}

// Gathers the awkward but legal cases in one body: text before and after the parts, a line that
// only begins like a delimiter, blanks after a real one, a folded header and an empty part. The
// line break before a delimiter belongs to the delimiter, not to the content.
const std::string kBody =
    "preamble to ignore\r\n"
    "--frontier\r\n"
    "Content-Disposition: form-data; name=\"title\"\r\n"
    "\r\n"
    "hello\r\n--frontierX is not a boundary\r\n"
    "--frontier   \r\n"
    "Content-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "file bytes\r\n"
    "--frontier\r\n"
    "content-disposition: form-data;\r\n name=\"empty\"\r\n"
    "\r\n"
    "\r\n"
    "--frontier--\r\n"
    "epilogue to ignore";

}  // namespace

// Feeds the same body whole, in fixed steps and in random steps, and expects identical events each
// time.
TEST(MultipartParser, ReportsPartsWhateverTheSplitOfTheBody) {
    // The fixed seed keeps the random splits the same from run to run, so a failure can be
    // repeated.
    std::mt19937 rng(7);
    // Single bytes cut every delimiter at every position; 13 is one more than the 12 bytes of a
    // line break plus "--frontier".
    std::vector<std::vector<std::size_t>> splits = {{kBody.size()}, {1}, {2}, {3}, {13}};
    for (int i = 0; i < 20; ++i) {
        std::vector<std::size_t> s;
        // Sizes run from 1 to 40; the added 1 rules out a zero, which would feed nothing.
        for (int j = 0; j < 8; ++j) s.push_back(1 + rng() % 40);
        splits.push_back(s);
    }
    for (const auto& split : splits) {
        Recorder rec;
        MultipartParser p("frontier", rec);
        ASSERT_TRUE(feed_in_pieces(p, kBody, split)) << split.front();
        // Must be an assertion that stops the test, since the checks below index three parts.
        ASSERT_EQ(rec.parts.size(), 3u);
        EXPECT_EQ(rec.ends, 3);
        EXPECT_EQ(rec.parts[0].name, "title");
        EXPECT_EQ(rec.data[0], "hello\r\n--frontierX is not a boundary");
        EXPECT_EQ(rec.parts[1].filename, "a.txt");
        EXPECT_TRUE(rec.parts[1].is_file());
        EXPECT_EQ(rec.parts[1].headers.get("Content-Type"), "text/plain");
        EXPECT_EQ(rec.data[1], "file bytes");
        EXPECT_EQ(rec.parts[2].name, "empty");  // folded header line
        EXPECT_EQ(rec.data[2], "");
    }
}

// A body may be refused while it is fed or only at the end, as with a missing closing delimiter,
// so either point counts as a failure. Blanks are tolerated after an ordinary delimiter, but not
// between the boundary and its closing dashes.
TEST(MultipartParser, MalformedBodiesFail) {
    struct Case {
        std::string name, body;
    };
    for (const Case& c : std::vector<Case>{
             {"no closing delimiter", "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n"},
             {"no delimiter at all", "just text"},
             {"empty body", ""},
             {"garbage after delimiter", "--b junk\r\n\r\nv\r\n--b--"},
             {"header line without colon", "--b\r\nnot a header\r\n\r\nv\r\n--b--"},
             {"truncated header block", "--b\r\nContent-Disposition: form-data; name=\"a\""},
             {"padding before the closing dashes", "--b\r\n\r\nv\r\n--b --\r\n"},
             {"bare line feeds", "--b\nContent-Disposition: form-data; name=\"a\"\n\nv\n--b--\n"},
         }) {
        Recorder rec;
        MultipartParser p("b", rec);
        bool fed = p.feed(c.body);
        // finish() is asked only if feeding succeeded; the combined result must be false.
        EXPECT_FALSE(fed && p.finish()) << c.name;
    }
}

// The limit of 1024 bytes covers the header block across calls: the first 600 bytes of filler fit,
// the second 600 pass it.
TEST(MultipartParser, HeaderBlockIsBounded) {
    Recorder rec;
    MultipartParser p("b", rec, 1024);
    ASSERT_TRUE(p.feed("--b\r\nX-Long: "));
    std::string filler(600, 'x');
    EXPECT_TRUE(p.feed(filler));
    EXPECT_FALSE(p.feed(filler));
    EXPECT_TRUE(p.failed());
    // Failure is permanent, so even bytes that would close the block properly are refused
    // afterwards.
    EXPECT_FALSE(p.feed("\r\n\r\n--b--"));
}

// A sink that returns false makes the running feed fail, and finish() must not report success
// later either.
TEST(MultipartParser, SinkCanStopTheParse) {
    struct Refuser : Recorder {
        bool on_data(std::string_view) override { return false; }
    } rec;
    MultipartParser p("b", rec);
    EXPECT_FALSE(p.feed("--b\r\n\r\nvalue\r\n--b--\r\n"));
    EXPECT_FALSE(p.finish());
}

// Sends 16 MiB of file content against a limit of 1024 bytes, which can only pass if file bytes
// are discarded without being counted.
TEST(MultipartFormReader, KeepsTextFieldsAndSkipsFilesWithoutCountingThem) {
    MultipartFormReader r("zz", 1024);
    ASSERT_TRUE(r.feed("--zz\r\nContent-Disposition: form-data; name=\"up\"; filename=\"big.bin\"\r\n\r\n"));
    std::string megabyte(1 << 20, 'f');
    for (int i = 0; i < 16; ++i) ASSERT_TRUE(r.feed(megabyte));
    // Of these parts only the two named "k" are kept, in order. The others drop out one by one: a
    // file marked only by filename*, a part without a name, and one whose disposition is not
    // form-data.
    ASSERT_TRUE(r.feed("\r\n--zz\r\nContent-Disposition: form-data; name=\"k\"\r\n\r\nv1\r\n"
                       "--zz\r\nContent-Disposition: form-data; name=\"k\"\r\n\r\nv2\r\n"
                       "--zz\r\nContent-Disposition: form-data; name=\"up2\"; filename*=UTF-8''x.txt\r\n\r\nf\r\n"
                       "--zz\r\nContent-Disposition: form-data\r\n\r\nno name\r\n"
                       "--zz\r\nContent-Disposition: attachment; name=\"att\"\r\n\r\nnot form data\r\n"
                       "--zz--"));
    ASSERT_TRUE(r.finish());
    Query want{{"k", {"v1", "v2"}}};
    EXPECT_EQ(r.fields(), want);
}

// 200 bytes of text exceed the limit of 100, and the test accepts the refusal from either call.
TEST(MultipartFormReader, TextBeyondTheMemoryLimitFails) {
    MultipartFormReader r("zz", 100);
    std::string body = "--zz\r\nContent-Disposition: form-data; name=\"k\"\r\n\r\n" + std::string(200, 'v') + "\r\n--zz--";
    EXPECT_FALSE(r.feed(body) && r.finish());
}

// An empty result means no usable boundary, whether the type is wrong, the parameter is missing or
// empty, its quote is left open, or it appears twice. Inside quotes, a space and a semicolon
// belong to the value.
TEST(MultipartBoundary, FromContentType) {
    struct Case {
        std::string content_type, boundary;
    };
    for (const Case& c : std::vector<Case>{
             {"multipart/form-data; boundary=abc", "abc"},
             {"Multipart/Form-Data; BOUNDARY=\"a b;c\"", "a b;c"},
             {"multipart/form-data;boundary=x; charset=utf-8", "x"},
             {"multipart/form-data", ""},
             {"multipart/form-data; boundary=", ""},
             {"multipart/mixed; boundary=abc", ""},
             {"text/plain; boundary=abc", ""},
             {"multipart/form-data; boundary=\"unterminated", ""},
             {"multipart/form-data; boundary=a; boundary=b", ""},
             {"", ""},
         }) {
        EXPECT_EQ(form_data_boundary(c.content_type), c.boundary) << c.content_type;
    }
}
