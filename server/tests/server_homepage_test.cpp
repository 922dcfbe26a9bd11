// The homepage fallback through the whole server: the directory search, the JSON 404 for
// API-looking paths, the page rewrites and the file server behind them.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/test_server.hpp"

using namespace tavirex;
namespace fs = std::filesystem;

namespace {

// Missing parent folders are created first, so a test can name a nested path at once. The stream
// is a temporary that closes at the end of the statement, so the content is written out before the
// next request. An existing file is overwritten from the start, which FilesAreReadOnEveryRequest
// depends on.
void write_file(const std::string& path, std::string_view content) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// A site: index.html, docs/index.html, pricing.html, about beside about.html, app.js, a folder
// without index, and a secret beside (not inside) the site.
class Homepage : public ::testing::Test {
protected:
    // Runs once for the whole suite, so the tests share one site and one server, and a test that
    // adds a file has to remove it again. The files and the environment variable are in place
    // before the server is built, so the directory search finds them whenever it runs.
    static void SetUpTestSuite() {
        tmp_ = new test::TempDir();
        site_ = tmp_->file("dist");
        write_file(tmp_->file("secret.txt"), "top secret");
        write_file(site_ + "/index.html", "<!doctype html><title>home</title>");
        write_file(site_ + "/docs/index.html", "docs home");
        write_file(site_ + "/pricing.html", "pricing page");
        write_file(site_ + "/about", "about without extension");
        write_file(site_ + "/about.html", "about page");
        write_file(site_ + "/app.js", "console.log(1);");
        write_file(site_ + "/plain/readme.txt", "read me");
        // A subfolder beside readme.txt lets the listing test see both kinds of entry.
        fs::create_directories(site_ + "/plain/nested");
        // A link target is relative to the folder that holds the link: from dist, ../secret.txt is
        // the real file one level up, while app.js below stays in the site.
        fs::create_symlink("../secret.txt", site_ + "/escape.txt");
        fs::create_symlink("app.js", site_ + "/alias.js");
        env_ = new test::ScopedEnv("TAVIREX_HOMEPAGE", site_);
        srv_ = new test::TestServer();
    }
    // Goes in the reverse order of the set-up, so the server is gone before the setting and the
    // files it was started with.
    static void TearDownTestSuite() {
        delete srv_;
        delete env_;
        delete tmp_;
    }
    static test::Reply call(std::string_view method, std::string_view target,
                            const std::vector<httpkit::Header>& headers = {}) {
        return test::request(srv_->port(), method, target, {}, headers);
    }
    // Pointers let the objects be built in SetUpTestSuite and destroyed in TearDownTestSuite, and
    // not during static initialisation and program exit.
    static inline test::TempDir* tmp_ = nullptr;
    static inline std::string site_;
    static inline test::ScopedEnv* env_ = nullptr;
    static inline test::TestServer* srv_ = nullptr;
};

constexpr std::string_view kJsonNotFound = R"({"error":"接口不存在"})";

}  // namespace

// Covers unknown paths as well as a known path with the wrong method: GET /api/me is a route, yet
// POST /api/me gets the same 404 and not a 405.
TEST_F(Homepage, ApiLookingPathsGetTheJsonNotFound) {
    for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/api/nothing"}, {"POST", "/v1/nothing"}, {"POST", "/api/me"}, {"DELETE", "/api/"},
             {"GET", "/v1/echo/nothing"}, {"POST", "/v1/echo/get"}}) {
        auto r = call(method, path);
        EXPECT_EQ(r.status, 404) << method << " " << path;
        EXPECT_EQ(r.body, kJsonNotFound) << method << " " << path;
        EXPECT_EQ(r.headers.get("Content-Type"), "application/json; charset=utf-8");
    }
    // Only the two prefixes with their slash count.
    for (std::string path : {"/apix", "/api", "/v1"}) {
        auto r = call("GET", path);
        EXPECT_EQ(r.status, 404) << path;
        EXPECT_EQ(r.body, "404 page not found") << path;
    }
}

