/*
 * Turns a client's JSON description into an upstream request and packs the whole response into one
 * JSON answer. buildUpstream does the binding, URL check, query merge and header filtering, and
 * returns either a request or a finished error answer; ProxyHTTP sends the request through a
 * RelayCall and maps how it ended. A bad description is answered with 400 and a failed exchange
 * with 502, while the upstream's own status, even an error, travels inside a 200. The metadata
 * rule is applied to the described URL and passed along in the request as callbacks for redirects
 * and peer addresses.
 */
#include "proxy/handler.hpp"

#include <netinet/in.h>

#include <boost/json/stream_parser.hpp>

#include "httpkit/http.hpp"
#include "httpkit/json.hpp"
#include "httpkit/query.hpp"
#include "proxy/guard.hpp"

namespace tavirex::proxy {
namespace asio = boost::asio;
namespace json = boost::json;
using httpkit::Context;
using httpkit::RelayCall;
using httpkit::RelayEnd;

namespace {

std::string_view kind_of(const json::value& v) {
    switch (v.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return "bool";
    case json::kind::string: return "string";
    case json::kind::array: return "array";
    case json::kind::object: return "object";
    // The remaining kinds are int64, uint64 and double, which JSON does not tell apart.
    default: return "number";
    }
}

std::string type_error(const json::value& v, std::string_view field, std::string_view type) {
    return "json: cannot unmarshal " + std::string(kind_of(v)) + " into Go struct field " + std::string(field) +
           " of type " + std::string(type);
}

// The member named `name`: an exact match, or else the last one that matches without regard to case.
const json::value* member(const json::object& o, std::string_view name) {
    // The pointer leads into `o`, so it is good for as long as the parsed document lives.
    if (auto* v = o.if_contains(name)) return v;
    const json::value* found = nullptr;
    for (const auto& kv : o)
        if (httpkit::iequals(kv.key(), name)) found = &kv.value();
    return found;
}

// A missing or null member succeeds and leaves `out` as it was; required fields are checked later
// in bindHttpSpec. False comes with `err` set.
bool bind_string(const json::object& o, std::string_view name, std::string_view field, std::string& out,
                 std::string& err) {
    const json::value* v = member(o, name);
    if (!v || v->is_null()) return true;
    if (!v->is_string()) {
        err = type_error(*v, field, "string");
        return false;
    }
    out = std::string(v->get_string());
    return true;
}

bool bind_map(const json::object& o, std::string_view name, std::string_view field,
              std::map<std::string, std::string>& out, std::string& err) {
    const json::value* v = member(o, name);
    if (!v || v->is_null()) return true;
    if (!v->is_object()) {
        err = type_error(*v, field, "map[string]string");
        return false;
    }
    for (const auto& kv : v->get_object()) {
        if (kv.value().is_null()) {
            // A null entry keeps its key with an empty string: operator[] creates it.
            out[std::string(kv.key())];
            continue;
        }
        if (!kv.value().is_string()) {
            // The key is added to the field path, as in "HttpSpec.headers.X-A". Entries read
            // before the bad one stay in `out`, so the map is of no use after a failure.
            err = type_error(kv.value(), std::string(field) + "." + std::string(kv.key()), "string");
            return false;
        }
        out[std::string(kv.key())] = std::string(kv.value().get_string());
    }
    return true;
}

bool bind_int64(const json::object& o, std::string_view name, std::string_view field, std::int64_t& out,
                std::string& err) {
    const json::value* v = member(o, name);
    if (!v || v->is_null()) return true;
    if (v->is_int64()) {
        out = v->get_int64();
        return true;
    }
    // The parser yields uint64 for whole numbers above the int64 range and double for anything
    // with a fraction or exponent, so 1.5 and also 1e3 are refused, with the number quoted in the
    // message.
    if (v->is_uint64() || v->is_double()) {
        err = "json: cannot unmarshal number " + json::serialize(*v) + " into Go struct field " + std::string(field) +
              " of type int64";
        return false;
    }
    err = type_error(*v, field, "int64");
    return false;
}

std::string validation_line(std::string_view field) {
    return "Key: 'HttpSpec." + std::string(field) + "' Error:Field validation for '" + std::string(field) +
           "' failed on the 'required' tag";
}

// Returns true to refuse the peer. The length is tested before each cast so that no read goes past
// the address given; both address fields are in network order, as isMetadataAddress needs. Other
// address families are not refused.
bool refuse_metadata_peer(const sockaddr* addr, socklen_t len) {
    if (addr->sa_family == AF_INET && len >= socklen_t(sizeof(sockaddr_in))) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(addr);
        return isMetadataAddress(reinterpret_cast<const unsigned char*>(&a->sin_addr), 4);
    }
    if (addr->sa_family == AF_INET6 && len >= socklen_t(sizeof(sockaddr_in6))) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(addr);
        return isMetadataAddress(reinterpret_cast<const unsigned char*>(&a->sin6_addr), 16);
    }
    return false;
}

