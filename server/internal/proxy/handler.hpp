// The HTTP relay: POST /v1/proxy/http answers one HttpResult for a request the client describes,
// POST /v1/proxy/http/stream delivers the response as JSON lines while it arrives (stream.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "httpkit/context.hpp"
#include "httpkit/relay_executor.hpp"

namespace tavirex::proxy {

struct BodySpec {
    std::string Mode;
    std::string Raw;
};

// The description of a request, as the client sends it.
struct HttpSpec {
    std::string Method;
    std::string URL;
    std::map<std::string, std::string> Headers;
    std::map<std::string, std::string> Query;
    std::optional<BodySpec> Body;
    std::int64_t TimeoutMS = 0;
};

struct HttpResult {
    std::int64_t Status = 0;
    std::map<std::string, std::string> Headers;  // lower-case names, values joined with ", "
    std::string Body;
    std::int64_t TimeMS = 0;
    std::int64_t Size = 0;
};

// The largest upstream body the relay answers with; one byte more is refused.
inline constexpr std::size_t maxResponseBytes = 10 * 1024 * 1024;

// Decodes the first JSON value of `body` into a description and checks its required fields. On failure
// the text is the binding's message ("EOF", the decoder's message, or one validation line per
// missing field).
struct SpecBinding {
    HttpSpec described;
    std::string error;
    explicit operator bool() const { return error.empty(); }
};
SpecBinding bindHttpSpec(std::string_view body);

// The upstream request built from a description (the steps both relays share), or the error answer.
struct Upstream {
    httpkit::RelayRequest req;
    int status = 0;      // non-zero: answer `answer` with this status instead
    std::string answer;  // JSON error body
    std::int64_t timeout_ms = 0;
    explicit operator bool() const { return status == 0; }
};
Upstream buildUpstream(std::string_view request_body);

// The merged, re-encoded query of step 4 applied to `url`'s query text: existing pairs, then each
// entry of `query` replacing that key; "" when nothing is left.
std::string mergeQuery(std::string_view encoded_query, const std::map<std::string, std::string>& query);

// Response fields flattened: each name (lower-cased, or canonical) mapped to its values joined
// with ", " in the order received.
std::map<std::string, std::string> flattenHeaders(const std::vector<httpkit::Header>& fields, bool lower);

std::string encodeHttpResult(const HttpResult& r);
// {"detail":detail,"error":error}, or {"error":error} when detail is empty.
std::string relayError(std::string_view error, std::string_view detail = {});

// The relay's client settings: the whole-exchange limit of BaseClient.
struct ClientSettings {
    std::chrono::milliseconds timeout{30000};
};

class Handler {
public:
    explicit Handler(std::shared_ptr<httpkit::RelayExecutor> exec);
    ~Handler();

    boost::asio::awaitable<void> ProxyHTTP(httpkit::Context& ctx);
    boost::asio::awaitable<void> ProxyHTTPStream(httpkit::Context& ctx);

    ClientSettings BaseClient;
    httpkit::RelayExecutor& executor() { return *exec_; }

private:
    std::shared_ptr<httpkit::RelayExecutor> exec_;
};

// The relay handler with its own relay executor and the proxies of the environment.
std::shared_ptr<Handler> NewHandler();

}  // namespace tavirex::proxy
