#pragma once

#include <string>
#include <vector>

namespace orvel::sync_model {

// Finds leftover application bundles among the entries of "/Applications".
struct StaleBundleScan {
    StaleBundleScan() = delete;

    // The entries whose last path component (trailing slashes ignored),
    // lower-cased, begins with "quillbank.app.old" or "orvel.app.old";
    // returned unchanged, sorted by the code points of their canonical (NFC)
    // form. Ill-formed UTF-8 in an entry is read with each bad sequence as
    // U+FFFD for the test and the order; the entry is still returned as
    // given. Never fails.
    static std::vector<std::string> classify(const std::vector<std::string>& entries);
};

}  // namespace orvel::sync_model
