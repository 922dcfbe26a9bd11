/*
 * Fills templates with random mock data: text such as "@pick(a,b)" is matched, its name looked up,
 * its arguments parsed and a value generated from a per-thread random source. A template that is
 * one placeholder yields raw text; a JSON template is parsed, its placeholder strings become typed
 * values, and it is written back indented with sorted keys; other text comes back unchanged.
 * GenerateJSON does this in one pass, while compileTemplate parses once and leaves slots that
 * renderTemplate fills on each call. Both routes share the generators and limits, and their
 * conversion rules have to stay equal.
 */
#include "mocksrv/engine.hpp"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "httpkit/json.hpp"

namespace tavirex::mocksrv {
namespace {

// ---------------------------------------------------------------------------------------------
// Tables.

constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kUppers = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::string_view kDigits = "0123456789";
constexpr std::string_view kHexDigits = "0123456789abcdef";
constexpr std::string_view kAlnum = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr std::string_view kLowerDigits = "abcdefghijklmnopqrstuvwxyz0123456789";

// Splits a UTF-8 text of three-byte characters into one entry per character at compile time.
template <std::size_t N>
struct RuneTable {
    // Views into the literal passed to the constructor, not copies, so the table must be built
    // from text that lives as long as the program, as string literals do.
    std::array<std::string_view, N> runes{};
    constexpr explicit RuneTable(std::string_view text) {
        // Character i starts at byte i * 3, which holds only while the whole text is made of
        // three-byte characters; one ASCII letter in it would shift the entries after it.
        for (std::size_t i = 0; i < N; ++i) runes[i] = text.substr(i * 3, 3);
    }
    constexpr std::span<const std::string_view> span() const { return runes; }
};

constexpr RuneTable<56> kSurname(
    "赵钱孙李周吴郑王冯陈蒋沈韩杨朱秦许何吕张孔曹严华金魏陶姜谢邹柏水窦章云苏潘葛范彭鲁马苗凤花方任袁柳史唐薛雷贺倪汤");
// Draws are uniform over positions, not over distinct characters, so one listed twice, such as 秀,
// comes up twice as often as one listed once.
constexpr RuneTable<58> kGiven(
    "伟芳娜秀英敏静丽强磊军洋勇艳杰娟涛明超秀兰霞平刚华民玉萍红娥玲芬芳燕春菊学成嘉昊泽宇欣怡思远志坚建国子涵梓萱浩然雨桐");

constexpr std::string_view kProvinces[] = {
    "北京市", "上海市", "天津市", "重庆市", "河北省", "山西省", "辽宁省",
    "吉林省", "黑龙江省", "江苏省", "浙江省", "安徽省", "福建省", "江西省",
    "山东省", "河南省", "湖北省", "湖南省", "广东省", "海南省", "四川省",
    "贵州省", "云南省", "陕西省", "甘肃省", "青海省", "台湾省", "内蒙古自治区",
    "广西壮族自治区", "西藏自治区", "宁夏回族自治区", "新疆维吾尔自治区", "香港特别行政区", "澳门特别行政区",
};
// City names stand here without their suffix; generate appends "市" after picking one, unlike the
// provinces above, which carry theirs. A new entry must follow the same form.
constexpr std::string_view kCities[] = {
    "广州", "深圳", "杭州", "成都", "武汉", "西安", "南京", "苏州", "长沙", "郑州", "青岛",
    "大连", "厦门", "宁波", "无锡", "佛山", "东莞", "沈阳", "哈尔滨", "石家庄", "太原", "合肥",
    "福州", "南昌", "济南", "昆明", "贵阳", "兰州", "西宁", "南宁", "呼和浩特", "乌鲁木齐",
};
constexpr std::string_view kCounties[] = {
    "朝阳区", "海淀区", "浦东新区", "南山区", "福田区", "天河区", "西湖区", "锦江区", "雁塔区",
    "玄武区", "工业园区", "香洲区", "东湖区", "岳麓区", "金水区", "市南区", "和平区", "河东区",
};
constexpr std::string_view kPhoneHeads[] = {
    "130", "131", "132", "133", "135", "136", "137", "138", "139", "150", "151",
    "152", "155", "156", "157", "158", "159", "170", "176", "177", "178", "180",
    "181", "182", "183", "185", "186", "187", "188", "189", "199",
};
constexpr std::string_view kTopLevelDomains[] = {"com", "cn", "net", "org", "io"};
constexpr std::string_view kSchemes[] = {"https", "http"};
// Generated addresses point at reserved example domains only, so nothing real is ever named.
constexpr std::string_view kWebHosts[] = {"www.example.com", "api.example.com", "static.example.com",
                                          "example.org"};
constexpr std::string_view kMailDomains[] = {"qq.com", "163.com", "gmail.com", "outlook.com", "example.com"};
constexpr std::string_view kImageHost = "picsum.photos";
constexpr std::int64_t kImageSides[] = {200, 300, 400, 500, 600, 700, 800};

// ---------------------------------------------------------------------------------------------
// Random source: xoshiro256** per thread, seeded from the kernel on first use.

struct Rng {
    // The state holds nothing usable until seed has run, which next checks through the flag below.
    std::uint64_t s[4];
    bool seeded = false;

