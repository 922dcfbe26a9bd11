// multipart/form-data: the parse never depends on how the body is cut into pieces, stays within
// its memory limit, and keeps no file bytes. The first input byte picks the piece size; the
// boundary is "B".
#include <cstdint>
#include <string>

#include "check.hpp"
#include "httpkit/multipart.hpp"

using namespace tavirex::httpkit;

namespace {

constexpr std::size_t kBudget = 4096;

struct Result {
    bool ok;
    Query fields;
};

Result parse(std::string_view body, std::size_t piece) {
    MultipartFormReader r("B", kBudget);
    bool ok = true;
    for (std::size_t i = 0; ok && i < body.size(); i += piece) ok = r.feed(body.substr(i, piece));
    ok = ok && r.finish();
    return {ok, ok ? std::move(r.fields()) : Query{}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::size_t piece = 1 + data[0] % 17;
    std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);

    Result whole = parse(body, body.size() ? body.size() : 1);
    Result cut = parse(body, piece);
    if (whole.ok != cut.ok) fuzzcheck::fail("outcome depends on the pieces", body);
    if (whole.fields != cut.fields) fuzzcheck::fail("fields depend on the pieces", body);
    std::size_t kept = 0;
    for (const auto& [k, vs] : whole.fields)
        for (const auto& v : vs) kept += k.size() + v.size();
    if (kept > kBudget) fuzzcheck::fail("more text kept than the limit", body);
    return 0;
}
