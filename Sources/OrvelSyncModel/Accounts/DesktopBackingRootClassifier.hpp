#pragma once

#include <map>
#include <set>
#include <string>

#include "Platform/Crypto/Bytes.hpp"

namespace orvel::sync_model {

// Whether the drive's backing folder holds nothing but the starter content.
struct DesktopBackingRootClassifier {
    DesktopBackingRootClassifier() = delete;

    // `files`: every regular file below the folder by relative path, with
    // its bytes; `directories`: every folder below it. Clean when both are
    // empty, or when they are exactly `QuillbankStarterFiles::contents()`
    // (byte for byte, no other file) and `QuillbankStarterFiles::directories()`.
    static bool isClean(const std::map<std::string, platform::crypto::Bytes>& files,
                        const std::set<std::string>& directories);
};

}  // namespace orvel::sync_model
