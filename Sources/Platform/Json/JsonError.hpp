#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orvel::platform::json {

// A JSON text that could not be read, or a value that could not be written.
// `path()` names where, e.g. "$.items[2].size".
class JsonError : public std::runtime_error {
public:
    enum class Case {
        invalidJson,   // not well-formed JSON (or trailing bytes)
        duplicateKey,  // an object names one key twice
        missingKey,    // a required key is absent
        wrongType,     // the value has another JSON type
        outOfRange,    // an integer outside the asked-for range
        fractional,    // a number with a fraction where an integer is expected
        notFinite,     // a non-finite number handed to the writer
        tooDeep,       // nesting beyond the reader's limit
    };

    JsonError(Case c, std::string path, const std::string& detail);
    Case errorCase() const noexcept { return case_; }
    const std::string& path() const noexcept { return path_; }
    static const char* text(Case c) noexcept;

private:
    Case case_;
    std::string path_;
};

// Path of a member of the object at `parent`: "$.items" for key "items";
// keys that are not plain names (empty, or holding anything other than ASCII
// letters, digits, '_' and '-') are written quoted: $["a.b"].
std::string memberPath(std::string_view parent, std::string_view key);
// Path of an array element: "$.items[2]".
std::string elementPath(std::string_view parent, std::size_t index);

}  // namespace orvel::platform::json
