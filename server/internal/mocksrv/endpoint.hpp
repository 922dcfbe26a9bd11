// One mock endpoint: a canned answer that a published workspace serves under its mock token.
// The Store keeps these rows; the mock server answers with them.
#pragma once

#include <cstdint>
#include <string>

namespace tavirex::mocksrv {

struct Endpoint {
    std::string Method;       // upper-cased when stored
    std::string Path;         // compared byte for byte with the normalised request path
    std::int64_t Status = 0;  // 0 or negative means 200
    std::string ContentType;  // empty means "application/json" when served
    std::string Body;         // a template for the data generator
    std::int64_t DelayMs = 0; // 0 or negative means none; capped when served

    std::int64_t statusOrOK() const { return Status > 0 ? Status : 200; }
};

}  // namespace tavirex::mocksrv
