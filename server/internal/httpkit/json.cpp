/*
 * Writes JSON text by appending to one string, either the writer's own or one the caller passed
 * in. Strings and keys go through append_json_string, which relies on utf8_len to tell valid
 * sequences from stray bytes, and doubles go through append_json_number. JsonWriter tracks only
 * whether a comma is due and whether a key was just written; it does not check nesting, so the
 * caller must pair begin and end calls and give each key one value.
 */
#include "httpkit/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include <boost/json/value.hpp>

namespace tavirex::httpkit {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not one.
std::size_t utf8_len(std::string_view s, std::size_t i) {
    // Bytes are read as unsigned, so the range tests below also work where char is signed. The
    // caller must pass i < s.size(), since s[i] is read before the remaining length is looked at.
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    std::size_t n = s.size() - i;
    if (c < 0x80) return 1;
    // C0 and C1 are left out because they could only start overlong forms of ASCII. The length
    // test comes before b(i + 1), so a sequence cut off at the end gives 0 without reading past
    // it.
    if (c >= 0xC2 && c <= 0xDF) return (n >= 2 && (b(i + 1) & 0xC0) == 0x80) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (n < 3) return 0;
        unsigned char c1 = b(i + 1);
        if ((c1 & 0xC0) != 0x80 || (b(i + 2) & 0xC0) != 0x80) return 0;
        if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
        if (c == 0xED && c1 > 0x9F) return 0;  // surrogate
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (n < 4) return 0;
        unsigned char c1 = b(i + 1);
        if ((c1 & 0xC0) != 0x80 || (b(i + 2) & 0xC0) != 0x80 || (b(i + 3) & 0xC0) != 0x80) return 0;
        // Below F0 90 the value would fit in three bytes, so the four-byte form is overlong; F0 90
        // 80 80 is U+10000, the first one allowed.
        if (c == 0xF0 && c1 < 0x90) return 0;
        // F4 8F BF BF is U+10FFFF, the last code point; a larger second byte would go beyond it.
        if (c == 0xF4 && c1 > 0x8F) return 0;
        return 4;
    }
    // What is left is a continuation byte without a lead (80 to BF), C0, C1, or F5 and above.
    return 0;
}

}  // namespace

std::size_t utf8_seq_len(std::string_view s, std::size_t i) { return utf8_len(s, i); }

std::size_t utf8_count(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); ++n) {
        std::size_t k = utf8_len(s, i);
        // An invalid byte still advances by one, so the loop ends. The bytes 61 FF C3 A9 count as
        // three: 'a', the stray FF and one two-byte character.
        i += k ? k : 1;
    }
    return n;
}

void append_json_string(std::string& out, std::string_view s) {
    out.reserve(out.size() + s.size() + 2);
    out.push_back('"');
    std::size_t i = 0, start = 0;
    auto flush = [&] { out.append(s.data() + start, i - start); };
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
            ++i;
            continue;
        }
        if (c < 0x80) {
            flush();
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default:
                    out += "\\u00";
                    out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 0xF]);
            }
            start = ++i;
            continue;
        }
        std::size_t n = utf8_len(s, i);
        if (n == 0) {
            flush();
            // Only one byte is skipped, so a cut-off sequence of two bytes gives two replacement
            // characters, in step with utf8_count.
            out += "\\ufffd";
            start = ++i;
            continue;
        }
        // U+2028 and U+2029 are E2 80 A8 / E2 80 A9.
        if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
            // JSON allows both characters raw, but JavaScript treats them as line terminators,
            // which matters when the text is placed in a script.
            flush();
            out += (static_cast<unsigned char>(s[i + 2]) == 0xA8) ? "\\u2028" : "\\u2029";
            i += 3;
            start = i;
            continue;
        }
        i += n;
    }
    flush();
    out.push_back('"');
}

void append_json_number(std::string& out, double x) {
    if (!std::isfinite(x)) {
        out += "null";
        return;
    }
    // Zero lies below the plain-notation range and would otherwise come out with an exponent. The
    // sign of negative zero is kept.
    if (x == 0) {
        out += std::signbit(x) ? "-0" : "0";
        return;
    }
    // The shortest digits that read back, as d.ddde±XX; plain notation is laid out from them,
    // since fixed formatting of a large value would print its exact binary digits instead.
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    std::string_view t(buf, static_cast<std::size_t>(r.ptr - buf));
    auto e = t.find('e');
    std::string_view mant = t.substr(0, e);
    int exp = 0;
    // from_chars accepts a leading '-' but not a '+', so the plus sign is stepped over.
    std::from_chars(t.data() + e + 1 + (t[e + 1] == '+'), t.data() + t.size(), exp);
    double a = std::fabs(x);
    if (a >= 1e-6 && a < 1e21) {
        if (mant.front() == '-') {
            out.push_back('-');
            mant.remove_prefix(1);
        }
        std::string digits;
        for (char c : mant)
            if (c != '.') digits.push_back(c);
        // 0.0015 is 1.5e-03: digits "15" and exp -3 give "0.", two zeros, then 15.
        if (exp < 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-exp - 1), '0');
            out += digits;
        } else if (static_cast<std::size_t>(exp) + 1 >= digits.size()) {
            // The digits end at or before the decimal point: 1500 is 1.5e+03, so "15" is padded
            // with 3 + 1 - 2 = 2 zeros.
            out += digits;
            out.append(static_cast<std::size_t>(exp) + 1 - digits.size(), '0');
        } else {
            // The point falls inside the digits: 12.5 is 1.25e+01, so the first two of "125" go
            // before it.
            out.append(digits, 0, static_cast<std::size_t>(exp) + 1);
            out.push_back('.');
            out.append(digits, static_cast<std::size_t>(exp) + 1);
        }
        return;
    }
    out.append(t.substr(0, e + 2));  // mantissa, 'e' and sign
    // to_chars writes at least two exponent digits, so the padding zero is dropped: 1e-07 becomes
    // 1e-7, while 1e+21 stays as it is.
    std::string_view digits = t.substr(e + 2);
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    out.append(digits);
}

