// The template generator: any body is answered without a crash, within the output bounds, and a
// JSON template comes back as JSON.
#include <cstdint>
#include <string>

#include "check.hpp"
#include "mocksrv/engine.hpp"

using namespace tavirex::mocksrv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    seedRandom(size);
    std::string out = GenerateJSON(in);
    std::string_view t = trimSpace(in);
    if (t.empty() || matchPlaceholder(t)) {
        if (out.size() > kMaxPlaceholderChars * 4 + in.size()) fuzzcheck::fail("one placeholder made too much", in);
        return 0;
    }
    if (!parseJSON(t)) {
        if (out != in) fuzzcheck::fail("a body that is not JSON was changed", in);
        return 0;
    }
    fuzzcheck::require_json(out);
    // The layout is stable: a template without placeholders, read again and written again, gives
    // the same text. (Generated integers beyond 2^53 would not survive the re-reading as doubles.)
    if (in.find('@') == std::string_view::npos) {
        auto again = parseJSON(out);
        if (!again) fuzzcheck::fail("output does not read back", out);
        std::string twice;
        writeIndented(twice, *again);
        if (twice != out) fuzzcheck::fail("layout is not stable", out);
    }
    return 0;
}
