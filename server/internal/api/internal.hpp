// Answer helpers shared by the handler files of the Account API.
#pragma once

#include <string_view>

#include "httpkit/context.hpp"
#include "store/store.hpp"

namespace tavirex::api {

// The JSON error body {"error": message}.
void fail(httpkit::Context& ctx, int status, std::string_view message);
// The error body with `prefix` directly followed by the Store error's text.
void fail(httpkit::Context& ctx, int status, std::string_view prefix, const store::Error& e);
// 200 {"ok":true}
void answerOK(httpkit::Context& ctx);

}  // namespace tavirex::api
