/*
 * Answers unmatched requests from a front-end directory on disk. The directory is the first
 * existing one among an environment setting and three relative paths, looked up while the router
 * is built; when there is none, no fallback is installed. The handler sorts out API-looking paths
 * before it touches the files.
 */
#include "server/homepage.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include "httpkit/json.hpp"

namespace tavirex::server {
namespace asio = boost::asio;

std::vector<std::string> homepageCandidates() {
    std::vector<std::string> out;
    if (const char* v = std::getenv("TAVIREX_HOMEPAGE"); v && *v) out.emplace_back(v);
    // These are resolved against the working directory of the process, so the result depends on
    // where it is started.
    out.emplace_back("../../homepage/dist");
    out.emplace_back("../homepage/dist");
    out.emplace_back("homepage/dist");
    return out;
}

std::optional<std::string> findHomepageDir() {
    for (auto& dir : homepageCandidates()) {
        struct stat st {};
        if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return dir;
    }
    return std::nullopt;
}

httpkit::Handler homepageHandler(std::shared_ptr<httpkit::StaticFiles> files) {
    return [files](httpkit::Context& ctx) -> asio::awaitable<void> {
        const std::string& p = ctx.req().path;
        // Both prefixes end in a slash, so "/api" itself still goes to the files.
        if (p.starts_with("/api/") || p.starts_with("/v1/")) {
            ctx.json(404, httpkit::json_error("接口不存在"));
            co_return;
        }
        // A directory is served through its index page, and "/pricing" finds pricing.html.
        co_await files->serve(ctx, p, httpkit::PageRules{.pages = true});
    };
}

}  // namespace tavirex::server
