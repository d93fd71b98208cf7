/*
 * Serves the starter texts, their folder and their bytes as references to function-local statics,
 * which C++ initialises once even when threads race for the first call.
 */
#include "OrvelSyncModel/Accounts/QuillbankStarterFiles.hpp"

namespace orvel::sync_model {

const std::map<std::string, std::string>& QuillbankStarterFiles::text() {
    static const std::map<std::string, std::string> files = {
        {"Welcome to Quillbank.md",
         "# Welcome to Quillbank\n"
         "\n"
         "This is your Quillbank Drive.\n"
         "\n"
         "- Projects: repositories live here.\n"
         "- Other folders sync like regular drive content.\n"
         "\n"
         "Keep working in Finder; Quillbank keeps the history."},
        {"Projects/README.md",
         "# Projects\n"
         "\n"
         "Put repositories in this folder."},
    };
    return files;
}

// Kept by hand beside text(): a file added there under a new folder needs that folder here too, as
// "Projects/README.md" needs "Projects".
const std::set<std::string>& QuillbankStarterFiles::directories() {
    static const std::set<std::string> folders = {"Projects"};
    return folders;
}

const std::map<std::string, platform::crypto::Bytes>& QuillbankStarterFiles::contents() {
    // Derived from text(), so the two maps have the same paths and a changed text needs no second
    // edit.
    static const std::map<std::string, platform::crypto::Bytes> bytes = [] {
        std::map<std::string, platform::crypto::Bytes> out;
        for (const auto& [path, content] : text()) out.emplace(path, platform::crypto::toBytes(content));
        return out;
    }();
    return bytes;
}

}  // namespace orvel::sync_model
