/*
 * Answers requests under /v1/echo with a JSON description of what arrived. A handler collects its
 * own members as pairs of a name and ready JSON text, and `baseMeta` adds the common ones, sorts
 * them and writes the object. The form and multipart routes read their bodies piece by piece and
 * must consume what they do not use, or have the connection closed. The bearer and basic routes
 * answer 401 with a short refusal when the credentials are missing or unreadable. Requests share
 * no state here.
 */
#include "echo/echo.hpp"

#include <algorithm>
#include <array>

#include <boost/asio/awaitable.hpp>

#include "httpkit/context.hpp"
#include "httpkit/cookie.hpp"
#include "httpkit/form.hpp"
#include "httpkit/json.hpp"
#include "httpkit/multipart.hpp"

namespace tavirex::echo {
namespace asio = boost::asio;
using httpkit::Context;

namespace {

// A form body of exactly this size is still parsed; one byte more leaves the form empty.
constexpr std::size_t kMaxFormBytes = 10 * 1024 * 1024;
constexpr std::size_t kMaxMultipartMemory = 8 * 1024 * 1024;
// A body the route has no use for is read and dropped up to this much, so the connection can
// carry the next request; past it the connection closes after the answer.
constexpr std::size_t kMaxDrainBytes = 64 * 1024 * 1024;
constexpr std::size_t kReadPiece = 64 * 1024;

// The result includes its quotes and escapes, so it can go into Members as a value.
std::string jsonString(std::string_view s) {
    std::string out;
    httpkit::append_json_string(out, s);
    return out;
}

// One value is written as a string, several as an array: a=1 gives "a":"1", a=1&a=2 gives
// "a":["1","2"]. Both callers pass at least one value.
template <class Values>
void appendFlat(std::string& out, std::string_view name, const Values& values) {
    httpkit::append_json_string(out, name);
    out.push_back(':');
    if (values.size() == 1) {
        httpkit::append_json_string(out, values.front());
        return;
    }
    out.push_back('[');
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) out.push_back(',');
        httpkit::append_json_string(out, values[i]);
    }
    out.push_back(']');
}

void sendJSON(Context& ctx, int status, std::string body) { ctx.json(status, std::move(body)); }

std::string refusal(std::string_view message) {
    httpkit::JsonWriter w;
    w.begin_object().member("error", message).member("ok", false).end_object();
    return w.take();
}

// Reads and drops the rest of the body.
asio::awaitable<void> drainBody(Context& ctx, std::size_t already) {
    std::array<char, kReadPiece> scratch;
    // Starts from what the caller has read, so the cap counts the whole body and not just the
    // rest.
    std::size_t total = already;
    for (;;) {
        boost::system::error_code ec;
        std::size_t n = co_await ctx.read_body(scratch, ec);
        total += n;
        // A read error ends the draining without a report; the caller still sends its answer.
        if (ec) co_return;
        if (n == 0) co_return;
        // Tested after the piece is counted, so reading can pass the cap by at most one piece of
        // 64 KiB.
        if (total > kMaxDrainBytes) {
            ctx.close_after();
            co_return;
        }
    }
}

asio::awaitable<void> getEcho(Context& ctx) {
    sendJSON(ctx, 200, baseMeta(ctx.req()));
    co_return;
}

// The body is returned as a string and not parsed, so text that is not valid JSON is echoed too.
asio::awaitable<void> jsonEcho(Context& ctx) {
    Members extra;
    extra.emplace_back("bodyRaw", jsonString(ctx.req().body));
    sendJSON(ctx, 200, baseMeta(ctx.req(), std::move(extra)));
    co_return;
}

