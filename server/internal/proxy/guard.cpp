/*
 * Judges target URLs from their text, with no name lookup. ValidateURL and ValidateWSURL both
 * start from parseTargetURL, which escapes, parses and lower-cases the scheme, then test scheme,
 * host and block list in that order and stop at the first refusal. A refusal leaves `url` unset,
 * and that is what the results' bool conversion reads. The byte test for the metadata address
 * takes raw network-order bytes, so it serves parsed literals here and socket addresses in the
 * relay handler alike.
 */
#include "proxy/guard.hpp"

#include <cstring>

#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>
#include <boost/url/grammar/error.hpp>
#include <boost/url/parse.hpp>

namespace tavirex::proxy {
namespace urls = boost::urls;

// Entries must be lower case, because both checks lower the host before the look-up. std::less<>
// permits look-ups by string_view.
const std::set<std::string, std::less<>> blockedHosts = {
    std::string(metadataAddress),
    std::string(metadataHostName),
};

// WSURLCheck keeps a pointer to one of these, so they need static storage and can be told apart by
// address.
const wsTunnelError errOnlyWS("only ws/wss schemes are allowed");
const wsTunnelError errEmptyHost("url host is required");
const wsTunnelError errBlockedHost("blocked metadata host");

namespace {

// Plain ASCII arithmetic: independent of the locale, and bytes above 0x7F pass through unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }
char upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

std::string to_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = lower(c);
    return out;
}

// Bytes that cannot appear in a URL at all; a typed URL is forgiven them outside its authority.
bool needs_escape(unsigned char c, bool in_fragment) {
    // Each byte of a UTF-8 sequence is escaped by itself: C3 A9 becomes "%C3%A9". '%' is not in
    // the list below, so escapes already in the text are not encoded twice.
    if (c >= 0x80) return true;
    switch (c) {
    case ' ': case '"': case '<': case '>': case '\\': case '^': case '`':
    case '{': case '|': case '}': case '[': case ']':
        return true;
    // The first '#' opens the fragment and must stay; later ones are data. "/a#b#c" becomes
    // "/a#b%23c".
    case '#':
        return in_fragment;
    default:
        return false;
    }
}

std::string escape_loose(std::string_view raw) {
    std::size_t from = 0;
    if (auto sep = raw.find("://"); sep != std::string_view::npos) {
        auto end = raw.find_first_of("/?#", sep + 3);
        from = end == std::string_view::npos ? raw.size() : end;
    }
    std::string out(raw.substr(0, from));
    static constexpr char hex[] = "0123456789ABCDEF";
    bool in_fragment = false;
    for (std::size_t i = from; i < raw.size(); ++i) {
        auto c = static_cast<unsigned char>(raw[i]);
        if (needs_escape(c, in_fragment)) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
            continue;
        }
        if (c == '#') in_fragment = true;
        out += char(c);
    }
    return out;
}

// The host name without port and brackets, percent-decoded.
std::string host_name(const urls::url& u) {
    if (!u.has_authority()) return {};
    // Rebuilding the text from the parsed address gives one spelling for all the ways to write the
    // same IPv6 host.
    if (u.host_type() == urls::host_type::ipv6) return u.host_ipv6_address().to_string();
    return u.host_address();
}

std::optional<std::array<unsigned char, 16>> ip_literal(std::string_view key) {
    if (auto v4 = urls::parse_ipv4_address(key)) {
        auto b = v4->to_bytes();
        std::array<unsigned char, 16> out{};
        out[10] = out[11] = 0xff;
        std::memcpy(out.data() + 12, b.data(), 4);
        return out;
    }
    if (auto v6 = urls::parse_ipv6_address(key)) {
        auto b = v6->to_bytes();
        std::array<unsigned char, 16> out;
        std::memcpy(out.data(), b.data(), 16);
        return out;
    }
    return std::nullopt;
}

// With an authority the path is empty or starts with '/'. The URL library reads texts such as
// "http://a:./x@b/" as host "a" with the path "./x@b/" and drops the "./" once the URL is changed,
// so the text handed on would name host "b". Such a URL is refused once the host checks are done.
bool ambiguous_authority(const urls::url& u) {
    auto path = u.encoded_path();
    return u.has_authority() && !path.empty() && path.front() != '/';
}

}  // namespace

bool isMetadataAddress(const unsigned char* ip, std::size_t len) {
    static constexpr unsigned char v4[4] = {169, 254, 169, 254};
    static constexpr unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // `len` selects the form; a length other than 4 or 16 is simply no match.
    if (len == 4) return std::memcmp(ip, v4, 4) == 0;
    if (len == 16) return std::memcmp(ip, mapped, 12) == 0 && std::memcmp(ip + 12, v4, 4) == 0;
    return false;
}

