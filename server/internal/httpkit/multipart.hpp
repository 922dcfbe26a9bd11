// multipart/form-data read as a stream: the body is fed in pieces of any size and the parser keeps
// no more than one part's header block and a delimiter's length of look-ahead.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "httpkit/http.hpp"
#include "httpkit/query.hpp"

namespace tavirex::httpkit {

// One part's header block, as the parser hands it over before the part's bytes.
struct PartHeader {
    Headers headers;       // names in canonical form
    std::string name;      // the "name" of a form-data Content-Disposition, or ""
    std::string filename;  // its "filename" (or "filename*"), or ""
    bool is_file() const { return !filename.empty(); }
};

// What the parser reports. A callback that returns false stops the parse as failed.
class MultipartSink {
public:
    virtual ~MultipartSink() = default;
    virtual bool on_part(const PartHeader& part) = 0;
    virtual bool on_data(std::string_view bytes) = 0;
    virtual bool on_part_end() = 0;
};

class MultipartParser {
public:
    static constexpr std::size_t kDefaultMaxHeaderBytes = 64 * 1024;

    MultipartParser(std::string_view boundary, MultipartSink& sink,
                    std::size_t max_header_bytes = kDefaultMaxHeaderBytes);

    // Feeds the next bytes of the body. False once the body is malformed or a callback refused;
    // later calls then do nothing and return false.
    bool feed(std::string_view bytes);
    // The body is over: true when it ended with the closing delimiter and nothing failed.
    bool finish();
    bool failed() const { return state_ == State::failed; }
    bool complete() const { return state_ == State::epilogue; }

private:
    enum class State { preamble, after_delimiter, headers, data, epilogue, failed };
    bool step(std::string_view& in);
    bool fail() {
        state_ = State::failed;
        buf_.clear();
        return false;
    }

    MultipartSink& sink_;
    std::string delimiter_;  // CRLF "--" boundary
    std::size_t max_header_bytes_;
    std::string buf_;
    State state_ = State::preamble;
    bool padded_ = false;  // white space seen after a delimiter
};

// The boundary of a multipart/form-data Content-Type, or "" when the value names another media
// type, has no boundary or does not parse.
std::string form_data_boundary(std::string_view content_type);

// Collects the text fields of a form and skips file parts without keeping their bytes. The text
// kept (names, values and a small overhead per field) is limited to `max_memory` bytes; beyond it
// the parse fails.
class MultipartFormReader final : private MultipartSink {
public:
    MultipartFormReader(std::string_view boundary, std::size_t max_memory);

    bool feed(std::string_view bytes) { return parser_.feed(bytes); }
    // True when the body was a whole, well-formed form within the limit.
    bool finish() { return parser_.finish(); }
    // The text fields in arrival order per name.
    Query& fields() { return fields_; }

private:
    bool on_part(const PartHeader& part) override;
    bool on_data(std::string_view bytes) override;
    bool on_part_end() override;

    MultipartParser parser_;
    std::size_t budget_;
    Query fields_;
    std::string* current_ = nullptr;  // the value being read, or nullptr for a skipped part
};

}  // namespace tavirex::httpkit