asio::awaitable<void> formEcho(Context& ctx) {
    httpkit::Query form;
    if (httpkit::media_type_of(ctx.req().headers.get("Content-Type")) == "application/x-www-form-urlencoded") {
        std::string body;
        std::array<char, kReadPiece> piece;
        bool ok = true;
        // A read of 0 bytes without an error is the end of the body, the one exit that leaves `ok`
        // true.
        for (;;) {
            boost::system::error_code ec;
            std::size_t n = co_await ctx.read_body(piece, ec);
            // Tested before appending, so `body` never grows past the limit.
            if (body.size() + n > kMaxFormBytes) {
                // Too large to parse: the form stays empty and the rest is dropped.
                std::size_t seen = body.size() + n;
                body.clear();
                // Gives the memory back before the drain, which may go on for many more pieces.
                body.shrink_to_fit();
                ok = false;
                // After a read error there is nothing left to drain.
                if (!ec) co_await drainBody(ctx, seen);
                break;
            }
            body.append(piece.data(), n);
            if (ec) {
                ok = false;
                break;
            }
            if (n == 0) break;
        }
        // A body that was cut short or too large is not parsed in part: the answer then carries
        // "form":{}.
        if (ok) form = httpkit::parse_form(body);
    } else {
        co_await drainBody(ctx, 0);
    }
    Members extra;
    extra.emplace_back("form", flattenJSON(form));
    sendJSON(ctx, 200, baseMeta(ctx.req(), std::move(extra)));
}

asio::awaitable<void> multipartEcho(Context& ctx) {
    httpkit::Query form;
    std::string boundary = httpkit::form_data_boundary(ctx.req().headers.get("Content-Type"));
    if (!boundary.empty()) {
        httpkit::MultipartFormReader reader(boundary, kMaxMultipartMemory);
        std::array<char, kReadPiece> piece;
        bool ok = true;
        std::size_t total = 0;
        for (;;) {
            boost::system::error_code ec;
            std::size_t n = co_await ctx.read_body(piece, ec);
            total += n;
            // When the reader refuses a piece, the rest is still drained, with `total` including
            // that piece.
            if (n > 0 && !reader.feed(std::string_view(piece.data(), n))) {
                ok = false;
                if (!ec) co_await drainBody(ctx, total);
                break;
            }
            if (ec) {
                ok = false;
                break;
            }
            if (n == 0) break;
        }
        // `finish` is asked only after a clean end of the body; if it refuses, the fields are
        // dropped and the form stays empty.
        if (ok && reader.finish()) form = std::move(reader.fields());
    } else {
        co_await drainBody(ctx, 0);
    }
    Members extra;
    extra.emplace_back("form", flattenJSON(form));
    sendJSON(ctx, 200, baseMeta(ctx.req(), std::move(extra)));
}

asio::awaitable<void> headersEcho(Context& ctx) {
    Members extra;
    extra.emplace_back("xTavxProbe", jsonString(ctx.req().headers.get("X-Tavx-Probe")));
    sendJSON(ctx, 200, baseMeta(ctx.req(), std::move(extra)));
    co_return;
}

asio::awaitable<void> cookiesEcho(Context& ctx) {
    auto cookies = echoCookies(ctx.req().headers);
    std::string obj = "{";
    for (const auto& [name, value] : cookies) {
        // A length above 1 means a member already follows the opening brace, so a comma is due.
        if (obj.size() > 1) obj.push_back(',');
        httpkit::append_json_string(obj, name);
        obj.push_back(':');
        httpkit::append_json_string(obj, value);
    }
    obj.push_back('}');
    Members extra;
    extra.emplace_back("cookies", std::move(obj));
    sendJSON(ctx, 200, baseMeta(ctx.req(), std::move(extra)));
    co_return;
}

// Tests only that a token is present; its value is echoed, not compared with anything.
asio::awaitable<void> bearerEcho(Context& ctx) {
    auto token = bearerToken(ctx.req().headers.get("Authorization"));
    if (!token) {
        sendJSON(ctx, 401, refusal("missing bearer"));
        co_return;
    }
    Members extra;
    extra.emplace_back("authenticated", "true");
    extra.emplace_back("token", jsonString(*token));
    sendJSON(ctx, 200, baseMeta(ctx.req(), std::move(extra)));
}

