// The homepage fallback: every request that no route claims is answered from the built web front
// end on disk, with a JSON 404 for API-looking paths and extension-less page addresses.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "httpkit/router.hpp"
#include "httpkit/static_files.hpp"

namespace tavirex::server {

// The candidates in order: TAVIREX_HOMEPAGE (when set and not empty), then the three relative
// places a build puts the front end.
std::vector<std::string> homepageCandidates();
// The first candidate that is a directory (symbolic links followed); others are passed over
// silently.
std::optional<std::string> findHomepageDir();

// The unmatched-request handler serving `files`.
httpkit::Handler homepageHandler(std::shared_ptr<httpkit::StaticFiles> files);

}  // namespace tavirex::server
