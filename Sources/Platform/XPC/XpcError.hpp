#pragma once

#include <stdexcept>
#include <string>

namespace orvel::platform::xpc {

// A message dictionary that could not be built or read back from bytes.
class XpcError : public std::runtime_error {
public:
    enum class Case {
        invalidKey,       // empty, NUL-bearing or over-long key
        duplicateKey,     // an encoding names one key twice
        truncated,        // the bytes end inside a field
        unknownType,      // a value tag that is neither uint64 nor data
        overLimit,        // more entries or bytes than the reader allows
        trailingBytes,    // bytes after the last entry
    };

    XpcError(Case c, const std::string& detail);
    Case errorCase() const noexcept { return case_; }
    static const char* text(Case c) noexcept;

private:
    Case case_;
};

}  // namespace orvel::platform::xpc
