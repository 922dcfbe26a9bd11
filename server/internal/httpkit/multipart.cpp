/*
 * Splits a multipart body that arrives in pieces into parts and hands each to a sink as on_part,
 * then on_data zero or more times, then on_part_end. feed adds the bytes to buf_ and runs step
 * until more are needed, so a delimiter or header may be split anywhere between calls. The state
 * goes from preamble through after_delimiter, headers and data, and back to after_delimiter, until
 * the closing delimiter leads to epilogue. Call finish after the last piece to learn whether that
 * was reached. MultipartFormReader is such a sink and collects form fields within a memory budget.
 */
#include "httpkit/multipart.hpp"

#include "httpkit/form.hpp"

namespace tavirex::httpkit {
namespace {

// Charged for each field value on top of its name, so a body of many empty fields still uses up
// the budget.
constexpr std::size_t kFieldOverhead = 64;

// A header block without its final empty line: "Name: value" lines separated by CRLF, a line
// starting with white space continuing the one before.
bool parse_part_headers(std::string_view block, Headers& out) {
    std::string name, value;
    bool have = false;
    // A header is added only when the next one starts or the block ends, because a continuation
    // line may still extend its value.
    auto flush = [&] {
        if (have) out.add(canonical_header_key(name), std::string(trim_space(value)));
    };
    while (!block.empty()) {
        auto eol = block.find("\r\n");
        std::string_view line = block.substr(0, eol);
        block = eol == std::string_view::npos ? std::string_view() : block.substr(eol + 2);
        if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
            if (!have) return false;
            value.push_back(' ');
            value += trim_space(line);
            continue;
        }
        auto colon = line.find(':');
        // is_token also refuses an empty name and a space before the colon.
        if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) return false;
        flush();
        name = std::string(line.substr(0, colon));
        value = std::string(line.substr(colon + 1));
        have = true;
    }
    flush();
    return true;
}

void describe_part(PartHeader& part) {
    MediaType cd;
    // A part with no such header, or with another disposition, keeps its name and filename as they
    // were; MultipartFormReader skips a part whose name is empty.
    if (!parse_media_type(part.headers.get("Content-Disposition"), cd) || cd.type != "form-data") return;
    part.name = std::string(cd.param("name"));
    part.filename = std::string(cd.param("filename"));
    if (part.filename.empty()) part.filename = std::string(cd.param("filename*"));
}

}  // namespace

MultipartParser::MultipartParser(std::string_view boundary, MultipartSink& sink, std::size_t max_header_bytes)
    : sink_(sink), delimiter_("\r\n--"), max_header_bytes_(max_header_bytes) {
    delimiter_ += boundary;
    // The first delimiter may open the body without a line break before it.
    buf_ = "\r\n";
    // With no boundary the delimiter would be just a line break and two dashes, which ordinary
    // data can contain.
    if (boundary.empty()) state_ = State::failed;
}

bool MultipartParser::feed(std::string_view bytes) {
    if (state_ == State::failed) return false;
    if (state_ == State::epilogue) return true;
    buf_.append(bytes);
    std::string_view in = buf_;
    while (step(in)) {
    }
    if (state_ == State::failed) return false;
    // `in` and the views given to the sink point into buf_, so the used bytes go only after the
    // last step, and a sink must copy what it wants to keep.
    buf_.erase(0, buf_.size() - in.size());
    return true;
}