// An empty result lets the redirect proceed; otherwise it is the refusal text. Sharing ValidateURL
// holds a redirect to the same scheme and host rules as the first URL.
std::string check_redirect_target(std::string_view url) {
    auto r = ValidateURL(url);
    return r ? std::string() : r.error;
}

// Far enough to be "never", near enough that adding it to the clock cannot overflow.
constexpr std::int64_t kLongestTimeoutMs = std::int64_t(1) << 40;

}  // namespace

// Failures are reported in stages: syntax, then types, then missing fields. The first stage that
// fails decides the message, and `described` may be partly filled by then.
SpecBinding bindHttpSpec(std::string_view body) {
    SpecBinding out;
    auto blank = body.find_first_not_of(" \t\r\n");
    if (blank == std::string_view::npos) {
        out.error = "EOF";
        return out;
    }
    json::parse_options opt;
    opt.allow_invalid_utf8 = true;
    json::stream_parser p({}, opt);
    boost::system::error_code ec;
    // write_some stops after one complete value, so text behind it is ignored: {"url":"a"} junk
    // still parses.
    p.write_some(body.data(), body.size(), ec);
    // A bare number such as 12 has no closing mark and is complete only once the end of input is
    // declared. For cut-off text like {"url": the same call reports `incomplete`, which becomes
    // "unexpected EOF".
    if (!ec && !p.done()) p.finish(ec);
    if (ec || !p.done()) {
        out.error = ec == json::error::incomplete || (!ec && !p.done()) ? "unexpected EOF" : ec.message();
        return out;
    }
    json::value root = p.release();
    HttpSpec& s = out.described;
    if (root.is_object()) {
        const auto& o = root.get_object();
        std::string err;
        // The && chain stops at the first mismatch, so `err` describes the earliest bad field in
        // this order, not in the order of the text.
        bool ok = bind_string(o, "method", "HttpSpec.method", s.Method, err) &&
                  bind_string(o, "url", "HttpSpec.url", s.URL, err) &&
                  bind_map(o, "headers", "HttpSpec.headers", s.Headers, err) &&
                  bind_map(o, "query", "HttpSpec.query", s.Query, err) &&
                  bind_int64(o, "timeoutMs", "HttpSpec.timeoutMs", s.TimeoutMS, err);
        if (ok) {
            // Missing and null leave Body unset. An empty object sets it with an empty Mode, which
            // buildUpstream treats as a body to send.
            if (const json::value* b = member(o, "body"); b && !b->is_null()) {
                if (!b->is_object()) {
                    err = type_error(*b, "HttpSpec.body", "proxy.BodySpec");
                    ok = false;
                } else {
                    BodySpec bs;
                    ok = bind_string(b->get_object(), "mode", "HttpSpec.body.mode", bs.Mode, err) &&
                         bind_string(b->get_object(), "raw", "HttpSpec.body.raw", bs.Raw, err);
                    s.Body = std::move(bs);
                }
            }
        }
        if (!ok) {
            out.error = err;
            return out;
        }
    } else if (!root.is_null()) {
        out.error = "json: cannot unmarshal " + std::string(kind_of(root)) + " into Go value of type proxy.HttpSpec";
        return out;
    }
    std::string lines;
    // Both fields are tested, so {} gives two lines, Method first. A Method of one blank is not
    // empty and passes; normalizeMethod later makes it GET.
    for (auto [value, field] : {std::pair{&s.Method, "Method"}, std::pair{&s.URL, "URL"}}) {
        if (!value->empty()) continue;
        if (!lines.empty()) lines += '\n';
        lines += validation_line(field);
    }
    out.error = std::move(lines);
    return out;
}

