#pragma once

#include <stdexcept>
#include <string_view>

namespace orvel::platform::files {

// The two file-manager refusals that callers tell apart from a plain errno: a
// destination that already exists and an item that is not there. Each case
// keeps its conventional code (516 and 4) and its case name as stable text.
class FileOperationError : public std::runtime_error {
public:
    enum class Case { fileWriteFileExists, fileNoSuchFile };

    explicit FileOperationError(Case c);

    static FileOperationError fileWriteFileExists() { return FileOperationError(Case::fileWriteFileExists); }
    static FileOperationError fileNoSuchFile() { return FileOperationError(Case::fileNoSuchFile); }

    Case errorCase() const noexcept { return case_; }
    // 516 for fileWriteFileExists, 4 for fileNoSuchFile.
    int code() const noexcept;
    static std::string_view text(Case c) noexcept;

    friend bool operator==(const FileOperationError& a, const FileOperationError& b) noexcept {
        return a.case_ == b.case_;
    }

private:
    Case case_;
};

}  // namespace orvel::platform::files