// Consumes what it can from the front of `in`; false when it needs more bytes or has stopped.
bool MultipartParser::step(std::string_view& in) {
    switch (state_) {
        case State::preamble:
        case State::data: {
            bool in_part = state_ == State::data;
            std::size_t from = 0;
            for (;;) {
                auto at = in.find(delimiter_, from);
                if (at == std::string_view::npos) {
                    // Keep what might be the start of a delimiter split across two pieces.
                    std::size_t keep = std::min(in.size(), delimiter_.size());
                    // With boundary "XY" the delimiter is 6 bytes long; of 10 buffered bytes
                    // without a match, 4 are passed on and 6 wait for the next piece.
                    std::size_t out = in.size() - keep;
                    if (out > 0) {
                        if (in_part && !sink_.on_data(in.substr(0, out))) return fail();
                        in.remove_prefix(out);
                    }
                    return false;
                }
                std::size_t end = at + delimiter_.size();
                if (end >= in.size()) {
                    // The byte after the boundary decides whether it is one.
                    if (at > 0) {
                        if (in_part && !sink_.on_data(in.substr(0, at))) return fail();
                        in.remove_prefix(at);
                    }
                    return false;
                }
                char c = in[end];
                // With boundary "XY", a line starting "--XYZ" is still data. The search then
                // resumes one byte after the match.
                if (c == '-' || c == ' ' || c == '\t' || c == '\r') {
                    // The line break before the dashes belongs to the delimiter, so the data
                    // passed on ends ahead of it. Text in the preamble is dropped without a call
                    // to the sink.
                    if (in_part && ((at > 0 && !sink_.on_data(in.substr(0, at))) || !sink_.on_part_end()))
                        return fail();
                    in.remove_prefix(end);
                    state_ = State::after_delimiter;
                    return true;
                }
                // A longer boundary-like text inside the data.
                from = at + 1;
            }
        }
        case State::after_delimiter: {
            // "--" closes the body; otherwise optional padding, then the line break.
            if (!padded_) {
                if (in.empty()) return false;
                if (in[0] == '-') {
                    // The second dash may come with the next piece, so one alone is not judged
                    // yet.
                    if (in.size() < 2) return false;
                    if (in[1] != '-') return fail();
                    state_ = State::epilogue;
                    in = {};
                    return false;
                }
            }
            while (!in.empty() && (in.front() == ' ' || in.front() == '\t')) {
                in.remove_prefix(1);
                // The padding is removed from the input, so the flag remembers it across calls: a
                // '-' after padding must not be taken for the closing dashes.
                padded_ = true;
            }
            if (in.size() < 2) return false;
            if (in[0] != '\r' || in[1] != '\n') return fail();
            in.remove_prefix(2);
            padded_ = false;
            state_ = State::headers;
            return true;
        }
        case State::headers: {
            std::size_t block_end;
            // A part without headers has its empty line at once. Searching for the double line
            // break here would run on into the data.
            if (in.size() >= 2 && in[0] == '\r' && in[1] == '\n') {
                block_end = 0;
            } else {
                auto at = in.find("\r\n\r\n");
                if (at == std::string_view::npos) {
                    // Stops an unfinished header block from growing in memory without limit; the
                    // test further down applies the same limit when the end is found.
                    if (in.size() > max_header_bytes_) return fail();
                    return false;
                }
                // Counts the last header's line break but not the empty line. For "A: b" followed
                // by two line breaks, at is 4 and block_end 6: 4 bytes are parsed and 8 consumed.
                block_end = at + 2;
            }
            if (block_end > max_header_bytes_) return fail();
            PartHeader part;
            if (!parse_part_headers(in.substr(0, block_end == 0 ? 0 : block_end - 2), part.headers))
                return fail();
            describe_part(part);
            in.remove_prefix(block_end + 2);
            if (!sink_.on_part(part)) return fail();
            state_ = State::data;
            return true;
        }
        case State::epilogue:
            in = {};
            return false;
        case State::failed:
            return false;
    }
    return false;
}

// Only a body whose closing delimiter was seen is complete. Otherwise the parser is left failed,
// and later calls to feed return false.
bool MultipartParser::finish() {
    if (state_ == State::epilogue) return true;
    state_ = State::failed;
    buf_.clear();
    return false;
}

// Any other media type gives "", as does a missing boundary, and a parser built with that starts
// out failed.
std::string form_data_boundary(std::string_view content_type) {
    MediaType mt;
    if (!parse_media_type(content_type, mt) || mt.type != "multipart/form-data") return {};
    return std::string(mt.param("boundary"));
}

// The parser gets *this before the reader is fully built, which works because its constructor
// stores the sink without calling it.
MultipartFormReader::MultipartFormReader(std::string_view boundary, std::size_t max_memory)
    : parser_(boundary, *this), budget_(max_memory) {}

bool MultipartFormReader::on_part(const PartHeader& part) {
    current_ = nullptr;
    if (part.name.empty() || part.is_file()) return true;
    std::size_t cost = part.name.size() + kFieldOverhead;
    // Compared before subtracting, so the budget cannot wrap. With 100 left, the name "title"
    // costs 5 + 64 = 69 and leaves 31 for its value.
    if (cost > budget_) return false;
    budget_ -= cost;
    auto& values = fields_[part.name];
    // Each part adds a new value, so repeated names keep all of theirs in order. The pointer is
    // cleared before another value is added.
    current_ = &values.emplace_back();
    return true;
}

bool MultipartFormReader::on_data(std::string_view bytes) {
    // The bytes of a skipped part are dropped and cost nothing, and parsing goes on.
    if (!current_) return true;
    if (bytes.size() > budget_) return false;
    budget_ -= bytes.size();
    current_->append(bytes);
    return true;
}

bool MultipartFormReader::on_part_end() {
    current_ = nullptr;
    return true;
}

}  // namespace tavirex::httpkit