std::string mergeQuery(std::string_view encoded_query, const std::map<std::string, std::string>& query) {
    httpkit::Query q = httpkit::parse_query(encoded_query);
    // Assigning a one-element list drops all earlier values of that key: "a=1&a=2&b=3" merged with
    // a=9 keeps a single a=9 beside b=3.
    for (const auto& [k, v] : query) q[k] = {v};
    return httpkit::encode_query(q);
}

std::map<std::string, std::string> flattenHeaders(const std::vector<httpkit::Header>& fields, bool lower) {
    std::map<std::string, std::string> out;
    for (const auto& f : fields) {
        // Names are unified before the insert, so fields that differ in letter case share one
        // entry.
        std::string name = httpkit::canonical_header_key(f.name);
        if (lower)
            for (char& c : name) c = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
        // try_emplace leaves an existing entry alone and reports it, so the value is appended: two
        // Set-Cookie fields "a=1" and "b=2" become "a=1, b=2".
        auto [it, fresh] = out.try_emplace(std::move(name), f.value);
        if (!fresh) {
            it->second += ", ";
            it->second += f.value;
        }
    }
    return out;
}

std::string relayError(std::string_view error, std::string_view detail) {
    httpkit::JsonWriter w;
    w.begin_object();
    if (!detail.empty()) w.member("detail", detail);
    w.member("error", error);
    w.end_object();
    return w.take();
}

std::string encodeHttpResult(const HttpResult& r) {
    std::string out;
    // Room for the body, an eighth more for escapes, and 256 bytes for the rest: 8000 bytes
    // reserve 9256. This just saves reallocations; longer output still fits.
    out.reserve(r.Body.size() + r.Body.size() / 8 + 256);
    httpkit::JsonWriter w(out);
    w.begin_object();
    w.member("status", r.Status);
    w.key("headers").begin_object();
    for (const auto& [k, v] : r.Headers) w.member(k, v);
    w.end_object();
    w.member("body", r.Body);
    w.member("timeMs", r.TimeMS);
    w.member("size", r.Size);
    w.end_object();
    return out;
}

Upstream buildUpstream(std::string_view request_body) {
    Upstream up;
    // Moves `up` out, so each use must be returned at once; `up` holds nothing dependable
    // afterwards.
    auto fail = [&](int status, std::string body) {
        up.status = status;
        up.answer = std::move(body);
        return std::move(up);
    };

    // 1. Bind and validate.
    SpecBinding b = bindHttpSpec(request_body);
    if (!b) return fail(400, relayError("invalid HttpSpec", b.error));
    HttpSpec& desc = b.described;

    // 2. Method; 3. target.
    std::string method = normalizeMethod(desc.Method);
    // The query is taken apart by its own rules below (pairs with bad escapes are dropped rather
    // than failing the whole URL), so the URL parser sees the text without it.
    std::string_view raw_url = desc.URL;
    std::string_view raw_query;
    std::string without_query;
    if (auto q = raw_url.find_first_of("?#"); q != std::string_view::npos && raw_url[q] == '?') {
        auto frag = raw_url.find('#', q);
        raw_query = raw_url.substr(q + 1, frag == std::string_view::npos ? std::string_view::npos : frag - q - 1);
        without_query = std::string(raw_url.substr(0, q));
        raw_url = without_query;
    }
    URLCheck target = ValidateURL(raw_url);
    if (!target) return fail(400, relayError(target.error));
    boost::urls::url& url = *target.url;

    // 4. Query, always re-encoded.
    std::string query = mergeQuery(raw_query, desc.Query);
    // Removing an empty query avoids a bare '?' at the end of the URL.
    if (query.empty()) url.remove_query();
    else url.set_encoded_query(query);
    // A fragment is for the client alone and does not belong in an HTTP request.
    url.remove_fragment();

    // 5. Body.
    std::optional<std::string> body;
    // `method` is already normalised, so "get" loses its body too. Otherwise an empty Raw still
    // gives a body of zero length, which differs from having none.
    if (desc.Body && desc.Body->Mode != "none" && method != "GET" && method != "HEAD") body = desc.Body->Raw;

    // 6. The request itself.
    httpkit::RelayRequest& req = up.req;
    req.method = method;
    req.url = std::string(url.buffer());
    req.body = std::move(body);

    // 7. Header fields in canonical form, hop-by-hop names left out, one value each.
    httpkit::Headers fields;
    // The map is ordered by bytes, so of "X-A" and "x-a" the second is visited last and its value
    // stands.
    for (const auto& [name, value] : desc.Headers) {
        if (isHopByHop(name)) continue;
        fields.set(httpkit::canonical_header_key(name), value);
    }
    // 8. The JSON content type.
    if (desc.Body && desc.Body->Mode == "json" && !fields.has("Content-Type"))
        fields.set("Content-Type", "application/json");

    // Fields that cannot be written on the wire fail the exchange, as a transport would.
    for (const auto& f : fields) {
        if (std::string why = httpkit::RelayExecutor::check_header(f.name, f.value); !why.empty())
            return fail(502, relayError("upstream request failed", why));
        req.headers.push_back(f);
    }
    // Compression is left unasked when the client negotiates encodings or byte ranges itself, and
    // for HEAD, whose response carries no body.
    req.ask_gzip = method != "HEAD" && !fields.has("Accept-Encoding") && !fields.has("Range");
    // The URL text cannot show where a name resolves or where a redirect leads, so these two
    // checks travel with the request.
    req.check_redirect = check_redirect_target;
    req.refuse_peer = refuse_metadata_peer;
    req.refused_text = "blocked metadata address";
    // Only the upper end is capped, at 2^40 ms or nearly 35 years. Zero and negative values pass
    // through and mean "not set" to both relays.
    up.timeout_ms = std::min(desc.TimeoutMS, kLongestTimeoutMs);
    return up;
}

