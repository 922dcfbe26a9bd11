// The echo service: eight routes under /v1/echo that describe each request back to its sender
// (method, path, query, headers and, per route, the body, the form, a probe header, the cookies or
// the credentials). Stateless; every answer is a JSON object.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "httpkit/http.hpp"
#include "httpkit/query.hpp"
#include "httpkit/router.hpp"

namespace tavirex::echo {

// Registers GET get, POST json, POST form, POST multipart, GET headers, GET cookies, GET bearer
// and GET basic under /v1/echo.
void Mount(httpkit::Router& router);

// Members an answer adds to the base metadata: a name and its value as JSON text.
using Members = std::vector<std::pair<std::string_view, std::string>>;

// The base metadata of `req` ("headers", "method", "ok", "path", "query", "service") with `extra`
// merged in, all in ascending byte order of their names.
std::string baseMeta(const httpkit::Request& req, Members extra = {});

// A name that occurs once as its text, a repeated one as the list of its values in order.
std::string flattenJSON(const httpkit::Query& values);
// The request's header fields without Host, under the flattening rule.
std::string headersJSON(const httpkit::Headers& headers);

// The cookies of the Cookie fields, then the "X-Tavx-Cookie" overrides.
std::map<std::string, std::string> echoCookies(const httpkit::Headers& headers);

// The token of an Authorization value "Bearer <token>", or nullopt (no prefix or empty token).
std::optional<std::string> bearerToken(std::string_view authorization);

enum class BasicStatus { ok, missing, bad };
struct BasicCheck {
    BasicStatus status;
    std::string user;
};
// The user of an Authorization value "Basic <base64 of user:password>".
BasicCheck basicUser(std::string_view authorization);

// Standard Base64 with required padding; line breaks are ignored. False on any other deviation.
bool decodeBase64(std::string_view in, std::string& out);

}  // namespace tavirex::echo
