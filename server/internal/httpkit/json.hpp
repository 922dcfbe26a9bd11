// JSON text as the server's clients see it: compact, HTML-sensitive characters escaped, invalid
// UTF-8 replaced, numbers in their shortest round-trip form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace boost::json {
class value;
}

namespace tavirex::httpkit {

// Number of characters (code points) in `s`; each byte of an invalid sequence counts as one.
std::size_t utf8_count(std::string_view s);
// Length of the valid UTF-8 sequence that starts at s[i], or 0 when the bytes there are not one.
std::size_t utf8_seq_len(std::string_view s, std::size_t i);

// Appends `s` as a quoted JSON string.
void append_json_string(std::string& out, std::string_view s);
// Appends a double in the shortest form that reads back: plain notation when
// 1e-6 <= |x| < 1e21, otherwise mantissa, 'e', sign and exponent. NaN and infinities become null.
void append_json_number(std::string& out, double x);

// A streaming writer that places commas and colons itself.
//   JsonWriter w; w.begin_object(); w.key("ok"); w.boolean(true); w.end_object();
class JsonWriter {
public:
    JsonWriter() = default;
    explicit JsonWriter(std::string& out) : ext_(&out) {}

    JsonWriter& begin_object();
    JsonWriter& end_object();
    JsonWriter& begin_array();
    JsonWriter& end_array();
    JsonWriter& key(std::string_view k);

    JsonWriter& string(std::string_view s);
    JsonWriter& integer(std::int64_t v);
    JsonWriter& uinteger(std::uint64_t v);
    JsonWriter& number(double v);
    JsonWriter& boolean(bool v);
    JsonWriter& null();
    // Already-encoded JSON text, placed as one value.
    JsonWriter& raw(std::string_view json);
    // A parsed value; object members are written in ascending byte order of their names.
    JsonWriter& value(const boost::json::value& v);

    // Shorthands for a member.
    JsonWriter& member(std::string_view k, std::string_view v) { return key(k).string(v); }
    JsonWriter& member(std::string_view k, const char* v) { return key(k).string(v); }
    JsonWriter& member(std::string_view k, bool v) { return key(k).boolean(v); }
    JsonWriter& member(std::string_view k, std::int64_t v) { return key(k).integer(v); }
    JsonWriter& member(std::string_view k, int v) { return key(k).integer(v); }

    std::string& str() { return ext_ ? *ext_ : buf_; }
    std::string take() { return std::move(str()); }

private:
    void sep();
    std::string buf_;
    std::string* ext_ = nullptr;
    bool need_comma_ = false;
    bool after_key_ = false;
};

// {"error": message}
std::string json_error(std::string_view message);

}  // namespace tavirex::httpkit