Handler::Handler(std::shared_ptr<httpkit::RelayExecutor> exec) : exec_(std::move(exec)) {}

// The executor is shared with running calls, so it may outlive the handler; stop() is called
// explicitly instead of waiting for the last owner to let go.
Handler::~Handler() {
    if (exec_) exec_->stop();
}

asio::awaitable<void> Handler::ProxyHTTP(Context& ctx) {
    Upstream up = buildUpstream(ctx.req().body);
    if (!up) {
        ctx.json(up.status, std::move(up.answer));
        co_return;
    }
    // 9. BaseClient's limit unless the description sets its own.
    up.req.timeout = up.timeout_ms > 0 ? std::chrono::milliseconds(up.timeout_ms) : BaseClient.timeout;
    // The result carries size and time along with the body, so the whole body is collected before
    // anything is answered.
    up.req.buffered = true;
    up.req.max_body = maxResponseBytes;

    // 10. Send, then 11. read the body through the limit.
    auto started = std::chrono::steady_clock::now();
    RelayCall call(exec_, ctx.executor(), std::move(up.req));
    call.start(&ctx);
    // On false the connection is dropped and no answer is written.
    if (!co_await call.wait_end()) {
        ctx.drop_connection();
        co_return;
    }
    // Each failure answers and returns, so the code below reads head and body of a completed
    // exchange. A cancelled call is reported like one that failed before its head.
    switch (call.end()) {
    case RelayEnd::ok:
        break;
    case RelayEnd::too_large:
        ctx.json(502, relayError("upstream response exceeds 10 MiB limit"));
        co_return;
    case RelayEnd::failed_reading:
        ctx.json(502, relayError("cannot read upstream response", call.error()));
        co_return;
    case RelayEnd::failed_before_head:
    case RelayEnd::cancelled:
        ctx.json(502, relayError("upstream request failed", call.error()));
        co_return;
    }

    // 12. Flatten; 13. time; 14. answer.
    HttpResult r;
    r.Status = call.head().status;
    r.Headers = flattenHeaders(call.head().headers, true);
    // Moved to avoid copying up to 10 MiB; the size must then come from r.Body, as the call's
    // string has been emptied.
    r.Body = std::move(call.body());
    r.Size = static_cast<std::int64_t>(r.Body.size());
    r.TimeMS = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    ctx.json(200, encodeHttpResult(r));
}

// Each handler gets an executor of its own, so the stop() in ~Handler touches no other handler's.
std::shared_ptr<Handler> NewHandler() { return std::make_shared<Handler>(httpkit::RelayExecutor::create()); }

}  // namespace tavirex::proxy