asio::awaitable<void> basicEcho(Context& ctx) {
    auto check = basicUser(ctx.req().headers.get("Authorization"));
    switch (check.status) {
        case BasicStatus::missing:
            // Has to be set before the answer is sent. Only the missing case carries this
            // challenge; undecodable credentials get a plain 401.
            ctx.res().headers.set("WWW-Authenticate", "Basic realm=\"tavirex\"");
            sendJSON(ctx, 401, refusal("missing basic"));
            co_return;
        case BasicStatus::bad:
            sendJSON(ctx, 401, refusal("bad basic"));
            co_return;
        case BasicStatus::ok:
            break;
    }
    Members extra;
    extra.emplace_back("authenticated", "true");
    extra.emplace_back("user", jsonString(check.user));
    sendJSON(ctx, 200, baseMeta(ctx.req(), std::move(extra)));
}

// Maps a Base64 character to 0-63 ('A' is 0, 'a' 26, '0' 52) and others, '=' included, to -1.
int b64value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

void Mount(httpkit::Router& router) {
    auto g = router.group("/v1/echo");
    g.get("/get", getEcho);
    g.post("/json", jsonEcho);
    // With this flag the handler reads the body itself through `read_body`. The /json route must
    // not set it, as it uses the body already held in the request.
    g.post("/form", formEcho).streams_body = true;
    g.post("/multipart", multipartEcho).streams_body = true;
    g.get("/headers", headersEcho);
    g.get("/cookies", cookiesEcho);
    g.get("/bearer", bearerEcho);
    g.get("/basic", basicEcho);
}

std::string flattenJSON(const httpkit::Query& values) {
    std::string out = "{";
    for (const auto& [name, vs] : values) {
        // A name without values is left out; otherwise it would appear as an empty array.
        if (vs.empty()) continue;
        if (out.size() > 1) out.push_back(',');
        appendFlat(out, name, vs);
    }
    out.push_back('}');
    return out;
}

std::string headersJSON(const httpkit::Headers& headers) {
    // Names sorted, each name's values kept in arrival order.
    std::vector<std::pair<std::string_view, std::string_view>> fields;
    fields.reserve(headers.size());
    for (const auto& h : headers) {
        if (h.name == "Host") continue;
        fields.emplace_back(h.name, httpkit::trim_space(h.value));
    }
    // Brings equal names together for the grouping below; a stable sort is needed to keep their
    // values in arrival order.
    std::stable_sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string out = "{";
    std::vector<std::string_view> values;
    // `i` marks the start of a group and `j` runs past its end: for Accept, Accept, Via the first
    // group is 0 to 1 and the next starts at 2.
    for (std::size_t i = 0; i < fields.size();) {
        std::size_t j = i;
        values.clear();
        while (j < fields.size() && fields[j].first == fields[i].first) values.push_back(fields[j++].second);
        if (out.size() > 1) out.push_back(',');
        appendFlat(out, fields[i].first, values);
        i = j;
    }
    out.push_back('}');
    return out;
}

// The values in `extra` are copied in unescaped, so they must already be JSON text. Its names must
// differ from those added here, as duplicates would both be written.
std::string baseMeta(const httpkit::Request& req, Members extra) {
    Members members = std::move(extra);
    members.emplace_back("headers", headersJSON(req.headers));
    members.emplace_back("method", jsonString(req.method));
    members.emplace_back("ok", "true");
    members.emplace_back("path", jsonString(req.path));
    members.emplace_back("query", flattenJSON(httpkit::parse_query(req.raw_query)));
    members.emplace_back("service", "\"tavirex-echo\"");
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // Two braces, and for each member two quotes, a colon and a comma: "ok" with true counts 2 + 4
    // + 4 = 10. It only sizes the buffer, so an escape in a name does no harm.
    std::size_t size = 2;
    for (const auto& [k, v] : members) size += k.size() + v.size() + 4;
    std::string out;
    out.reserve(size);
    out.push_back('{');
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (i) out.push_back(',');
        httpkit::append_json_string(out, members[i].first);
        out.push_back(':');
        out += members[i].second;
    }
    out.push_back('}');
    return out;
}

