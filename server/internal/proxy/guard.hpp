// The target guard: which URLs the relay may reach and which method it sends. It looks at the text
// of the URL only; the relay's connection check (relay_executor) covers what the text hides.
#pragma once

#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>
#include <boost/url/url.hpp>

namespace tavirex::proxy {

// Lower-case host names the relay never contacts: the metadata address and the metadata host name.
extern const std::set<std::string, std::less<>> blockedHosts;

// 169.254.169.254, the address at which cloud instance-metadata services answer.
inline constexpr std::string_view metadataAddress = "169.254.169.254";
inline constexpr std::string_view metadataHostName = "metadata.google.internal";

// Whether `ip` (4 or 16 bytes, network order) is the metadata address or its IPv4-mapped IPv6 form.
bool isMetadataAddress(const unsigned char* ip, std::size_t len);

// The header names never copied from a description to an upstream request or a tunnel's dial.
inline constexpr std::array<std::string_view, 10> hopByHopHeaders = {
    "te",           "host",           "trailer",           "upgrade",           "connection",
    "keep-alive",   "content-length", "transfer-encoding", "proxy-authenticate", "proxy-authorization",
};
// `name` in any letter case.
bool isHopByHop(std::string_view name);

// The outcome of ValidateURL: the parsed URL, or the message of the refusal. `cause` keeps the
// URL parser's own error when parsing failed.
struct URLCheck {
    std::optional<boost::urls::url> url;
    std::string error;
    boost::system::error_code cause;
    explicit operator bool() const { return url.has_value(); }
};

// Checks the target of the HTTP relay. Messages: "invalid url: " and the parser's message,
// "only http/https schemes are allowed", "url host is required", "blocked metadata host",
// "blocked metadata address".
URLCheck ValidateURL(std::string_view raw);

// The error of the WebSocket side; its text is `msg` unchanged.
class wsTunnelError {
public:
    explicit constexpr wsTunnelError(std::string_view m) : msg(m) {}
    std::string_view Error() const { return msg; }
    std::string_view msg;
};

extern const wsTunnelError errOnlyWS;      // "only ws/wss schemes are allowed"
extern const wsTunnelError errEmptyHost;   // "url host is required"
extern const wsTunnelError errBlockedHost; // "blocked metadata host"

// The outcome of ValidateWSURL: the URL with its scheme set to "ws" or "wss", or either the
// parser's error (`parse_error`) or one of the three wsTunnelError values (`ws_error`).
struct WSURLCheck {
    std::optional<boost::urls::url> url;
    const wsTunnelError* ws_error = nullptr;
    boost::system::error_code parse_error;
    explicit operator bool() const { return url.has_value(); }
    // The text to hand to the client.
    std::string error() const;
};

// Checks the target of the WebSocket tunnel: http/https become ws/wss; no numeric address check.
WSURLCheck ValidateWSURL(std::string_view raw);

// Trims white space and upper-cases; anything outside GET POST PUT PATCH DELETE HEAD OPTIONS is GET.
std::string normalizeMethod(std::string_view raw);

// Parses raw URL text the way both checks do: characters that can never stand in a URL (blanks,
// quotes, angle brackets, braces and bytes outside ASCII) are percent-encoded after the authority
// first, as browsers do, and the scheme is lower-cased.
boost::system::result<boost::urls::url> parseTargetURL(std::string_view raw);

}  // namespace tavirex::proxy
