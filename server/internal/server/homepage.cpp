#include "server/homepage.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include "httpkit/json.hpp"

namespace tavirex::server {
namespace asio = boost::asio;

std::vector<std::string> homepageCandidates() {
    std::vector<std::string> out;
    if (const char* v = std::getenv("TAVIREX_HOMEPAGE"); v && *v) out.emplace_back(v);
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
        if (p.starts_with("/api/") || p.starts_with("/v1/")) {
            ctx.json(404, httpkit::json_error("接口不存在"));
            co_return;
        }
        std::string path = p;
        std::string rel = httpkit::clean_path(p).substr(1);
        if (!rel.empty()) {
            // A directory is served through its index page, and "/pricing" finds pricing.html.
            auto last = rel.substr(rel.rfind('/') == std::string::npos ? 0 : rel.rfind('/') + 1);
            bool try_html = last.find('.') == std::string::npos;
            auto probe = [&](bool nowait) -> std::optional<std::pair<httpkit::EntryKind, bool>> {
                auto k = files->kind(rel, nowait);
                if (k == httpkit::EntryKind::unknown) return std::nullopt;
                bool h = false;
                if (k != httpkit::EntryKind::directory && try_html) {
                    auto hk = files->kind(rel + ".html", nowait);
                    if (hk == httpkit::EntryKind::unknown) return std::nullopt;
                    h = hk != httpkit::EntryKind::missing;
                }
                return std::pair(k, h);
            };
            auto found = probe(true);
            if (!found) found = co_await files->run([&] { return probe(false); });
            auto [kind, html] = *found;
            if (kind == httpkit::EntryKind::directory) path += "/";
            else if (html) path += ".html";
        }
        co_await files->serve(ctx, std::move(path));
    };
}

}  // namespace tavirex::server
