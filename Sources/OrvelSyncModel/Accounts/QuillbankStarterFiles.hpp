#pragma once

#include <map>
#include <set>
#include <string>

#include "Platform/Crypto/Bytes.hpp"

namespace orvel::sync_model {

// The fixed starter content the application seeds into a fresh drive's
// backing folder. Relative paths use "/" and have no leading "/". Built once,
// on first use.
struct QuillbankStarterFiles {
    QuillbankStarterFiles() = delete;

    // "Welcome to Quillbank.md" and "Projects/README.md" with their texts
    // (no final LF).
    static const std::map<std::string, std::string>& text();
    // Exactly "Projects".
    static const std::set<std::string>& directories();
    // `text` with every text as its UTF-8 bytes.
    static const std::map<std::string, platform::crypto::Bytes>& contents();
};

}  // namespace orvel::sync_model
