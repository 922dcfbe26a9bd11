/*
 * Copies the members of a JSON object into a handler's variables and checks each variable against
 * its rules. The constructors settle on a root value or mark the binding failed; each field call
 * then looks up its member, checks the type, stores the value and tests the rules. Failure is
 * sticky: later field calls leave their variables alone, so a chain needs only one check of the
 * result at its end.
 */
#include "httpkit/bind.hpp"

#include <limits>

#include <boost/json/stream_parser.hpp>

#include "httpkit/http.hpp"
#include "httpkit/json.hpp"

namespace tavirex::httpkit {
namespace {

bool in_range(std::int64_t v, const Rules& r) {
    if (r.min && v < *r.min) return false;
    if (r.max && v > *r.max) return false;
    return true;
}

bool is_atext(unsigned char c) {
    if (c >= 0x80) return true;  // letters outside ASCII
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-/=?^_`{|}~").find(char(c)) != std::string_view::npos;
}

bool is_letter(unsigned char c) { return c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool valid_local(std::string_view l) {
    if (l.empty() || l.size() > 64) return false;
    if (l.front() == '"') {
        if (l.size() < 2 || l.back() != '"') return false;
        for (std::size_t i = 1; i + 1 < l.size(); ++i) {
            unsigned char c = l[i];
            if (c == '\\') {
                // The backslash must escape a byte before the closing quote; in "a\" it would
                // swallow that quote, so the text is refused.
                if (++i + 1 >= l.size()) return false;
                continue;
            }
            if (c == '"' || c < 0x20 || c == 0x7f) return false;
        }
        return true;
    }
    // Starting as if a dot came before lets one flag reject a leading dot, a doubled dot and, at
    // the return, a trailing one.
    bool prev_dot = true;
    for (unsigned char c : l) {
        if (c == '.') {
            if (prev_dot) return false;
            prev_dot = true;
            continue;
        }
        if (!is_atext(c)) return false;
        prev_dot = false;
    }
    return !prev_dot;
}

bool valid_domain(std::string_view d) {
    if (d.empty() || d.size() > 253) return false;
    std::size_t labels = 0;
    std::string_view last;
    while (true) {
        auto dot = d.find('.');
        std::string_view label = d.substr(0, dot);
        if (label.empty() || label.size() > 63) return false;
        if (label.front() == '-' || label.back() == '-') return false;
        for (unsigned char c : label)
            if (!(is_letter(c) || (c >= '0' && c <= '9') || c == '-')) return false;
        ++labels;
        last = label;
        if (dot == std::string_view::npos) break;
        d.remove_prefix(dot + 1);
    }
    // A lone label such as localhost fails, and so does a last label that begins or ends with a
    // digit, which rules out 10.0.0.1.
    return labels >= 2 && is_letter(last.front()) && is_letter(last.back());
}

}  // namespace

bool valid_email(std::string_view s) {
    auto at = s.rfind('@');
    if (at == std::string_view::npos) return false;
    return valid_local(s.substr(0, at)) && valid_domain(s.substr(at + 1));
}

bool parse_first_json(std::string_view body, boost::json::value& out) {
    boost::json::parse_options opt;
    opt.max_depth = 10000;
    opt.allow_invalid_utf8 = true;
    boost::json::stream_parser p({}, opt);
    boost::system::error_code ec;
    p.write_some(body.data(), body.size(), ec);
    if (ec) return false;
    if (!p.done()) {
        // A number at the very end of the input is complete only once the input ends.
        p.finish(ec);
        if (ec || !p.done()) return false;
    }
    out = p.release();
    return true;
}

Binder::Binder(std::string_view body) {
    if (!parse_first_json(body, owned_) || !(owned_.is_object() || owned_.is_null())) {
        ok_ = false;
        return;
    }
    root_ = &owned_;
}

Binder::Binder(const boost::json::value& v) {
    if (!(v.is_object() || v.is_null())) {
        ok_ = false;
        return;
    }
    // Only the address is kept, so the caller's value must outlive this Binder.
    root_ = &v;
}

const boost::json::value* Binder::member(std::string_view name) const {
    if (!root_ || !root_->is_object()) return nullptr;
    const auto& o = root_->get_object();
    // An exact name wins; otherwise the last case-insensitive match does. With Email and then
    // EMAIL in the body, a lookup of email yields the value of EMAIL.
    if (auto* v = o.if_contains(name)) return v;
    const boost::json::value* found = nullptr;
    for (const auto& kv : o)
        if (iequals(kv.key(), name)) found = &kv.value();
    return found;
}

Binder& Binder::field(std::string_view name, std::string& out, Rules r) {
    if (!ok_) return *this;
    if (auto* v = member(name); v && !v->is_null()) {
        if (!v->is_string()) return fail(), *this;
        out.assign(v->get_string().data(), v->get_string().size());
    }
    // The rules look at the variable, not the member, so a default set by the caller can satisfy
    // required. An absent optional text whose variable is empty still fails email or a min of 1.
    if (r.required && out.empty()) fail();
    if (r.email && !valid_email(out)) fail();
    if (r.min || r.max) {
        auto n = static_cast<std::int64_t>(utf8_count(out));
        if (!in_range(n, r)) fail();
    }
    return *this;
}

Binder& Binder::field(std::string_view name, std::int64_t& out, Rules r) {
    if (!ok_) return *this;
    if (auto* v = member(name); v && !v->is_null()) {
        // Numbers with a fraction or exponent are parsed as doubles and fall through to the
        // failure, so 1.0 is refused. Unsigned values pass only up to the signed maximum.
        if (v->is_int64()) out = v->get_int64();
        else if (v->is_uint64() && v->get_uint64() <= std::uint64_t(std::numeric_limits<std::int64_t>::max()))
            out = static_cast<std::int64_t>(v->get_uint64());
        else return fail(), *this;
    }
    if (r.required && out == 0) fail();
    if (!in_range(out, r)) fail();
    return *this;
}

Binder& Binder::field(std::string_view name, int& out, Rules r) {
    std::int64_t v = out;
    field(name, v, r);
    // 3000000000 fits the 64-bit step but not a 32-bit int: the binding fails and the variable
    // keeps its earlier value.
    if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) fail();
    else out = static_cast<int>(v);
    return *this;
}

Binder& Binder::field(std::string_view name, double& out, Rules r) {
    if (!ok_) return *this;
    if (auto* v = member(name); v && !v->is_null()) {
        if (!v->is_number()) return fail(), *this;
        out = v->to_number<double>();
    }
    if (r.required && out == 0) fail();
    if ((r.min && out < double(*r.min)) || (r.max && out > double(*r.max))) fail();
    return *this;
}

Binder& Binder::field(std::string_view name, bool& out, Rules r) {
    if (!ok_) return *this;
    if (auto* v = member(name); v && !v->is_null()) {
        if (!v->is_bool()) return fail(), *this;
        out = v->get_bool();
    }
    // A required bool must end up true; an explicit false fails just like an absent member over a
    // false default.
    if (r.required && !out) fail();
    return *this;
}

Binder& Binder::field(std::string_view name, std::vector<std::string>& out, Rules r) {
    if (!ok_) return *this;
    auto* v = member(name);
    bool present = v && !v->is_null();
    if (present) {
        if (!v->is_array()) return fail(), *this;
        out.clear();
        for (const auto& e : v->get_array()) {
            // A null element becomes an empty string and still counts toward the length. An
            // element of another type fails the binding with the earlier ones already stored.
            if (e.is_null()) out.emplace_back();
            else if (e.is_string()) out.emplace_back(e.get_string());
            else return fail(), *this;
        }
    }
    if (r.required && !present) fail();
    if (!in_range(static_cast<std::int64_t>(out.size()), r)) fail();
    return *this;
}

Binder& Binder::field(std::string_view name, std::map<std::string, std::string>& out, Rules r) {
    if (!ok_) return *this;
    auto* v = member(name);
    bool present = v && !v->is_null();
    if (present) {
        if (!v->is_object()) return fail(), *this;
        for (const auto& kv : v->get_object()) {
            // Entries merge into the map instead of replacing it, and null keeps an existing value
            // or adds an empty one. The size check below counts the merged result: two defaults
            // plus one new key give 3.
            if (kv.value().is_null()) out[std::string(kv.key())];
            else if (kv.value().is_string()) out[std::string(kv.key())] = std::string(kv.value().get_string());
            else return fail(), *this;
        }
    }
    if (r.required && !present) fail();
    if (!in_range(static_cast<std::int64_t>(out.size()), r)) fail();
    return *this;
}

Binder& Binder::field(std::string_view name, boost::json::value& out, Rules r) {
    if (!ok_) return *this;
    auto* v = member(name);
    bool present = v && !v->is_null();
    if (present) out = *v;
    if (r.required && !present) fail();
    // Length limits apply to arrays alone; an object, text or number passes whatever min and max
    // say.
    if ((r.min || r.max) && present && v->is_array() &&
        !in_range(static_cast<std::int64_t>(v->get_array().size()), r))
        fail();
    return *this;
}

}  // namespace tavirex::httpkit