bool isHopByHop(std::string_view name) {
    for (auto h : hopByHopHeaders) {
        // Equal lengths keep name[i] in range below. Just `name` is lowered, so the entries of
        // hopByHopHeaders must be lower case.
        if (h.size() != name.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < h.size() && same; ++i) same = lower(name[i]) == h[i];
        if (same) return true;
    }
    return false;
}

boost::system::result<urls::url> parseTargetURL(std::string_view raw) {
    std::string text = escape_loose(raw);
    // A reference may lack a scheme, so relative text parses here and is left for the callers to
    // refuse.
    auto r = urls::parse_uri_reference(text);
    if (!r) return r.error();
    // The parse result is a view into `text`, which dies on return; the url object owns its own
    // copy.
    urls::url u(*r);
    if (u.has_scheme()) u.set_scheme(to_lower(u.scheme()));
    return u;
}

URLCheck ValidateURL(std::string_view raw) {
    URLCheck out;
    auto parsed = parseTargetURL(raw);
    if (!parsed) {
        out.cause = parsed.error();
        out.error = "invalid url: " + out.cause.message();
        return out;
    }
    urls::url& u = *parsed;
    if (!u.has_scheme() || (u.scheme() != "http" && u.scheme() != "https")) {
        out.error = "only http/https schemes are allowed";
        return out;
    }
    std::string host = host_name(u);
    if (host.empty()) {
        out.error = "url host is required";
        return out;
    }
    // "metadata.google.internal." with the root dot names the same host, so the dot goes before
    // the look-up. back() relies on the empty test above.
    if (host.back() == '.') host.pop_back();
    std::string key = to_lower(host);
    if (blockedHosts.contains(key)) {
        out.error = "blocked metadata host";
        return out;
    }
    // Catches spellings the text list misses: "[::ffff:a9fe:a9fe]" parses to the mapped prefix
    // followed by a9 fe a9 fe, which is 169.254.169.254.
    if (auto ip = ip_literal(key); ip && isMetadataAddress(ip->data(), ip->size())) {
        out.error = "blocked metadata address";
        return out;
    }
    if (ambiguous_authority(u)) {
        // The parser accepted this text, so its generic error is set by hand and the caller sees
        // an ordinary parse failure.
        out.cause = urls::grammar::error::invalid;
        out.error = "invalid url: " + out.cause.message();
        return out;
    }
    out.url = std::move(u);
    return out;
}

std::string WSURLCheck::error() const {
    // At most one of the two errors is set by ValidateWSURL; after a success the text is empty.
    if (ws_error) return std::string(ws_error->Error());
    if (parse_error) return parse_error.message();
    return {};
}

WSURLCheck ValidateWSURL(std::string_view raw) {
    WSURLCheck out;
    auto parsed = parseTargetURL(raw);
    if (!parsed) {
        out.parse_error = parsed.error();
        return out;
    }
    urls::url& u = *parsed;
    const bool ambiguous = ambiguous_authority(u);  // before the scheme is replaced
    // A copy, since scheme() views the buffer that set_scheme rewrites.
    std::string scheme = u.has_scheme() ? std::string(u.scheme()) : std::string();
    if (scheme == "ws" || scheme == "http") {
        u.set_scheme("ws");
    } else if (scheme == "wss" || scheme == "https") {
        u.set_scheme("wss");
    } else {
        out.ws_error = &errOnlyWS;
        return out;
    }
    std::string host = host_name(u);
    if (host.empty()) {
        out.ws_error = &errEmptyHost;
        return out;
    }
    if (blockedHosts.contains(to_lower(host))) {
        out.ws_error = &errBlockedHost;
        return out;
    }
    if (ambiguous) {
        out.parse_error = urls::grammar::error::invalid;
        return out;
    }
    out.url = std::move(u);
    return out;
}

std::string normalizeMethod(std::string_view raw) {
    constexpr std::string_view ws = " \t\n\v\f\r";
    auto b = raw.find_first_not_of(ws);
    // Empty or all-blank text has no first character to trim to and counts as GET.
    if (b == std::string_view::npos) return "GET";
    auto e = raw.find_last_not_of(ws);
    // Both ends are inclusive, hence the + 1: " put\n" has b = 1 and e = 3, giving three
    // characters and then "PUT". An unlisted method such as "TRACE" falls through to GET without
    // an error.
    std::string m(raw.substr(b, e - b + 1));
    for (char& c : m) c = upper(c);
    static constexpr std::string_view allowed[] = {"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD", "OPTIONS"};
    for (auto a : allowed)
        if (m == a) return m;
    return "GET";
}

}  // namespace tavirex::proxy