// The files hold different texts, so the body tells which one was chosen: /about would answer
// "about without extension" if the bare file won. /pricing has no file of that exact name and
// falls to pricing.html.
TEST_F(Homepage, PagesAndTheirRewrites) {
    struct Case {
        std::string path;
        int status;
        std::string body;
    };
    for (const Case& c : std::vector<Case>{
             {"/", 200, "<!doctype html><title>home</title>"},
             {"/docs", 200, "docs home"},  // no redirect
             {"/docs/", 200, "docs home"},
             {"/pricing", 200, "pricing page"},
             {"/about", 200, "about page"},  // about.html wins over the bare file
             {"/about.html", 200, "about page"},
             {"/app.js", 200, "console.log(1);"},
             {"/app.js.map", 404, "404 page not found"},  // never tried with ".html"
             {"/nothing", 404, "404 page not found"},
             {"/alias.js", 200, "console.log(1);"},
         }) {
        auto r = call("GET", c.path);
        EXPECT_EQ(r.status, c.status) << c.path;
        EXPECT_EQ(r.body, c.body) << c.path;
    }
    // The type follows the file that was found, not the address: /pricing has no extension and is
    // still sent as HTML.
    EXPECT_EQ(call("GET", "/pricing").headers.get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(call("GET", "/app.js").headers.get("Content-Type"), "text/javascript; charset=utf-8");
}

// The locations are relative to the requested address. From /docs/index.html, "./" leads to /docs/
// and the query is carried along; from /app.js/, "../app.js" leads to /app.js.
TEST_F(Homepage, IndexAddressesAndSlashesRedirect) {
    struct Case {
        std::string target;
        std::string location;
    };
    for (const Case& c : std::vector<Case>{
             {"/index", "./"},  // rewritten to /index.html
             {"/index.html", "./"},
             {"/docs/index.html?x=1", "./?x=1"},
             {"/app.js/", "../app.js"},
         }) {
        auto r = call("GET", c.target);
        EXPECT_EQ(r.status, 301) << c.target;
        EXPECT_EQ(r.headers.get("Location"), c.location) << c.target;
    }
}

TEST_F(Homepage, NothingOutsideTheDirectoryIsServed) {
    for (std::string target : {"/../secret.txt", "/%2e%2e/secret.txt", "/docs/../../secret.txt",
                               "/docs/%2E%2E/%2e%2e/secret.txt", "/..%2fsecret.txt"}) {
        auto r = call("GET", target);
        EXPECT_NE(r.body, "top secret") << target;
        EXPECT_EQ(r.status, 404) << target;
    }
    // A raw request line, so no client tidies the dots away.
    std::string raw = test::raw_exchange(srv_->port(), "GET /../../secret.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(raw.find("top secret"), std::string::npos);
    // A link that leads out of the site is refused; one that stays inside is followed.
    auto r = call("GET", "/escape.txt");
    // Unlike the dotted paths, the name itself exists inside the site and only its target lies
    // outside, hence 403 and not 404.
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body.find("top secret"), std::string::npos);
}

// /plain is answered without a redirect to /plain/, so the links must carry the whole path. A bare
// "readme.txt" would resolve to /readme.txt from the first address and to /plain/readme.txt only
// from the second.
TEST_F(Homepage, DirectoryWithoutIndexIsListedWithWorkingLinks) {
    for (std::string path : {"/plain", "/plain/"}) {
        auto r = call("GET", path);
        ASSERT_EQ(r.status, 200) << path;
        EXPECT_EQ(r.headers.get("Content-Type"), "text/html; charset=utf-8");
        EXPECT_NE(r.body.find(R"(<a href="/plain/nested/">nested/</a>)"), std::string::npos) << r.body;
        EXPECT_NE(r.body.find(R"(<a href="/plain/readme.txt">readme.txt</a>)"), std::string::npos) << r.body;
    }
}

TEST_F(Homepage, AnyMethodIsServedAndHeadHasNoBody) {
    auto post = call("POST", "/app.js");
    EXPECT_EQ(post.status, 200);
    EXPECT_EQ(post.body, "console.log(1);");

    auto head = call("HEAD", "/app.js");
    EXPECT_EQ(head.status, 200);
    // The 15 bytes of "console.log(1);", so HEAD reports the length that GET would send.
    EXPECT_EQ(head.headers.get("Content-Length"), "15");
    EXPECT_TRUE(head.body.empty());
    EXPECT_FALSE(head.headers.get("Last-Modified").empty());
}

// Both outcomes of the fallback, a file and the JSON 404, carry the CORS header. OPTIONS never
// reaches the file, although other methods such as POST are served it, because the pre-flight is
// answered first.
TEST_F(Homepage, UnmatchedRequestsPassTheMiddleware) {
    auto r = call("GET", "/app.js", {{"Origin", "http://localhost:5173"}});
    EXPECT_EQ(r.headers.get("Access-Control-Allow-Origin"), "http://localhost:5173");
    auto j = call("GET", "/api/nothing", {{"Origin", "http://localhost:5173"}});
    EXPECT_EQ(j.headers.get("Access-Control-Allow-Origin"), "http://localhost:5173");
    EXPECT_EQ(call("OPTIONS", "/app.js").status, 204);
}

// Guards against keeping pages in memory. The second text is longer than the first, so a
// remembered length would show up as well as remembered content. Removing the file checks the 404
// and also leaves the shared site as it was.
TEST_F(Homepage, FilesAreReadOnEveryRequest) {
    write_file(site_ + "/fresh.html", "first");
    EXPECT_EQ(call("GET", "/fresh").body, "first");
    write_file(site_ + "/fresh.html", "second build");
    EXPECT_EQ(call("GET", "/fresh").body, "second build");
    fs::remove(site_ + "/fresh.html");
    EXPECT_EQ(call("GET", "/fresh").status, 404);
}

// The search runs from a working directory of our choosing, so the relative candidates are known.
class HomepageSearch : public ::testing::Test {
protected:
    // The working directory lies two levels down, at a/b, so that ../../homepage/dist still falls
    // inside the temporary directory and not in some real folder.
    void SetUp() override {
        old_cwd_ = fs::current_path();
        cwd_ = tmp_.file("a/b");
        fs::create_directories(cwd_);
        fs::current_path(cwd_);
    }
    // The working directory belongs to the whole process, so later tests would inherit it.
    // TearDown runs before the members are destroyed, so the process has left the temporary tree
    // by the time tmp_ goes.
    void TearDown() override { fs::current_path(old_cwd_); }
    test::TempDir tmp_;
    fs::path old_cwd_;
    std::string cwd_;
};

// Without a site even /api/nothing gets the plain text, in contrast to the JSON answer in
// ApiLookingPathsGetTheJsonNotFound.
TEST_F(HomepageSearch, WithoutADirectoryEveryUnmatchedPathIsThePlainNotFound) {
    test::ScopedEnv env("TAVIREX_HOMEPAGE", tmp_.file("missing"));
    test::TestServer srv;
    for (std::string path : {"/api/nothing", "/", "/index.html"}) {
        auto r = test::request(srv.port(), "GET", path);
        EXPECT_EQ(r.status, 404) << path;
        EXPECT_EQ(r.body, "404 page not found") << path;
        // Only the ten characters of "text/plain" are compared, which leaves any charset parameter
        // open.
        EXPECT_EQ(r.headers.get("Content-Type").substr(0, 10), "text/plain") << path;
    }
}

// Each block starts a fresh server over the same tree, with a different setting or one candidate
// fewer.
TEST_F(HomepageSearch, CandidatesAreTriedInOrderAndBadOnesPassedOverSilently) {
    write_file(tmp_.file("homepage/dist"), "a file, not a directory");  // ../../homepage/dist
    write_file(tmp_.file("a/homepage/dist/index.html"), "second candidate");  // ../homepage/dist
    write_file(tmp_.file("a/b/homepage/dist/index.html"), "third candidate");  // homepage/dist
    {
        // The setting names nothing and the first relative candidate is a file, so both are
        // skipped. The second wins although the third would do as well.
        test::ScopedEnv env("TAVIREX_HOMEPAGE", tmp_.file("missing"));
        test::TestServer srv;
        EXPECT_EQ(test::request(srv.port(), "GET", "/").body, "second candidate");
    }
    {
        write_file(tmp_.file("chosen/index.html"), "from the setting");
        // The setting comes before the relative candidates, two of which are still usable here. It
        // is given as a link, so a linked directory has to be accepted as the site itself.
        fs::create_directory_symlink(tmp_.file("chosen"), tmp_.file("link"));
        test::ScopedEnv env("TAVIREX_HOMEPAGE", tmp_.file("link"));
        test::TestServer srv;
        EXPECT_EQ(test::request(srv.port(), "GET", "/").body, "from the setting");
    }
    {
        test::ScopedEnv env("TAVIREX_HOMEPAGE", "");
        // With the second candidate gone, the search has to go on to the third.
        fs::remove_all(tmp_.file("a/homepage"));
        test::TestServer srv;
        EXPECT_EQ(test::request(srv.port(), "GET", "/").body, "third candidate");
    }
}