// Merges the Cookie headers with X-Tavx-Cookie, which is read second and so wins for a name found
// in both. The map also sorts the names for the answer.
std::map<std::string, std::string> echoCookies(const httpkit::Headers& headers) {
    std::map<std::string, std::string> out;
    std::vector<httpkit::Cookie> cookies;
    for (std::string_view line : headers.values("Cookie")) httpkit::parse_cookie_header(line, cookies);
    for (auto& c : cookies) out[std::move(c.name)] = std::move(c.value);

    std::string_view extra = headers.get("X-Tavx-Cookie");
    while (!extra.empty()) {
        auto semi = extra.find(';');
        std::string_view piece = httpkit::trim_space(extra.substr(0, semi));
        // Moves on before the checks below, so that `continue` cannot loop on the same piece;
        // without another semicolon the rest becomes empty and the loop ends.
        extra = semi == std::string_view::npos ? std::string_view() : extra.substr(semi + 1);
        auto eq = piece.find('=');
        // Pieces without '=' are skipped and the first '=' splits: "a=1; b; c=x=y" gives a as "1"
        // and c as "x=y".
        if (piece.empty() || eq == std::string_view::npos) continue;
        out[std::string(httpkit::trim_space(piece.substr(0, eq)))] =
            std::string(httpkit::trim_space(piece.substr(eq + 1)));
    }
    return out;
}

// Needs the exact prefix with its blank, unlike the Account API's function of this name, which
// also takes a value without it. A prefix followed by nothing but white space counts as no token.
std::optional<std::string> bearerToken(std::string_view authorization) {
    constexpr std::string_view prefix = "Bearer ";
    if (!authorization.starts_with(prefix)) return std::nullopt;
    std::string_view token = httpkit::trim_space(authorization.substr(prefix.size()));
    if (token.empty()) return std::nullopt;
    return std::string(token);
}

BasicCheck basicUser(std::string_view authorization) {
    constexpr std::string_view prefix = "Basic ";
    if (!authorization.starts_with(prefix)) return {BasicStatus::missing, {}};
    std::string decoded;
    if (!decodeBase64(httpkit::trim_space(authorization.substr(prefix.size())), decoded))
        return {BasicStatus::bad, {}};
    auto colon = decoded.find(':');
    // Keeps the part before the first colon and drops the rest, so the password is not returned.
    // Text without a colon is the user name as a whole.
    if (colon != std::string::npos) decoded.resize(colon);
    return {BasicStatus::ok, std::move(decoded)};
}

// Collects four sextets into 24 bits and writes them as three bytes. `out` may hold a partial
// result when this returns false, so use it only on true. Empty input succeeds with empty output.
bool decodeBase64(std::string_view in, std::string& out) {
    out.clear();
    out.reserve(in.size() / 4 * 3);
    std::uint32_t acc = 0;
    int have = 0;  // sextets in the current quantum
    int pad = 0;
    for (unsigned char c : in) {
        // Line breaks may stand anywhere, even between padding signs.
        if (c == '\r' || c == '\n') continue;
        if (c == '=') {
            // Padding may only finish a quantum of two or three sextets.
            if (have + pad < 2) return false;
            ++pad;
            if (have + pad > 4) return false;
            continue;
        }
        if (pad > 0) return false;  // data after padding
        int v = b64value(c);
        if (v < 0) return false;
        acc = (acc << 6) | std::uint32_t(v);
        if (++have == 4) {
            out.push_back(char(acc >> 16));
            out.push_back(char(acc >> 8));
            out.push_back(char(acc));
            acc = 0;
            have = 0;
        }
    }
    // Without padding the last quantum has to be full: "TWE" is refused, "TWE=" is accepted.
    if (pad == 0) return have == 0;
    // Catches padding that stops short, such as "TQ=" with two sextets and one sign.
    if (have + pad != 4) return false;
    // Two sextets hold 12 bits: one byte and 4 spare bits, which the shift drops. "TQ==" gives
    // 1232, and 1232 >> 4 is 77, 'M'.
    if (have == 2) {
        out.push_back(char(acc >> 4));
    } else {  // have == 3
        // Three sextets hold 18 bits: two bytes and 2 spare bits. "TWE=" gives 79236, whose shifts
        // by 10 and 2 leave 77 and 97, "Ma".
        out.push_back(char(acc >> 10));
        out.push_back(char(acc >> 2));
    }
    return true;
}

}  // namespace tavirex::echo
