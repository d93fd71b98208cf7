#pragma once

#include <string_view>
#include <vector>

namespace orvel::sync_model {

// One line of the credentials file "coordinator.env", classified after
// trimming spaces and tabs (U+0009 and the Unicode space separators, never
// line breaks) from both ends:
// - blank: nothing left;
// - comment: begins with "#";
// - assignment: holds "=" after its first character. The key is the text
//   before the first "=", trimmed, without an "export " prefix (then trimmed
//   again); the value is the text after the first "=", trimmed. Quotes stay
//   and nothing is unescaped, so a value may hold "=", quotes or "#";
// - other: anything else (no "=", or "=" first).
// Keys compare case-sensitively. `key` and `value` view the classified line.
struct CoordinatorEnvLine {
    enum class Kind { blank, comment, assignment, other };

    Kind kind = Kind::other;
    std::string_view key;
    std::string_view value;

    static CoordinatorEnvLine classify(std::string_view line);
    bool isAssignmentOf(std::string_view name) const { return kind == Kind::assignment && key == name; }

    // The lines of a text: split at every LF, empty pieces kept ("" gives
    // one empty line, "a\n" gives "a" and "").
    static std::vector<std::string_view> split(std::string_view text);
    // Removes spaces and tabs from both ends.
    static std::string_view trim(std::string_view text);
};

}  // namespace orvel::sync_model