// Called before each key, value and opening bracket. A value right after its key takes no comma
// and uses up after_key_; otherwise a comma is written if something precedes it at this level.
void JsonWriter::sep() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (need_comma_) str().push_back(',');
}

JsonWriter& JsonWriter::begin_object() {
    sep();
    str().push_back('{');
    need_comma_ = false;
    return *this;
}

JsonWriter& JsonWriter::end_object() {
    str().push_back('}');
    // The closed container is itself an element of the one around it, so a comma is due next
    // whatever the level. That is why one flag is enough and no stack is kept.
    need_comma_ = true;
    return *this;
}

JsonWriter& JsonWriter::begin_array() {
    sep();
    str().push_back('[');
    need_comma_ = false;
    return *this;
}

JsonWriter& JsonWriter::end_array() {
    str().push_back(']');
    need_comma_ = true;
    return *this;
}

JsonWriter& JsonWriter::key(std::string_view k) {
    sep();
    append_json_string(str(), k);
    str().push_back(':');
    after_key_ = true;
    return *this;
}

JsonWriter& JsonWriter::string(std::string_view s) {
    sep();
    append_json_string(str(), s);
    need_comma_ = true;
    return *this;
}

JsonWriter& JsonWriter::integer(std::int64_t v) {
    sep();
    // The longest 64-bit values, signed or unsigned, take 20 characters, so 24 is enough and the
    // result needs no error check.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    str().append(buf, r.ptr);
    need_comma_ = true;
    return *this;
}

JsonWriter& JsonWriter::uinteger(std::uint64_t v) {
    sep();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    str().append(buf, r.ptr);
    need_comma_ = true;
    return *this;
}

JsonWriter& JsonWriter::number(double v) {
    sep();
    append_json_number(str(), v);
    need_comma_ = true;
    return *this;
}

JsonWriter& JsonWriter::boolean(bool v) {
    sep();
    str() += v ? "true" : "false";
    need_comma_ = true;
    return *this;
}

JsonWriter& JsonWriter::null() {
    sep();
    str() += "null";
    need_comma_ = true;
    return *this;
}

// The text is not checked. It must be exactly one complete value; empty text after a key would
// leave the key without one.
JsonWriter& JsonWriter::raw(std::string_view json) {
    sep();
    str() += json;
    need_comma_ = true;
    return *this;
}

// Containers recurse, so stack use grows with the nesting depth of the value. Commas are left to
// the methods called here.
JsonWriter& JsonWriter::value(const boost::json::value& v) {
    switch (v.kind()) {
        case boost::json::kind::null: return null();
        case boost::json::kind::bool_: return boolean(v.get_bool());
        case boost::json::kind::int64: return integer(v.get_int64());
        case boost::json::kind::uint64: return uinteger(v.get_uint64());
        case boost::json::kind::double_: return number(v.get_double());
        case boost::json::kind::string: return string(v.get_string());
        case boost::json::kind::array:
            begin_array();
            for (const auto& e : v.get_array()) value(e);
            return end_array();
        case boost::json::kind::object: {
            const auto& o = v.get_object();
            std::vector<const boost::json::key_value_pair*> members;
            members.reserve(o.size());
            for (const auto& kv : o) members.push_back(&kv);
            // Pointers are sorted, so the members are not copied. The stable order keeps equal
            // names in their original sequence, which the test for a repeated name below depends
            // on.
            std::stable_sort(members.begin(), members.end(),
                             [](auto* a, auto* b) { return a->key() < b->key(); });
            begin_object();
            for (std::size_t i = 0; i < members.size(); ++i) {
                // A repeated name keeps its last value, as a decoder into a map would.
                if (i + 1 < members.size() && members[i + 1]->key() == members[i]->key()) continue;
                key(members[i]->key());
                value(members[i]->value());
            }
            return end_object();
        }
    }
    return *this;
}

std::string json_error(std::string_view message) {
    std::string out;
    // The 12 extra bytes are the fixed text: nine for the opening up to the colon, two quotes and
    // the closing brace. Escapes in the message can still make the string grow.
    out.reserve(message.size() + 12);
    out += "{\"error\":";
    append_json_string(out, message);
    out += '}';
    return out;
}

}  // namespace tavirex::httpkit