    // Advances the counter x by a fixed odd step and scrambles the result, so that nearby seeds
    // still give unrelated state words.
    static std::uint64_t splitmix(std::uint64_t& x) {
        std::uint64_t z = (x += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    void seed(std::uint64_t x) {
        // The generator would return zeros for ever from an all-zero state. The four counters
        // differ and the scrambling maps different inputs to different outputs, so at most one
        // word can be zero here.
        for (auto& w : s) w = splitmix(x);
        seeded = true;
    }
    // Runs lazily from next, so a thread that draws no random value makes no system call, and a
    // thread that called seed first keeps its chosen seed.
    void seedFromOS() {
        std::uint64_t x = 0;
        if (getrandom(&x, sizeof x, 0) != static_cast<ssize_t>(sizeof x)) {
            // The kernel always answers a small request; this only mixes in something varying.
            x = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                reinterpret_cast<std::uintptr_t>(this);
        }
        seed(x);
    }
    // Rotates left; k must lie in 1..63, because a shift by 64 is undefined. The calls here use 7
    // and 45.
    static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    std::uint64_t next() {
        if (!seeded) seedFromOS();
        // The result is taken from the state before it is updated. The order of the xor steps
        // below is part of the algorithm: each one reads words that earlier steps have already
        // changed.
        std::uint64_t r = rotl(s[1] * 5, 7) * 9;
        std::uint64_t t = s[1] << 17;
        s[2] ^= s[0];
        s[3] ^= s[1];
        s[1] ^= s[2];
        s[0] ^= s[3];
        s[2] ^= t;
        s[3] = rotl(s[3], 45);
        return r;
    }
    // Uniform in [0, n); n > 0 (Lemire's multiply-and-reject).
    std::uint64_t below(std::uint64_t n) {
        // The 128-bit product scales a 64-bit draw to [0, n): its high half is the answer and its
        // low half tells whether the draw falls in the uneven remainder.
        unsigned __int128 m = static_cast<unsigned __int128>(next()) * n;
        auto low = static_cast<std::uint64_t>(m);
        if (low < n) {
            // -n % n in unsigned arithmetic is 2^64 mod n, the number of low values to reject for
            // an even spread; for n = 10 it is 6. The division is reached only when low < n, since
            // a larger low can't be below the threshold.
            std::uint64_t threshold = -n % n;
            while (low < threshold) {
                m = static_cast<unsigned __int128>(next()) * n;
                low = static_cast<std::uint64_t>(m);
            }
        }
        return static_cast<std::uint64_t>(m >> 64);
    }
    // Uniform in [lo, hi], both included; lo <= hi.
    std::int64_t range(std::int64_t lo, std::int64_t hi) {
        // Subtracting as unsigned keeps a range wider than INT64_MAX from overflowing. For
        // range(-2, 2) the span is 4, below(5) gives 0 to 4, and adding that to lo lands on -2 to
        // 2.
        std::uint64_t span = static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo);
        // The full 64-bit range has 2^64 values, so span + 1 would wrap to 0, which below does not
        // accept; the raw draw is already uniform there.
        std::uint64_t off = span == UINT64_MAX ? next() : below(span + 1);
        return static_cast<std::int64_t>(static_cast<std::uint64_t>(lo) + off);
    }
    // Uniform in [0, 1).
    double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
};

// Each thread has its own state, so drawing needs no lock, and seeding one thread leaves the
// others as they were.
thread_local Rng tRng;

template <class T, std::size_t N>
const T& pick(const T (&arr)[N]) {
    // N is at least 1 for an array, which meets the precondition of below.
    return arr[tRng.below(N)];
}

// ---------------------------------------------------------------------------------------------
// Text helpers.

bool isAsciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Length of the Unicode white-space character encoded at the start of `s`, or 0.
std::size_t unicodeSpaceAt(std::string_view s) {
    if (s.empty()) return 0;
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    if (isAsciiSpace(b(0))) return 1;
    // U+0085 and U+00A0, the two white-space characters that take two bytes in UTF-8.
    if (s.size() >= 2 && b(0) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
    if (s.size() >= 3) {
        if (b(0) == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
        if (b(0) == 0xE2 && b(1) == 0x80 && (b(2) <= 0x8A || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
            return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
        if (b(0) == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
        if (b(0) == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
    }
    return 0;
}

// Length of the Unicode white-space character that ends `s`, or 0.
std::size_t unicodeSpaceBefore(std::string_view s) {
    // Tries the last one, two and three bytes. The length found must equal n, so that the
    // character reaches the very end: for " x" the two-byte tail starts with a space, but k is 1
    // and the tail is refused.
    for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
        std::size_t k = unicodeSpaceAt(s.substr(s.size() - n));
        if (k == n) return n;
    }
    return 0;
}

// Bytes that may follow the first letter of a placeholder name. It is wider than the name table:
// "@user-id" is matched as one name, is not found by lookup, and stays as text, instead of being
// read as a shorter name with a tail.
bool isNameByte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Cuts `s` after `limit` characters (code points; a byte of a broken sequence counts as one).
void truncateChars(std::string& s, std::size_t limit) {
    // A character takes at least one byte, so a text of no more than limit bytes can't hold more
    // than limit characters, and the usual short output skips the scan.
    if (s.size() <= limit) return;
    std::size_t i = 0;
    for (std::size_t n = 0; n < limit && i < s.size(); ++n) {
        std::size_t k = httpkit::utf8_seq_len(s, i);
        // utf8_seq_len gives 0 for a broken sequence; stepping one byte then keeps the loop
        // moving.
        i += k ? k : 1;
    }
    s.resize(i);
}

// A decimal integer: optional sign, digits only, in the signed 64-bit range.
bool parseDecimalInt(std::string_view s, std::int64_t& out) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    std::string_view digits = s;
    if (!digits.empty() && digits.front() == '-') digits.remove_prefix(1);
    if (digits.empty()) return false;
    for (char c : digits)
        if (!isDigit(c)) return false;
    auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    // The digits were checked above, so the failure left for from_chars is a value beyond 64 bits.
    // Callers then treat the text as something else: argInt takes its default, setGenerated keeps
    // a string.
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Reads a double from text already checked to be a well-formed decimal number (no leading '+').
// Overflow fails; underflow gives zero of the same sign.
bool readDouble(std::string_view s, double& out) {
    auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    if (r.ec == std::errc() && r.ptr == s.data() + s.size()) return true;
    // from_chars reports overflow and underflow with the same code and leaves out unset, so strtod
    // is asked which it was: "1e400" gives infinity and fails, "1e-400" gives a value at or near
    // zero and succeeds.
    if (r.ec != std::errc::result_out_of_range) return false;
    // strtod needs a terminating zero, which a view into a larger text does not have.
    std::string copy(s);
    errno = 0;
    double v = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(v)) return false;
    out = v;
    return true;
}

// A decimal floating-point number: [+-] digits [. digits] [e [+-] digits], with at least one digit
// in the mantissa, within the range of a double.
bool parseDecimalFloat(std::string_view s, double& out) {
    std::size_t i = 0;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    // start lies after the sign, since from_chars refuses a leading '+'; the minus is applied at
    // the end. mant counts digits on both sides of the point, so "5." and ".5" pass and "." alone
    // fails.
    std::size_t start = i, mant = 0;
    while (i < s.size() && isDigit(s[i])) ++i, ++mant;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && isDigit(s[i])) ++i, ++mant;
    }
    if (mant == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        std::size_t ed = 0;
        while (i < s.size() && isDigit(s[i])) ++i, ++ed;
        if (ed == 0) return false;
    }
    if (i != s.size()) return false;
    if (!readDouble(s.substr(start), out)) return false;
    if (neg) out = -out;
    return true;
}

void appendInt(std::string& out, std::int64_t v) {
    // The longest 64-bit value, with its sign, takes 20 characters, so to_chars can't run out of
    // room.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// The width counts digits without the sign: -5 at width 2 gives "-05". A number longer than the
// width is written whole, not cut.
void appendPadded(std::string& out, std::int64_t v, int width) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v < 0 ? -v : v);
    if (v < 0) out.push_back('-');
    for (int n = static_cast<int>(r.ptr - buf); n < width; ++n) out.push_back('0');
    out.append(buf, r.ptr);
}

// The pool must not be empty, as an index is drawn below its size; a count of zero or less appends
// nothing.
void appendFrom(std::string& out, std::string_view pool, std::int64_t count) {
    for (std::int64_t k = 0; k < count; ++k) out.push_back(pool[tRng.below(pool.size())]);
}

void appendRunes(std::string& out, std::span<const std::string_view> list, std::int64_t count) {
    for (std::int64_t k = 0; k < count; ++k) out += list[tRng.below(list.size())];
}

// A length drawn from [lo, hi]: both bounds are first held to the per-placeholder cap, an empty
// range takes `lo`, and a negative length is 0.
std::int64_t drawLength(std::int64_t lo, std::int64_t hi) {
    constexpr auto cap = static_cast<std::int64_t>(kMaxPlaceholderChars);
    // The cap comes before the draw so that an argument like 1000000000 can't make a generator
    // build a huge text that truncateChars would only cut afterwards.
    lo = std::min(lo, cap);
    hi = std::min(hi, cap);
    // drawLength(3, 1) gives 3. With bounds -2 and 2 the draw may give -2, -1 or 0, and those
    // three end as length 0.
    std::int64_t n = hi < lo ? lo : tRng.range(lo, hi);
    return n < 0 ? 0 : n;
}

// The local time of this second; the conversion is kept per thread for the rest of the second.
void localNow(std::tm& tm) {
    thread_local std::time_t cachedAt = -1;
    thread_local std::tm cached{};
    std::time_t now = std::time(nullptr);
    // A body with many date placeholders converts the clock reading once per second and thread,
    // not once per placeholder.
    if (now != cachedAt) {
        localtime_r(&now, &cached);
        cachedAt = now;
    }
    tm = cached;
}

// ---------------------------------------------------------------------------------------------
// The placeholder table.

enum class Kind {
    // What generate can produce. Several names may lead to one kind, and compiled slots store the
    // kind, so a new one needs a row in kNames and a case in generate.
    Id, Ip, Url, Email, Domain, Image, Phone, Zip, Uuid, Bool, Pick, Integer, Natural, Float, String,
    Character, Now, Date, Time, Timestamp, CFirst, CLast, CName, CWord, CTitle, CSentence, CParagraph,
    Province, City, County,
};

struct NameEntry {
    std::string_view name;
    Kind kind;
};

constexpr NameEntry kNames[] = {
    {"id", Kind::Id},           {"ip", Kind::Ip},
    {"url", Kind::Url},         {"email", Kind::Email},
    {"domain", Kind::Domain},   {"image", Kind::Image},
    {"phone", Kind::Phone},     {"mobile", Kind::Phone},
    {"tel", Kind::Phone},       {"zip", Kind::Zip},
    {"zipcode", Kind::Zip},     {"uuid", Kind::Uuid},
    {"guid", Kind::Uuid},       {"bool", Kind::Bool},
    {"boolean", Kind::Bool},    {"pick", Kind::Pick},
    {"integer", Kind::Integer}, {"natural", Kind::Natural},
    {"float", Kind::Float},     {"string", Kind::String},
    {"character", Kind::Character}, {"now", Kind::Now},
    {"datetime", Kind::Now},    {"date", Kind::Date},
    {"time", Kind::Time},       {"timestamp", Kind::Timestamp},
    {"cfirst", Kind::CFirst},   {"clast", Kind::CLast},
    {"cname", Kind::CName},     {"cword", Kind::CWord},
    {"word", Kind::CWord},      {"ctitle", Kind::CTitle},
    {"ctitlex", Kind::CTitle},  {"csentence", Kind::CSentence},
    {"cparagraph", Kind::CParagraph}, {"province", Kind::Province},
    {"city", Kind::City},       {"county", Kind::County},
};
static_assert(std::size(kNames) == 38);

// Sizes the buffer in lookup and must be at least the length of the longest name in the table, now
// "cparagraph" with 10 letters. A longer name added without raising this would not be found.
constexpr std::size_t kLongestName = 10;

// Finds a name without regard to ASCII case, so "@UUID" and "@uuid" are the same. The length test
// comes first because buf has room for kLongestName bytes and no more.
std::optional<Kind> lookup(std::string_view name) {
    if (name.size() > kLongestName) return std::nullopt;
    char buf[kLongestName];
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        buf[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    std::string_view lower(buf, name.size());
    // Length and first letter first: most entries fail there without a call to compare bytes.
    for (const auto& e : kNames)
        if (e.name.size() == lower.size() && !lower.empty() && e.name[0] == lower[0] && e.name == lower)
            return e.kind;
    return std::nullopt;
}

void genImage(std::string& out, const std::vector<std::string>& args) {
    std::string size;
    bool given = false;
    if (!args.empty()) {
        std::string_view a = args[0];
        auto x = a.find('x');
        auto digitsOnly = [](std::string_view d) {
            return !d.empty() && std::all_of(d.begin(), d.end(), isDigit);
        };
        // "300x200" gives "300/200". Text without an 'x', with an empty side, or with a second 'x'
        // fails the digit test and gets random sides instead.
        if (x != std::string_view::npos && digitsOnly(a.substr(0, x)) && digitsOnly(a.substr(x + 1))) {
            size.assign(a.substr(0, x)).append("/").append(a.substr(x + 1));
            given = true;
        }
    }
    if (!given) {
        appendInt(size, pick(kImageSides));
        size.push_back('/');
        appendInt(size, pick(kImageSides));
    }
    out += "https://";
    out += kImageHost;
    out += "/seed/";
    // A random seed segment makes each generated address different even when the size is fixed by
    // the argument.
    appendFrom(out, kLowerDigits, 8);
    out.push_back('/');
    out += size;
}

void genFloat(std::string& out, const std::vector<std::string>& args) {
    // Arguments are low bound, high bound and number of decimals, by default 0, 100 and 2. The
    // bounds are read as integers, so "1.5" is not accepted and falls back to the default.
    std::int64_t lo = argInt(args, 0, 0), hi = argInt(args, 1, 100), decimals = argInt(args, 2, 2);
    if (hi < lo) hi = lo;
    double min = static_cast<double>(lo), max = static_cast<double>(hi);
    // The draw stays in the range before printing, but rounding to the decimals can reach the
    // upper bound: 99.997 with two decimals prints "100.00".
    double v = min + (max - min) * tRng.unit();
    // A negative count asks for the shortest digits that read back as the same double, without an
    // exponent.
    if (decimals < 0) {
        char buf[400];
        auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
        out.append(buf, r.ptr);
        return;
    }
    decimals = std::min<std::int64_t>(decimals, static_cast<std::int64_t>(kMaxPlaceholderChars));
    // The integer part has at most 19 digits and a sign.
    char small[96];
    std::string big;
    char* first = small;
    std::size_t size = sizeof small;
    // The extra 32 leaves room for sign, integer digits and point. Up to 64 decimals fit the stack
    // buffer (64 + 32 = 96); 65 or more move to the heap.
    if (static_cast<std::size_t>(decimals) + 32 > sizeof small) {
        big.resize(static_cast<std::size_t>(decimals) + 32);
        first = big.data();
        size = big.size();
    }
    auto r = std::to_chars(first, first + size, v, std::chars_format::fixed, static_cast<int>(decimals));
    out.append(first, r.ptr);
}

void genString(std::string& out, const std::vector<std::string>& args) {
    std::string_view pool = kAlnum;
    std::int64_t n = 5;
    if (!args.empty()) {
        // The first argument picks the pool and nothing else; an unknown word keeps letters and
        // digits. Lengths start at the second argument, so "@string(number,6)" gives six digits
        // and "@string(upper,2,4)" two to four capitals.
        if (args[0] == "lower") pool = kLetters;
        else if (args[0] == "upper") pool = kUppers;
        else if (args[0] == "number") pool = kDigits;
        std::int64_t lo = argInt(args, 1, 5);
        // Without a third argument hi equals lo, which makes the length exact.
        n = drawLength(lo, argInt(args, 2, lo));
    }
    appendFrom(out, pool, n);
}

void genDate(std::string& out, const std::vector<std::string>& args, std::string_view def) {
    std::tm tm{};
    localNow(tm);
    // argLayout may return a view into args; args lives in the caller until formatDate has built
    // its own string.
    out += formatDate(argLayout(args, def), tm);
}

// Appends one raw value to out and does not apply the size limits for a whole placeholder or body;
// callers cut the text and charge the budget afterwards.
void generate(std::string& out, Kind kind, const std::vector<std::string>& args) {
    switch (kind) {
        case Kind::Id:
            // The parts have fixed widths 6 + 4 + 2 + 2 + 3 + 1, so the result is 18 digits and
            // fits a signed 64-bit integer. Inside JSON it therefore becomes a number, not a
            // string.
            appendInt(out, tRng.range(110000, 659000));
            appendInt(out, tRng.range(1960, 2005));
            appendPadded(out, tRng.range(1, 12), 2);
            // Stopping at 28 keeps the day valid in each month, February included.
            appendPadded(out, tRng.range(1, 28), 2);
            appendInt(out, tRng.range(100, 999));
            appendInt(out, tRng.range(0, 9));
            return;
        case Kind::Ip:
            appendInt(out, tRng.range(1, 254));
            for (int k = 0; k < 2; ++k) {
                out.push_back('.');
                appendInt(out, tRng.range(0, 255));
            }
            out.push_back('.');
            appendInt(out, tRng.range(1, 254));
            return;
        case Kind::Url:
            out += pick(kSchemes);
            out += "://";
            out += pick(kWebHosts);
            out.push_back('/');
            appendFrom(out, kLetters, tRng.range(3, 8));
            return;
        case Kind::Email:
            appendFrom(out, kLetters, tRng.range(4, 9));
            appendInt(out, tRng.range(1, 99));
            out.push_back('@');
            out += pick(kMailDomains);
            return;
        case Kind::Domain:
            appendFrom(out, kLetters, tRng.range(4, 10));
            out.push_back('.');
            out += pick(kTopLevelDomains);
            return;
        case Kind::Image: return genImage(out, args);
        case Kind::Phone:
            out += pick(kPhoneHeads);
            appendFrom(out, kDigits, 8);
            return;
        case Kind::Zip: return appendFrom(out, kDigits, 6);
        case Kind::Uuid:
            appendFrom(out, kHexDigits, 8);
            for (int group : {4, 4, 4, 12}) {
                out.push_back('-');
                appendFrom(out, kHexDigits, group);
            }
            return;
        case Kind::Bool: out += tRng.below(2) ? "true" : "false"; return;
        case Kind::Pick:
            // An empty list has no index to draw, so a fixed letter stands in for "@pick" and
            // "@pick()".
            if (args.empty()) out += "A";
            else out += args[tRng.below(args.size())];
            return;
        case Kind::Integer:
        case Kind::Natural: {
            bool natural = kind == Kind::Natural;
            std::int64_t lo = argInt(args, 0, natural ? 1 : 0), hi = argInt(args, 1, natural ? 1000 : 100);
            // Reversed bounds give lo instead of failing, which also keeps range within its lo <=
            // hi rule: "@integer(5,1)" gives 5.
            appendInt(out, hi < lo ? lo : tRng.range(lo, hi));
            return;
        }
        case Kind::Float: return genFloat(out, args);
        case Kind::String: return genString(out, args);
        case Kind::Character: return appendFrom(out, kAlnum, 1);
        case Kind::Now: return genDate(out, args, "YYYY-MM-DD HH:mm:ss");
        case Kind::Date: return genDate(out, args, "YYYY-MM-DD");
        case Kind::Time: return genDate(out, args, "HH:mm:ss");
        case Kind::Timestamp:
            appendInt(out, std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count());
            return;
        case Kind::CFirst: return appendRunes(out, kSurname.span(), 1);
        case Kind::CLast: return appendRunes(out, kGiven.span(), tRng.range(1, 2));
        case Kind::CName:
            appendRunes(out, kSurname.span(), 1);
            appendRunes(out, kGiven.span(), tRng.range(1, 2));
            return;
        case Kind::CWord: {
            std::int64_t lo = argInt(args, 0, 3);
            // With one argument the length is exact; with none it is 3.
            return appendRunes(out, kGiven.span(), drawLength(lo, argInt(args, 1, lo)));
        }
        case Kind::CTitle:
            return appendRunes(out, kGiven.span(), drawLength(argInt(args, 0, 4), argInt(args, 1, 8)));
        case Kind::CSentence:
            // The length may reach the cap before the full stop is added; truncateChars in the
            // callers then cuts that stop off again.
            appendRunes(out, kGiven.span(), drawLength(argInt(args, 0, 8), argInt(args, 1, 16)));
            out += "。";
            return;
        case Kind::CParagraph: {
            // Sentences are capped here because the loop builds them before any cut. A negative
            // count runs the loop zero times and gives an empty text.
            std::int64_t count = std::min(argInt(args, 0, 2), kMaxParagraphSentences);
            for (std::int64_t k = 0; k < count; ++k) {
                appendRunes(out, kGiven.span(), tRng.range(10, 20));
                out += "。";
            }
            return;
        }
        case Kind::Province: out += pick(kProvinces); return;
        case Kind::City:
            // With "true" the province is drawn independently of the city, so the pair need not
            // match on a map.
            if (!args.empty() && args[0] == "true") out += pick(kProvinces);
            out += pick(kCities);
            out += "市";
            return;
        case Kind::County:
            if (!args.empty() && args[0] == "true") {
                out += pick(kProvinces);
                out += pick(kCities);
                out += "市";
            }
            out += pick(kCounties);
            return;
    }
}

// Placeholder output left for the rest of one body.
struct Budget {
    std::size_t left = kMaxBodyGenerated;
};

// Generate for text already trimmed and matched.
std::string generateMatched(std::string_view t, const Placeholder& ph, Budget& budget) {
    auto kind = lookup(ph.name);
    // An unknown name gives the text back and costs nothing, so ordinary text such as "@someone"
    // survives even when the budget is spent.
    if (!kind) return std::string(t);
    // The test is for zero, not for enough room: the placeholder that uses up the budget is still
    // written in full, and later ones give empty text.
    if (budget.left == 0) return {};
    std::vector<std::string> args = parseArgs(ph.args);
    std::string out;
    generate(out, *kind, args);
    truncateChars(out, kMaxPlaceholderChars);
    // left is unsigned, so the subtraction is held to what remains; otherwise it would wrap to a
    // huge budget.
    budget.left -= std::min(budget.left, out.size());
    return out;
}

// Generate for text already trimmed.
std::string generateTrimmed(std::string_view t, Budget& budget) {
    auto ph = matchPlaceholder(t);
    if (!ph) return std::string(t);
    return generateMatched(t, *ph, budget);
}

// The JSON value a generated text stands for inside a JSON body.
void setGenerated(JsonValue& v, std::string r) {
    std::int64_t i;
    double d;
    if (parseDecimalInt(r, i)) {
        v.kind = JsonValue::Kind::Integer;
        v.integer = i;
    } else if (r.find('.') != std::string::npos && parseDecimalFloat(r, d)) {
        v.kind = JsonValue::Kind::Number;
        v.number = d;
    } else if (r == "true" || r == "false") {
        v.kind = JsonValue::Kind::Bool;
        v.boolean = r == "true";
    } else {
        v.kind = JsonValue::Kind::String;
        v.string = std::move(r);
        return;
    }
    // Reached by the non-string kinds: the placeholder text still held in the value is dropped.
    v.string.clear();
}

void walk(JsonValue& v, Budget& budget) {
    switch (v.kind) {
        case JsonValue::Kind::Array:
            for (auto& e : v.array) walk(e, budget);
            return;
        case JsonValue::Kind::Object:
            // Values are replaced but keys are not, so a key that looks like a placeholder is
            // written as it stands.
            for (auto& m : v.object) walk(m.value, budget);
            return;
        case JsonValue::Kind::String: {
            // u and the placeholder found in it are views into v.string. generateMatched returns a
            // separate string before setGenerated overwrites v, so the views are no longer needed
            // by then.
            std::string_view u = trimSpace(v.string);
            if (u.empty() || u.front() != '@') return;
            auto ph = matchPlaceholder(u);
            // The original string stays, outer spaces included; trimming takes effect only for
            // text that matches the placeholder form.
            if (!ph) return;
            setGenerated(v, generateMatched(u, *ph, budget));
            return;
        }
        default: return;
    }
}

// ---------------------------------------------------------------------------------------------
// JSON reading: the strict grammar, numbers as doubles, strings decoded with broken UTF-8 and
// lone surrogates turned into U+FFFD, objects sorted by key with the later duplicate kept.

// Bytes a JSON string holds as they are (not a quote, backslash, control or non-ASCII byte), and
// the four white-space bytes of JSON.
constexpr auto kPlainStringByte = [] {
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
    return t;
}();
constexpr auto kJsonSpace = [] {
    std::array<bool, 256> t{};
    t[' '] = t['\t'] = t['\n'] = t['\r'] = true;
    return t;
}();

// Scratch stacks for the members and elements being read, kept per thread between calls.
struct ParseScratch {
    std::vector<JsonMember> members;
    std::vector<JsonValue> elements;
    std::vector<std::uint32_t> order;

    // clear keeps the capacity, so the next parse on this thread reuses the memory, unless it grew
    // past the bound below.
    void reset() {
        members.clear();
        elements.clear();
        // A very wide template leaves no lasting memory behind.
        constexpr std::size_t keep = 4096;
        if (members.capacity() > keep) std::vector<JsonMember>().swap(members);
        if (elements.capacity() > keep) std::vector<JsonValue>().swap(elements);
        if (order.capacity() > keep) std::vector<std::uint32_t>().swap(order);
    }
};
thread_local ParseScratch tScratch;

// Recursive descent over a text that must outlive the parser. i_ is the next unread byte, and a
// false return ends the whole parse without going back, leaving out partly filled. The stacks
// belong to the thread, and the destructor empties them, so two parsers must not be alive on one
// thread at once.
class Parser {
public:
    explicit Parser(std::string_view s)
        : s_(s), ms_(tScratch.members), as_(tScratch.elements), order_(tScratch.order) {}
    ~Parser() { tScratch.reset(); }
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    bool parseDocument(JsonValue& out) {
        ws();
        if (!value(out, 0)) return false;
        ws();
        // Anything after the value other than white space makes the document invalid.
        return i_ == s_.size();
    }

private:
    std::string_view s_;
    std::size_t i_ = 0;
    std::vector<JsonMember>& ms_;
    std::vector<JsonValue>& as_;
    std::vector<std::uint32_t>& order_;

    void ws() {
        const char* p = s_.data();
        const std::size_t n = s_.size();
        while (i_ < n && kJsonSpace[static_cast<unsigned char>(p[i_])]) ++i_;
    }
    // Compares the word alone; in "nullx" it accepts "null", and the caller fails on the 'x'.
    bool literal(std::string_view word) {
        if (s_.substr(i_, word.size()) != word) return false;
        i_ += word.size();
        return true;
    }

    // Expects white space to be skipped already. depth is the number of arrays and objects open
    // around this value, which limits the recursion here and in walking and writing the parsed
    // result.
    bool value(JsonValue& out, std::size_t depth) {
        if (i_ >= s_.size()) return false;
        switch (s_[i_]) {
            case '{': return object(out, depth + 1);
            case '[': return array(out, depth + 1);
            case '"': out.kind = JsonValue::Kind::String; return string(out.string);
            case 't': out.kind = JsonValue::Kind::Bool; out.boolean = true; return literal("true");
            case 'f': out.kind = JsonValue::Kind::Bool; out.boolean = false; return literal("false");
            case 'n': out.kind = JsonValue::Kind::Null; return literal("null");
            // Anything else is tried as a number, which fails on a first byte that is neither '-'
            // nor a digit.
            default: out.kind = JsonValue::Kind::Number; return number(out.number);
        }
    }

    bool object(JsonValue& out, std::size_t depth) {
        if (depth > kMaxTemplateDepth) return false;
        out.kind = JsonValue::Kind::Object;
        ++i_;
        ws();
        if (i_ < s_.size() && s_[i_] == '}') {
            ++i_;
            return true;
        }
        // Members gather on the shared scratch stack (nested objects push above them), then move
        // once into the object in key order.
        const std::size_t base = ms_.size();
        for (;;) {
            ws();
            // A key is required after a comma too, so a trailing comma as in {"a":1,} is refused.
            if (i_ >= s_.size() || s_[i_] != '"') return false;
            JsonMember m;
            if (!string(m.key)) return false;
            ws();
            if (i_ >= s_.size() || s_[i_] != ':') return false;
            ++i_;
            ws();
            if (!value(m.value, depth)) return false;
            ms_.push_back(std::move(m));
            ws();
            if (i_ >= s_.size()) return false;
            if (s_[i_] == ',') {
                ++i_;
                continue;
            }
            if (s_[i_] != '}') return false;
            ++i_;
            break;
        }
        const std::size_t n = ms_.size() - base;
        // order_ is shared with nested objects, but those have finished by now, so it can be
        // overwritten. Sorting indices avoids moving whole members around.
        order_.resize(n);
        for (std::size_t k = 0; k < n; ++k) order_[k] = static_cast<std::uint32_t>(base + k);
        auto keyLess = [this](std::uint32_t a, std::uint32_t b) {
            int c = ms_[a].key.compare(ms_[b].key);
            // The tie on position puts equal keys in template order, which std::sort alone would
            // not promise and the duplicate rule below relies on.
            return c < 0 || (c == 0 && a < b);
        };
        if (!std::is_sorted(order_.begin(), order_.end(), keyLess))
            std::sort(order_.begin(), order_.end(), keyLess);
        out.object.reserve(n);
        for (std::size_t k = 0; k < n; ++k) {
            // Of equal keys, now adjacent in template order, the last one stays.
            if (k + 1 < n && ms_[order_[k + 1]].key == ms_[order_[k]].key) continue;
            out.object.push_back(std::move(ms_[order_[k]]));
        }
        // Drops this object's moved-out members and skipped duplicates, so the enclosing object
        // finds its own members on top again.
        ms_.resize(base);
        return true;
    }

    bool array(JsonValue& out, std::size_t depth) {
        if (depth > kMaxTemplateDepth) return false;
        out.kind = JsonValue::Kind::Array;
        ++i_;
        ws();
        if (i_ < s_.size() && s_[i_] == ']') {
            ++i_;
            return true;
        }
        // Same scheme as in object: elements from base upwards belong to this array, nested arrays
        // push above them and remove theirs before returning.
        const std::size_t base = as_.size();
        for (;;) {
            ws();
            JsonValue e;
            if (!value(e, depth)) return false;
            as_.push_back(std::move(e));
            ws();
            if (i_ >= s_.size()) return false;
            if (s_[i_] == ',') {
                ++i_;
                continue;
            }
            if (s_[i_] != ']') return false;
            ++i_;
            break;
        }
        out.array.assign(std::make_move_iterator(as_.begin() + static_cast<std::ptrdiff_t>(base)),
                         std::make_move_iterator(as_.end()));
        as_.resize(base);
        return true;
    }

    bool number(double& out) {
        std::size_t start = i_;
        if (i_ < s_.size() && s_[i_] == '-') ++i_;
        if (i_ >= s_.size() || !isDigit(s_[i_])) return false;
        // After a leading zero no digit is consumed, so for "01" this returns 0 and the caller
        // fails on the '1'.
        if (s_[i_] == '0') ++i_;
        else
            while (i_ < s_.size() && isDigit(s_[i_])) ++i_;
        if (i_ < s_.size() && s_[i_] == '.') {
            ++i_;
            if (i_ >= s_.size() || !isDigit(s_[i_])) return false;
            while (i_ < s_.size() && isDigit(s_[i_])) ++i_;
        }
        if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
            ++i_;
            if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
            if (i_ >= s_.size() || !isDigit(s_[i_])) return false;
            while (i_ < s_.size() && isDigit(s_[i_])) ++i_;
        }
        return readDouble(s_.substr(start, i_ - start), out);
    }

    static int hexValue(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }
    // Four hex digits at i_ + 2 (after "\u"); -1 when they are not.
    int hex4(std::size_t at) const {
        if (at + 4 > s_.size()) return -1;
        int v = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            int h = hexValue(s_[at + k]);
            if (h < 0) return -1;
            v = v * 16 + h;
        }
        return v;
    }
    static void appendUtf8(std::string& out, std::uint32_t cp) {
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }

    bool string(std::string& out) {
        ++i_;  // the opening quote
        for (;;) {
            std::size_t run = i_;
            const char* p = s_.data();
            const std::size_t n = s_.size();
            while (i_ < n && kPlainStringByte[static_cast<unsigned char>(p[i_])]) ++i_;
            // Copies a run of plain bytes at once; the loop then stops at the end, a quote, a
            // control byte, a non-ASCII byte or a backslash, tested in that order.
            out.append(p + run, i_ - run);
            if (i_ >= s_.size()) return false;
            auto c = static_cast<unsigned char>(s_[i_]);
            if (c == '"') {
                ++i_;
                return true;
            }
            if (c < 0x20) return false;
            if (c >= 0x80) {
                std::size_t n = httpkit::utf8_seq_len(s_, i_);
                if (n == 0) {
                    out += "\xEF\xBF\xBD";
                    ++i_;
                } else {
                    out.append(s_.data() + i_, n);
                    i_ += n;
                }
                continue;
            }
            // An escape.
            if (i_ + 1 >= s_.size()) return false;
            char e = s_[i_ + 1];
            i_ += 2;
            switch (e) {
                case '"': out.push_back('"'); break;
                case '\\': out.push_back('\\'); break;
                case '/': out.push_back('/'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'u': {
                    int cp = hex4(i_);
                    if (cp < 0) return false;
                    i_ += 4;
                    if (cp >= 0xD800 && cp < 0xDC00 && i_ + 1 < s_.size() && s_[i_] == '\\' && s_[i_ + 1] == 'u') {
                        int lo = hex4(i_ + 2);
                        if (lo >= 0xDC00 && lo < 0xE000) {
                            i_ += 6;
                            appendUtf8(out, 0x10000 + ((static_cast<std::uint32_t>(cp) - 0xD800) << 10) +
                                                (static_cast<std::uint32_t>(lo) - 0xDC00));
                            break;
                        }
                    }
                    if (cp >= 0xD800 && cp < 0xE000) cp = 0xFFFD;
                    appendUtf8(out, static_cast<std::uint32_t>(cp));
                    break;
                }
                default: return false;
            }
        }
    }
};

void indent(std::string& out, std::size_t depth) { out.append(depth * 2, ' '); }

// An array or object laid out one element per line, two spaces a level; `element` writes each
// element's value at depth + 1.
template <class Element>
void writeContainer(std::string& out, const JsonValue& v, std::size_t depth, Element&& element) {
    bool array = v.kind == JsonValue::Kind::Array;
    std::size_t n = array ? v.array.size() : v.object.size();
    if (n == 0) {
        out += array ? "[]" : "{}";
        return;
    }
    out += array ? "[\n" : "{\n";
    for (std::size_t k = 0; k < n; ++k) {
        indent(out, depth + 1);
        if (array) {
            element(v.array[k]);
        } else {
            httpkit::append_json_string(out, v.object[k].key);
            out += ": ";
            element(v.object[k].value);
        }
        if (k + 1 < n) out.push_back(',');
        out.push_back('\n');
    }
    indent(out, depth);
    out.push_back(array ? ']' : '}');
}

void writeValue(std::string& out, const JsonValue& v, std::size_t depth) {
    switch (v.kind) {
        case JsonValue::Kind::Null: out += "null"; return;
        case JsonValue::Kind::Bool: out += v.boolean ? "true" : "false"; return;
        case JsonValue::Kind::Number: httpkit::append_json_number(out, v.number); return;
        case JsonValue::Kind::Integer: appendInt(out, v.integer); return;
        case JsonValue::Kind::String: httpkit::append_json_string(out, v.string); return;
        case JsonValue::Kind::Array:
        case JsonValue::Kind::Object:
            writeContainer(out, v, depth, [&](const JsonValue& e) { writeValue(out, e, depth + 1); });
            return;
    }
}

// The JSON text of a generated value, as setGenerated and writeValue together make it.
void appendGenerated(std::string& out, const std::string& r) {
    std::int64_t i;
    double d;
    // The parsed number is written, not the text itself, because a leading '+' or extra zeros are
    // not valid JSON.
    if (parseDecimalInt(r, i)) appendInt(out, i);
    else if (r.find('.') != std::string::npos && parseDecimalFloat(r, d)) httpkit::append_json_number(out, d);
    else if (r == "true" || r == "false") out += r;
    else httpkit::append_json_string(out, r);
}

}  // namespace

// A template with its layout done: literal holds the fixed text joined together, and slots mark
// where generated values go. For {"a":"@id"} the literal is the opening lines up to the space
// after the colon, 9 bytes, then a newline and "}", with one slot whose literalEnd is 9.
class CompiledTemplate {
public:
    struct Slot {
        std::size_t literalEnd = 0;  // the literal bytes before this placeholder end here
        Kind kind{};
        std::vector<std::string> args;
        bool json = true;  // a JSON value (converted and escaped) rather than the whole raw body
    };
    std::string literal;
    std::vector<Slot> slots;

