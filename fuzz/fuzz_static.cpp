// Static-path resolution and the header parsers of the file server. A cleaned path is rooted,
// holds no "." or ".." segment and no empty one, so joined to the root it stays beneath it, and
// cleaning it again changes nothing. A satisfiable range lies inside the resource.
#include <cstdint>
#include <string>

#include "check.hpp"
#include "httpkit/static_files.hpp"

using namespace tavirex::httpkit;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);

    std::string p = clean_path(in);
    if (p.empty() || p.front() != '/') fuzzcheck::fail("cleaned path is not rooted", in);
    if (p.size() > 1 && p.back() == '/') fuzzcheck::fail("cleaned path ends in a slash", in);
    std::size_t i = 1;
    while (p.size() > 1 && i <= p.size()) {
        std::size_t j = p.find('/', i);
        if (j == std::string::npos) j = p.size();
        std::string_view seg(p.data() + i, j - i);
        if (seg.empty() || seg == "." || seg == "..") fuzzcheck::fail("cleaned path keeps a bad segment", in);
        i = j + 1;
    }
    if (clean_path(p) != p) fuzzcheck::fail("cleaning is not idempotent", in);

    // The first 8 bytes choose a resource size for the range header made of the rest.
    std::uint64_t res_size = 0;
    for (std::size_t k = 0; k < 8 && k < size; ++k) res_size = (res_size << 8) | data[k];
    res_size %= (1ull << 40);
    std::string_view header = size > 8 ? in.substr(8) : std::string_view();
    ByteRange r;
    if (parse_range(header, res_size, r) == RangeKind::single) {
        if (r.length == 0 || r.first >= res_size || r.length > res_size - r.first)
            fuzzcheck::fail("range outside the resource", in);
    }

    if (auto t = parse_http_date(in)) {
        if (*t >= 0 && *t < 253402300800) {  // years up to 9999 print in the fixed form
            auto again = parse_http_date(format_http_date(*t));
            if (!again || *again != *t) fuzzcheck::fail("date does not survive formatting", in);
        }
    }
    (void)content_type_by_extension(in);
    (void)sniff_content_type(in);
    return 0;
}
