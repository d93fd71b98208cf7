#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "Platform/FileProvider/ExtensionError.hpp"

namespace orvel::file_provider {

// The extension's own refusals. Each case has a file-provider error code and
// one user text, which is also what() and, once handed to the host, the
// error's only description. Equality compares the case and its payload.
class OrvelFileProviderError : public std::runtime_error {
public:
    enum class Case {
        excludedFromFileProvider,   // a repository or build name that never enters the drive: the file name
        contentVerificationFailed,  // fetched bytes whose digest is not the advertised one: expected, actual
        notAFile,                   // contents asked of a folder: the identifier
        reservedContainer,          // a creation or move beneath the host's reserved container: the identifier
        identityMigrationPending,   // the drive is being reimported for a new identity generation
    };

    static OrvelFileProviderError excludedFromFileProvider(std::string filename) {
        return {Case::excludedFromFileProvider, std::move(filename), {}};
    }
    static OrvelFileProviderError contentVerificationFailed(std::string expected, std::string actual) {
        return {Case::contentVerificationFailed, std::move(expected), std::move(actual)};
    }
    static OrvelFileProviderError notAFile(std::string identifier) { return {Case::notAFile, std::move(identifier), {}}; }
    static OrvelFileProviderError reservedContainer(std::string identifier) {
        return {Case::reservedContainer, std::move(identifier), {}};
    }
    static OrvelFileProviderError identityMigrationPending() { return {Case::identityMigrationPending, {}, {}}; }

    Case errorCase() const noexcept { return case_; }
    // The file name or identifier of the case, or the expected digest of
    // contentVerificationFailed; empty for identityMigrationPending.
    const std::string& subject() const noexcept { return subject_; }
    // The actual digest of contentVerificationFailed; empty otherwise.
    const std::string& actual() const noexcept { return actual_; }

    // -1004 for identityMigrationPending, -2005 for every other case.
    int code() const noexcept { return code(case_); }
    static int code(Case c) noexcept;
    // The user text (the same as what()).
    std::string text() const { return what(); }
    static const char* caseName(Case c) noexcept;

    // The error as the host receives it: the file-provider domain, the code
    // and the text as its description.
    platform::file_provider::ExtensionError extensionError() const;

    // The reimport text, shared with the identifier refusals of a pending
    // identity migration.
    static constexpr std::string_view identityMigrationPendingText =
        "Quillbank is safely reimporting this drive for the new identity generation; retry after migration "
        "completes.";

    friend bool operator==(const OrvelFileProviderError& a, const OrvelFileProviderError& b) {
        return a.case_ == b.case_ && a.subject_ == b.subject_ && a.actual_ == b.actual_;
    }

private:
    OrvelFileProviderError(Case c, std::string subject, std::string actual);

    Case case_;
    std::string subject_;
    std::string actual_;
};

}  // namespace orvel::file_provider
