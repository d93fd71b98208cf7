#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvel::sync_model {

// Pure functions on recovery phrase text. Characters are user-perceived
// characters; bytes that are not well-formed UTF-8 are kept as typed, as
// letters without case.
struct RecoveryPassphrase {
    RecoveryPassphrase() = delete;

    // The words of `text`: the pieces between its white space characters
    // (spaces, tabs, line breaks and every other Unicode white space), empty
    // pieces dropped, case and punctuation kept. Hyphens and underscores do
    // not separate words here.
    static std::vector<std::string> words(std::string_view text);

    // The normalised phrase: "-" and "_" become spaces, the text is split at
    // white space, every word lower-cased, the first character of the first
    // word upper-cased, and the words joined with single spaces. A text
    // without words gives "". A generated phrase is returned unchanged.
    static std::string canonical(std::string_view text);
};

}  // namespace orvel::sync_model
