// Text rules of the Account API that need no Store: path ids, the bearer token, Unicode
// white space and lower case, the specialty normaliser and the loopback test.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavirex::api {

// A path id: an optional leading '+' or '-', then decimal digits only, within the signed
// 64-bit range. Anything else (empty text included) is nullopt.
std::optional<std::int64_t> parseID(std::string_view s);

// The sign-in token carried by an Authorization value: a leading "Bearer" (exactly these
// letters) removed, then white space trimmed at both ends. Any other value is used whole.
std::string bearerToken(std::string_view authorization);

// Unicode white space: the ASCII blanks, U+0085, U+00A0 and the space separators.
bool isUnicodeSpace(char32_t c);
// `s` without Unicode white space at either end.
std::string_view trimSpace(std::string_view s);
// `s` with every letter mapped to its Unicode lower case, one code point for one; bytes that
// are not valid UTF-8 are kept as they are.
std::string lowerUnicode(std::string_view s);

// The longest a specialty may be, in code points.
inline constexpr std::size_t maxSpecialtyChars = 60;
// Words split at runs of Unicode white space, joined by single spaces, then cut to the first
// 60 code points (nothing is trimmed after the cut).
std::string trimSpecialty(std::string_view s);

// Whether an IP address text is a loopback address: 127.0.0.0/8, its IPv4-mapped IPv6 form, ::1.
bool isLoopbackAddress(std::string_view ip);
// Whether the caller is on this machine: the client address (the TCP peer), or else the
// connection's remote address text with its port split off. Forwarding headers play no part.
bool isLoopbackRequest(std::string_view client_ip, std::string_view remote_addr = {});

}  // namespace tavirex::api
