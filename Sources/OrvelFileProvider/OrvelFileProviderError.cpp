/*
 * Turns each refusal case into the three things the host and the logs need: a user text, an error
 * code and a stable name. The text is built once, when the error is constructed, and stored as the
 * exception's message; extensionError() later pairs that same text with the code.
 */
#include "OrvelFileProvider/OrvelFileProviderError.hpp"

#include <utility>

namespace orvel::file_provider {
namespace {

std::string textOf(OrvelFileProviderError::Case c, const std::string& subject, const std::string& actual) {
    using Case = OrvelFileProviderError::Case;
    // There is no default label, so a compiler that warns about unhandled enumerators will point
    // here when a case is added.
    switch (c) {
        case Case::excludedFromFileProvider:
            return "Refused: '" + subject +
                   "' is code/repo content and must never enter the File Provider domain (docs/03).";
        case Case::contentVerificationFailed:
            return "Refused to materialize: content hash mismatch (expected " + subject + ", got " + actual +
                   ") — tampered or corrupted object (docs/27 M4).";
        case Case::notAFile:
            return "Cannot fetch contents of '" + subject + "': it is a directory, not a file.";
        case Case::reservedContainer:
            return "Refused to create or move synced content beneath File Provider's reserved container '" + subject +
                   "'.";
        case Case::identityMigrationPending:
            return std::string(OrvelFileProviderError::identityMigrationPendingText);
    }
    // Reached only by a value outside the enumerators.
    return {};
}

}  // namespace

// The base class is initialised before the members, so textOf reads subject and actual while they
// are still whole; only afterwards are they moved into the fields.
OrvelFileProviderError::OrvelFileProviderError(Case c, std::string subject, std::string actual)
    : std::runtime_error(textOf(c, subject, actual)), case_(c), subject_(std::move(subject)), actual_(std::move(actual)) {}

int OrvelFileProviderError::code(Case c) noexcept {
    using Code = platform::file_provider::ExtensionError::Code;
    // A pending migration is the one case reported as an unreachable server; a new case falls into
    // cannotSynchronize unless it is named here.
    return c == Case::identityMigrationPending ? Code::serverUnreachable : Code::cannotSynchronize;
}

const char* OrvelFileProviderError::caseName(Case c) noexcept {
    switch (c) {
        case Case::excludedFromFileProvider: return "excludedFromFileProvider";
        case Case::contentVerificationFailed: return "contentVerificationFailed";
        case Case::notAFile: return "notAFile";
        case Case::reservedContainer: return "reservedContainer";
        case Case::identityMigrationPending: return "identityMigrationPending";
    }
    return "unknown";
}

platform::file_provider::ExtensionError OrvelFileProviderError::extensionError() const {
    return platform::file_provider::ExtensionError::fileProvider(code(), text());
}

}  // namespace orvel::file_provider
