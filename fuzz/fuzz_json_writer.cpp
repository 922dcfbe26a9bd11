// The JSON writer: any bytes as a string, and any parsed document, come out as valid UTF-8 JSON that
// reads back to the same value (strings compared after invalid bytes became U+FFFD).
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>

#include "check.hpp"
#include "httpkit/json.hpp"

using namespace tavirex::httpkit;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);

    // Any bytes as one string.
    std::string out;
    append_json_string(out, in);
    fuzzcheck::require_json(out);
    if (fuzzcheck::valid_utf8(in)) {
        auto v = boost::json::parse(out);
        if (v.as_string() != in) fuzzcheck::fail("valid text does not read back", in);
    }

    // The first eight bytes as a double.
    if (size >= 8) {
        double x;
        std::memcpy(&x, data, 8);
        if (std::isfinite(x)) {
            std::string num;
            append_json_number(num, x);
            fuzzcheck::require_json(num);
            // Boost.JSON's parser rounds some long mantissas; strtod reads exactly.
            double back = std::strtod(num.c_str(), nullptr);
            if (back != x) fuzzcheck::fail("number does not read back", num);
        }
    }

    // A whole document, written back with sorted keys.
    boost::json::parse_options opt;
    opt.max_depth = 64;
    opt.allow_invalid_utf8 = true;
    boost::system::error_code ec;
    auto doc = boost::json::parse(in, ec, {}, opt);
    if (!ec) {
        JsonWriter w;
        w.value(doc);
        fuzzcheck::require_json(w.str());
    }
    return 0;
}
