/*
 * Compares a folder's listing with the starter content by exact equality, so one extra, missing or
 * changed entry gives false.
 */
#include "OrvelSyncModel/Accounts/DesktopBackingRootClassifier.hpp"

#include "OrvelSyncModel/Accounts/QuillbankStarterFiles.hpp"

namespace orvel::sync_model {

bool DesktopBackingRootClassifier::isClean(const std::map<std::string, platform::crypto::Bytes>& files,
                                           const std::set<std::string>& directories) {
    // Both must be empty: a lone empty folder goes on to the full comparison.
    if (files.empty() && directories.empty()) return true;
    return files == QuillbankStarterFiles::contents() && directories == QuillbankStarterFiles::directories();
}

}  // namespace orvel::sync_model