    // Takes the current end of literal as the position, so it has to be called in output order,
    // after the text before it is written and before the text behind it. This keeps literalEnd
    // from decreasing across slots.
    void placeholder(Kind kind, std::string_view argText, bool json) {
        slots.push_back(Slot{literal.size(), kind, parseArgs(argText), json});
    }
    // writeValue, with the placeholders that walk would generate left as slots.
    void write(const JsonValue& v, std::size_t depth) {
        switch (v.kind) {
            case JsonValue::Kind::String: {
                std::string_view u = trimSpace(v.string);
                std::optional<Placeholder> ph;
                if (!u.empty() && u.front() == '@') ph = matchPlaceholder(u);
                if (!ph) {
                    httpkit::append_json_string(literal, v.string);
                } else if (auto kind = lookup(ph->name)) {
                    // Arguments are parsed into owned strings here, as the parsed value they point
                    // into is gone when the template is rendered.
                    placeholder(*kind, ph->args, true);
                } else {
                    // Not a placeholder name: walk puts the trimmed text in its place.
                    appendGenerated(literal, std::string(u));
                }
                return;
            }
            case JsonValue::Kind::Array:
            case JsonValue::Kind::Object:
                writeContainer(literal, v, depth, [&](const JsonValue& e) { write(e, depth + 1); });
                return;
            default: writeValue(literal, v, depth); return;
        }
    }
};

// ---------------------------------------------------------------------------------------------

std::string_view trimSpace(std::string_view s) {
    for (std::size_t n; (n = unicodeSpaceAt(s)) != 0;) s.remove_prefix(n);
    // Runs on what the first loop left; a text of white space alone is already empty and ends at
    // once.
    for (std::size_t n; (n = unicodeSpaceBefore(s)) != 0;) s.remove_suffix(n);
    return s;
}

// Matches the whole text, which callers trim first. The parts returned are views into it. "@id"
// and "@id()" both have empty arguments; "@id x" is no match because something other than "("
// follows the name. Whether the name exists is left to lookup.
std::optional<Placeholder> matchPlaceholder(std::string_view text) {
    if (text.size() < 2 || text[0] != '@' || !isAlpha(text[1])) return std::nullopt;
    std::size_t i = 2;
    while (i < text.size() && isNameByte(text[i])) ++i;
    Placeholder ph{text.substr(1, i - 1), {}};
    if (i == text.size()) return ph;
    if (text[i] != '(' || text.back() != ')' || text.size() - 1 <= i) return std::nullopt;
    // For "@pick(a,b)" i is 5 and the size 10, so three characters from index 6 are taken: "a,b".
    // Inner parentheses are kept, since only the last byte has to be ")".
    std::string_view args = text.substr(i + 1, text.size() - i - 2);
    if (args.find('\n') != std::string_view::npos) return std::nullopt;
    ph.args = args;
    return ph;
}

// Splits at commas outside quotes and drops the quote marks: "a,b",c gives two arguments, a,b and
// c. There is no escape for a quote, and one left open takes the rest of the text.
std::vector<std::string> parseArgs(std::string_view argText) {
    std::vector<std::string> out;
    if (trimSpace(argText).empty()) return out;
    std::string cur;
    char quote = 0;
    for (char c : argText) {
        if (quote) {
            if (c == quote) quote = 0;
            else cur.push_back(c);
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == ',') {
            // An empty argument in the middle is kept so that later ones hold their position:
            // "1,,3" gives three, and argInt uses its default for the second.
            out.emplace_back(trimSpace(cur));
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    std::string_view last = trimSpace(cur);
    // An empty last argument is dropped, so "a," gives one argument.
    if (!last.empty()) out.emplace_back(last);
    return out;
}

std::int64_t argInt(const std::vector<std::string>& args, std::size_t i, std::int64_t def) {
    std::int64_t v;
    if (i < args.size() && parseDecimalInt(args[i], v)) return v;
    return def;
}

// The first argument counts as a layout when it has at least one of the layout letters. The result
// is a view into args or def and must not outlive them.
std::string_view argLayout(const std::vector<std::string>& args, std::string_view def) {
    if (!args.empty() && args[0].find_first_of("YMDHms") != std::string::npos) return args[0];
    return def;
}

std::string formatDate(std::string_view layout, const std::tm& t) {
    std::string out;
    out.reserve(layout.size() + 8);
    std::int64_t year = static_cast<std::int64_t>(t.tm_year) + 1900;
    for (std::size_t i = 0; i < layout.size();) {
        std::string_view rest = layout.substr(i);
        // The four-letter form is tested before the two-letter one, or "YYYY" would be read as
        // "YY" twice and give 2424 for 2024.
        if (rest.starts_with("YYYY")) {
            appendPadded(out, year, 4);
            i += 4;
        } else if (rest.starts_with("YY")) {
            // The second modulo keeps a negative year within 0 to 99.
            appendPadded(out, ((year % 100) + 100) % 100, 2);
            i += 2;
        } else if (rest.starts_with("MM")) {
            // tm_mon counts from 0, so January needs the added 1.
            appendPadded(out, t.tm_mon + 1, 2);
            i += 2;
        } else if (rest.starts_with("DD")) {
            appendPadded(out, t.tm_mday, 2);
            i += 2;
        } else if (rest.starts_with("HH")) {
            appendPadded(out, t.tm_hour, 2);
            i += 2;
        } else if (rest.starts_with("mm")) {
            appendPadded(out, t.tm_min, 2);
            i += 2;
        } else if (rest.starts_with("ss")) {
            appendPadded(out, t.tm_sec, 2);
            i += 2;
        } else {
            // Text that starts no token is copied byte by byte, which covers separators, single
            // letters and UTF-8 text such as "年".
            out.push_back(layout[i++]);
        }
    }
    return out;
}

std::string randFrom(std::string_view pool, std::int64_t count) {
    std::string out;
    // An empty pool has no index to draw and a negative count would turn into a huge reserve, so
    // both end here.
    if (pool.empty() || count <= 0) return out;
    out.reserve(static_cast<std::size_t>(count));
    appendFrom(out, pool, count);
    return out;
}

std::string randRunes(std::span<const std::string_view> list, std::int64_t count) {
    std::string out;
    if (list.empty() || count <= 0) return out;
    appendRunes(out, list, count);
    return out;
}

std::string Generate(std::string_view expr) {
    Budget budget;
    return generateTrimmed(trimSpace(expr), budget);
}

JsonValue walkGenerate(JsonValue v) {
    Budget budget;
    // v is the function's own copy, so the caller's template stays intact for the next call unless
    // it was moved in.
    walk(v, budget);
    return v;
}

std::optional<JsonValue> parseJSON(std::string_view text) {
    JsonValue v;
    Parser p(text);
    if (!p.parseDocument(v)) return std::nullopt;
    return v;
}

void writeIndented(std::string& out, const JsonValue& v) { writeValue(out, v, 0); }

std::string GenerateJSON(std::string_view tmpl) {
    std::string_view t = trimSpace(tmpl);
    // An empty or blank template is returned with its white space, not trimmed.
    if (t.empty()) return std::string(tmpl);
    Budget budget;
    // A lone placeholder is answered as raw text, before JSON is tried: "@cname" gives the bare
    // name without quotes, while the same placeholder in quotes is a JSON string and takes the
    // path below.
    if (matchPlaceholder(t)) return generateTrimmed(t, budget);
    JsonValue v;
    Parser p(t);
    if (!p.parseDocument(v)) return std::string(tmpl);
    walk(v, budget);
    std::string out;
    out.reserve(t.size() + t.size() / 2);
    writeValue(out, v, 0);
    return out;
}

// Makes the same decisions in the same order as GenerateJSON, so rendering the result follows the
// same rules. A template with nothing to generate becomes a literal without slots.
std::shared_ptr<const CompiledTemplate> compileTemplate(std::string_view tmpl) {
    auto c = std::make_shared<CompiledTemplate>();
    std::string_view t = trimSpace(tmpl);
    if (t.empty()) {
        c->literal = tmpl;
        return c;
    }
    if (auto ph = matchPlaceholder(t)) {
        if (auto kind = lookup(ph->name)) {
            // The arguments are views into `t`: parse them before `t` can go.
            c->placeholder(*kind, ph->args, false);
        } else {
            // An unknown name leaves the trimmed text, as generateTrimmed does.
            c->literal = t;
        }
        return c;
    }
    JsonValue v;
    {
        // The inner block ends the parser, and with it its hold on the thread's scratch stacks,
        // before the output is written.
        Parser p(t);
        if (!p.parseDocument(v)) {
            c->literal = tmpl;
            return c;
        }
    }
    c->literal.reserve(t.size() + t.size() / 2);
    c->write(v, 0);
    // A compiled template can be kept for long, so the spare part of the reserve is offered back;
    // compiledSize counts the capacity that remains.
    c->literal.shrink_to_fit();
    return c;
}

std::string renderTemplate(const CompiledTemplate& c) {
    std::string out;
    out.reserve(c.literal.size() + c.slots.size() * 24);
    // A new budget for each call, so one rendering does not use up the next one's share.
    Budget budget;
    std::size_t at = 0;
    // Kept between calls for its capacity; clear below empties it for each slot, which matters
    // because generate appends.
    thread_local std::string generated;
    for (const CompiledTemplate::Slot& slot : c.slots) {
        out.append(c.literal, at, slot.literalEnd - at);
        at = slot.literalEnd;
        // generateMatched, with the name looked up and the arguments read once at compile time.
        generated.clear();
        // With the budget spent generated stays empty: a JSON slot then writes "" and the document
        // stays well formed, while a raw slot writes nothing.
        if (budget.left > 0) {
            generate(generated, slot.kind, slot.args);
            truncateChars(generated, kMaxPlaceholderChars);
            budget.left -= std::min(budget.left, generated.size());
        }
        if (slot.json) appendGenerated(out, generated);
        else out += generated;
    }
    // The text behind the last slot, or the whole literal when there are no slots.
    out.append(c.literal, at, std::string::npos);
    return out;
}

// An estimate of the memory held, not an exact count: slots are counted by number, without the
// spare capacity of their vector or the allocator's own overhead.
std::size_t compiledSize(const CompiledTemplate& c) {
    std::size_t n = sizeof(CompiledTemplate) + c.literal.capacity();
    for (const auto& slot : c.slots) {
        n += sizeof(slot);
        for (const auto& a : slot.args) n += sizeof(a) + a.capacity();
    }
    return n;
}

// Makes later draws on the calling thread repeatable and also prevents seeding from the kernel
// there. Dates and timestamps still follow the clock.
void seedRandom(std::uint64_t seed) { tRng.seed(seed); }

}  // namespace tavirex::mocksrv
