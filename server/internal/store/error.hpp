// The Store's error value and the result type its operations answer with.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <variant>

namespace tavirex::store {

// An error, or success when empty. Database errors carry SQLite's own message and extended result
// code unchanged; a wrapped error ("create data dir: ...") keeps its cause.
class Error {
public:
    enum class Kind { none, not_found, database, other };

    Error() = default;
    static Error database(int code, std::string message) { return Error(Kind::database, code, std::move(message)); }
    static Error other(std::string message) { return Error(Kind::other, 0, std::move(message)); }
    // `prefix` followed by the cause's text, with the cause kept.
    static Error wrap(std::string_view prefix, const Error& cause) {
        Error e(Kind::other, 0, std::string(prefix) + cause.message());
        e.cause_ = std::make_shared<const Error>(cause);
        return e;
    }

    explicit operator bool() const { return kind_ != Kind::none; }
    Kind kind() const { return kind_; }
    // SQLite's extended result code for a database error, else 0.
    int code() const { return code_; }
    const std::string& message() const { return message_; }
    // The wrapped cause, or nullptr.
    const Error* cause() const { return cause_.get(); }
    bool isNotFound() const { return kind_ == Kind::not_found; }

    friend bool operator==(const Error& a, const Error& b) {
        return a.kind_ == b.kind_ && a.code_ == b.code_ && a.message_ == b.message_;
    }

private:
    friend Error makeNotFound();
    Error(Kind k, int code, std::string message) : kind_(k), code_(code), message_(std::move(message)) {}
    Kind kind_ = Kind::none;
    int code_ = 0;
    std::string message_;
    std::shared_ptr<const Error> cause_;
};

inline Error makeNotFound() { return Error(Error::Kind::not_found, 0, "not found"); }

// The Store's one sentinel: a look-up that found no row.
inline const Error ErrNotFound = makeNotFound();

// A value or an error.
template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    // The error, or an empty Error on success.
    Error error() const { return ok() ? Error() : std::get<1>(v_); }

private:
    std::variant<T, Error> v_;
};

}  // namespace tavirex::store
