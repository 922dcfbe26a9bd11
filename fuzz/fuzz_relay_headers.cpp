// The relay's header flattening and the JSON it answers with. Input: header lines
// "name:value\n" as an upstream peer might send them, any bytes. Flattened names are the canonical
// (or lower-case) form, each value is the field values joined with ", " in order, and both the
// whole result and a stream's meta and chunk lines are valid UTF-8 JSON.
#include <cstdint>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "check.hpp"
#include "httpkit/http.hpp"
#include "proxy/handler.hpp"
#include "proxy/stream.hpp"

using namespace tavirex;

// Builds a field list from the input lines, flattens it once in lower case and once in canonical
// form, and looks each field up in both maps. The lower-case map then goes into an HttpResult and
// the canonical one into a stream's meta event, while the raw input serves as the result's body
// and, in base64, as the chunk's data.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    std::vector<httpkit::Header> fields;
    for (std::size_t pos = 0; pos < in.size() && fields.size() < 200;) {
        std::size_t nl = in.find('\n', pos);
        if (nl == std::string_view::npos) nl = in.size();
        std::string_view line = in.substr(pos, nl - pos);
        // Moved on before the colon test, so that the continue below cannot meet the same line
        // again. After a last line without a line feed, pos is in.size() + 1, which ends the loop.
        pos = nl + 1;
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        // Split at the first colon with nothing trimmed: "a:b:c" gives the name "a" and the value
        // "b:c", and either part may be empty.
        fields.push_back({std::string(line.substr(0, colon)), std::string(line.substr(colon + 1))});
    }

    auto lower = proxy::flattenHeaders(fields, true);
    auto canon = proxy::flattenHeaders(fields, false);
    for (const auto& f : fields) {
        std::string c = httpkit::canonical_header_key(f.name);
        if (httpkit::canonical_header_key(c) != c) fuzzcheck::fail("canonical form is not stable", f.name);
        if (!canon.contains(c)) fuzzcheck::fail("a field is missing from the canonical map", f.name);
        std::string l = c;
        for (char& ch : l) ch = (ch >= 'A' && ch <= 'Z') ? char(ch - 'A' + 'a') : ch;
        auto it = lower.find(l);
        if (it == lower.end()) fuzzcheck::fail("a field is missing from the lower-case map", f.name);
        // A substring search, since fields of one name share a joined value: "x" and "y" are both
        // found in "x, y".
        if (it->second.find(f.value) == std::string::npos) fuzzcheck::fail("a value was lost", f.value);
    }
    for (const auto& [k, v] : lower)
        for (char ch : k)
            if (ch >= 'A' && ch <= 'Z') fuzzcheck::fail("upper case in a lower-case name", k);
    // Lower-casing can merge two names but never split one, so this map cannot be the larger.
    if (lower.size() > canon.size()) fuzzcheck::fail("lower-casing made names", in);

    proxy::HttpResult r;
    r.Status = 200;
    r.Headers = lower;
    r.Body = std::string(in);
    r.Size = static_cast<std::int64_t>(in.size());
    std::string text = proxy::encodeHttpResult(r);
    fuzzcheck::require_json(text);
    auto doc = boost::json::parse(text);
    if (doc.at("size").to_number<std::int64_t>() != r.Size) fuzzcheck::fail("size changed", text);

    proxy::streamEvent meta{"meta", 200, canon, {}, 0, 0, {}};
    std::string line = proxy::encodeStreamEvent(meta);
    if (line.empty() || line.back() != '\n') fuzzcheck::fail("stream line without its line feed", line);
    // The test above rules out an empty line, for which size() - 1 would wrap.
    fuzzcheck::require_json(std::string_view(line).substr(0, line.size() - 1));
    proxy::streamEvent chunk{"chunk", 0, {}, proxy::base64(in), 0, static_cast<std::int64_t>(in.size()), {}};
    line = proxy::encodeStreamEvent(chunk);
    fuzzcheck::require_json(std::string_view(line).substr(0, line.size() - 1));
    // Padded base64 makes 4 characters of each started group of 3 bytes, and the integer division
    // must come first: 4 bytes give 6 / 3 * 4 = 8.
    if (proxy::base64(in).size() != (in.size() + 2) / 3 * 4) fuzzcheck::fail("base64 length", in);
    return 0;
}
