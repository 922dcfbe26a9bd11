// The mock data generator: body templates whose placeholders ("@cname", "@integer(1, 9)", ...)
// turn into freshly generated values on every call. Pure functions over constant tables and a
// per-thread pseudo-random source; nothing here knows of HTTP or the Store.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavirex::mocksrv {

// One JSON value of a body template. Object members are kept in ascending byte order of their
// keys, each key once (of repeated keys the later member wins). Numbers of the template are
// doubles; `Integer` holds only what a placeholder generated.
struct JsonMember;
struct JsonValue {
    enum class Kind : std::uint8_t { Null, Bool, Number, Integer, String, Array, Object };
    Kind kind = Kind::Null;
    bool boolean = false;
    double number = 0;
    std::int64_t integer = 0;
    std::string string;
    std::vector<JsonValue> array;
    std::vector<JsonMember> object;

    static JsonValue makeString(std::string s);
};
struct JsonMember {
    std::string key;
    JsonValue value;
};
inline JsonValue JsonValue::makeString(std::string s) {
    JsonValue v;
    v.kind = Kind::String;
    v.string = std::move(s);
    return v;
}

// Limits that keep one template from producing unbounded output.
inline constexpr std::size_t kMaxPlaceholderChars = 10000;    // characters of one placeholder
inline constexpr std::int64_t kMaxParagraphSentences = 100;   // sentences of one @cparagraph
inline constexpr std::size_t kMaxBodyGenerated = 1 << 20;     // bytes of placeholder output per body
inline constexpr std::size_t kMaxTemplateDepth = 64;          // nesting of a JSON template

// The body to send for a template: one placeholder gives its generated text; JSON has its
// placeholder strings replaced and is written in the indented layout; anything else comes back
// unchanged.
std::string GenerateJSON(std::string_view tmpl);

// A template read once: the bytes that never change, already in the output layout, and the
// placeholders between them. Rendering gives byte for byte what GenerateJSON gives for the same
// template with the same draws of the generator, without reading the JSON again.
class CompiledTemplate;
std::shared_ptr<const CompiledTemplate> compileTemplate(std::string_view tmpl);
std::string renderTemplate(const CompiledTemplate& c);
// Bytes the compiled form holds, for the bounds of whoever keeps it.
std::size_t compiledSize(const CompiledTemplate& c);

// The generated text of one placeholder, or the trimmed expression when it is not one.
std::string Generate(std::string_view expr);

// The value with every placeholder string replaced; numeric and boolean results become JSON
// numbers and booleans.
JsonValue walkGenerate(JsonValue v);

// The argument texts of a placeholder: comma-separated, quotes group, pieces trimmed.
std::vector<std::string> parseArgs(std::string_view argText);
// The argument at `i` when it is a decimal integer in the signed 64-bit range, else `def`.
std::int64_t argInt(const std::vector<std::string>& args, std::size_t i, std::int64_t def);
// The first argument when it holds one of Y M D H m s, else `def`.
std::string_view argLayout(const std::vector<std::string>& args, std::string_view def);
// The layout with YYYY, YY, MM, DD, HH, mm and ss replaced from `t`.
std::string formatDate(std::string_view layout, const std::tm& t);
// `count` bytes, each drawn from the ASCII `pool`.
std::string randFrom(std::string_view pool, std::int64_t count);
// `count` entries of `list` (each one character in UTF-8), concatenated.
std::string randRunes(std::span<const std::string_view> list, std::int64_t count);

// The pieces of a text that matches the placeholder pattern "@name" or "@name(arguments)".
struct Placeholder {
    std::string_view name;  // as written, without "@"
    std::string_view args;  // between the first "(" and the final ")"
};
// Matches the whole of `text` (already trimmed) against the placeholder pattern.
std::optional<Placeholder> matchPlaceholder(std::string_view text);

// `s` without leading and trailing white space (ASCII and Unicode spaces).
std::string_view trimSpace(std::string_view s);

// Parses one JSON value with nothing but white space after it; nullopt when that fails.
std::optional<JsonValue> parseJSON(std::string_view text);
// Writes `v` in the template layout: two spaces per level, one member or element per line.
void writeIndented(std::string& out, const JsonValue& v);

// Seeds the calling thread's generator, so that tests can draw a known sequence. Every thread
// otherwise seeds itself from the operating system on first use.
void seedRandom(std::uint64_t seed);

}  // namespace tavirex::mocksrv
