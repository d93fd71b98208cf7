/*
 * Translates exceptions into the error codes and texts that the host receives. fileProviderError
 * is the general mapping; mutationError first handles the refusals that concern a write and passes
 * the rest on to it, while callbackIdentifierError has its own texts and ends in a generic one.
 * Those two log the original error before mapping it, since the result may no longer carry its
 * details. Each mapping also takes an exception_ptr, which mapThrown unpacks. The tests run from
 * specific to general, so their order decides the result.
 */
#include "OrvelFileProvider/FileProviderErrorMapping.hpp"

#include <string>
#include <string_view>

#include "OrvelFileProvider/CallbackIdentifierFailure.hpp"
#include "OrvelFileProvider/LocalizedDescription.hpp"
#include "OrvelFileProvider/OrvelFileProviderError.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonError.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonProtocolError.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderLifecycleLeaseError.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderMutationLeaseError.hpp"

namespace orvel::file_provider {
namespace {

using platform::file_provider::ExtensionError;
using Code = ExtensionError::Code;
using sync_model::DaemonProtocolError;

// The worker's refusal text when the error is a plain worker error.
const std::string* workerErrorText(const std::exception& error) {
    // A conflict is a separate case and gives null here, so mutationError has to test for it on
    // its own. The returned pointer refers into the exception and is valid only as long as that
    // lives.
    const auto* protocol = dynamic_cast<const DaemonProtocolError*>(&error);
    if (protocol == nullptr || protocol->errorCase() != DaemonProtocolError::Case::daemonError) return nullptr;
    return &protocol->text();
}

// The text after `prefix`, trimmed of spaces and tabs (not line breaks).
std::string restAfter(std::string_view text, std::string_view prefix) {
    // The caller must have matched the prefix already: substr throws when the text is shorter than
    // it. For "read_only: Team docs " and "read_only:" the result is "Team docs"; a remainder of
    // blanks gives an empty string.
    std::string_view rest = text.substr(prefix.size());
    const auto first = rest.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = rest.find_last_not_of(" \t");
    return std::string(rest.substr(first, last - first + 1));
}

// Two cases of each lease error count as a refusal that may pass. Their other cases give false and
// are mapped like any other error.
bool isLeaseRefusal(const std::exception& error) {
    if (const auto* lifecycle = dynamic_cast<const sync_model::FileProviderLifecycleLeaseError*>(&error)) {
        using Case = sync_model::FileProviderLifecycleLeaseError::Case;
        return lifecycle->errorCase() == Case::appGroupUnavailable || lifecycle->errorCase() == Case::migrationPending;
    }
    if (const auto* mutation = dynamic_cast<const sync_model::FileProviderMutationLeaseError*>(&error)) {
        using Case = sync_model::FileProviderMutationLeaseError::Case;
        return mutation->errorCase() == Case::appGroupUnavailable ||
               mutation->errorCase() == Case::reprojectionPending;
    }
    return false;
}

bool isIdentityMigrationPending(const std::exception& error) {
    const auto* own = dynamic_cast<const OrvelFileProviderError*>(&error);
    return own != nullptr && own->errorCase() == OrvelFileProviderError::Case::identityMigrationPending;
}

// Runs `map` on the thrown value; a value that is not a std::exception maps
// as an UnknownThrownValue.
template <typename Map>
ExtensionError mapThrown(const std::exception_ptr& error, Map map) {
    // Rethrowing a null pointer is undefined, so null skips the throw and ends as an
    // UnknownThrownValue, like a thrown value of a foreign type. The mapping runs inside the
    // handler, while the exception is certain to be alive.
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return map(e);
    } catch (...) {
    }
    return map(UnknownThrownValue{});
}

}  // namespace

ExtensionError fileProviderError(const std::exception& error) {
    if (const auto* daemon = dynamic_cast<const sync_model::DaemonError*>(&error);
        daemon != nullptr && daemon->errorCase() == sync_model::DaemonError::Case::daemonUnreachable) {
        return ExtensionError::fileProvider(Code::serverUnreachable);
    }
    // These refusals share the code of an unreachable worker, so the host sees a server problem
    // and not a fault of the item.
    if (isLeaseRefusal(error) || isIdentityMigrationPending(error)) {
        return ExtensionError::fileProvider(Code::serverUnreachable);
    }
    if (const std::string* text = workerErrorText(error)) {
        // The first prefix includes its colon, the second does not: "unknown_item" matches with or
        // without text after it.
        if (text->starts_with("content_generation_changed:")) return ExtensionError::fileProvider(Code::syncAnchorExpired);
        if (text->starts_with("unknown_item")) return ExtensionError::fileProvider(Code::noSuchItem);
    }
    // Whatever matched nothing above keeps its own description; the earlier returns pass a code
    // alone.
    return ExtensionError::fileProvider(Code::cannotSynchronize, localizedDescription(error));
}

ExtensionError fileProviderError(const std::exception_ptr& error) {
    // The lambda's parameter is a std::exception, so this call picks the other overload and does
    // not recurse.
    return mapThrown(error, [](const std::exception& e) { return fileProviderError(e); });
}

ExtensionError callbackIdentifierError(const std::exception& error, const platform::log::Logger& mutationLog) {
    // Logged before any branch, because the generic text at the end tells nothing about the cause.
    mutationLog.error("callback identifier refused: " + describeError(error));
    // Lease refusals and a pending identity migration get the same text here, whereas
    // fileProviderError sends them without one.
    if (isLeaseRefusal(error) || isIdentityMigrationPending(error)) {
        return ExtensionError::fileProvider(Code::serverUnreachable,
                                            std::string(OrvelFileProviderError::identityMigrationPendingText));
    }
    if (const auto* failure = dynamic_cast<const CallbackIdentifierFailure*>(&error)) {
        switch (failure->errorCase()) {
            case CallbackIdentifierFailure::Case::unresolvedPrivate:
                return ExtensionError::fileProvider(
                    Code::cannotSynchronize, "Quillbank could not safely resolve the local File Provider alias " +
                                                 failure->identifier() + "; refresh the drive and retry.");
            case CallbackIdentifierFailure::Case::unsupported:
                return ExtensionError::fileProvider(
                    Code::cannotSynchronize,
                    "Quillbank refused an unsupported File Provider identifier namespace: " + failure->identifier() + ".");
        }
    }
    return ExtensionError::fileProvider(Code::cannotSynchronize,
                                        "Quillbank refused an invalid File Provider callback identifier.");
}

ExtensionError callbackIdentifierError(const std::exception_ptr& error, const platform::log::Logger& mutationLog) {
    return mapThrown(error, [&](const std::exception& e) { return callbackIdentifierError(e, mutationLog); });
}

ExtensionError mutationError(const std::exception& error, const platform::log::Logger& mutationLog) {
    mutationLog.error("callback mutation failed: " + describeError(error));
    // This has to be tested here: fileProviderError has no branch for a conflict and would give
    // just its plain description, without the advice to resolve it.
    if (const auto* protocol = dynamic_cast<const DaemonProtocolError*>(&error);
        protocol != nullptr && protocol->errorCase() == DaemonProtocolError::Case::conflict) {
        return ExtensionError::fileProvider(
            Code::cannotSynchronize,
            "Orvel sync conflict: " + protocol->text() +
                ". The file was changed elsewhere; resolve the conflict rather than overwrite (docs/02 — never "
                "last-writer-wins).");
    }
    if (const std::string* text = workerErrorText(error)) {
        constexpr std::string_view retryable = "retryable:";
        constexpr std::string_view readOnly = "read_only:";
        constexpr std::string_view encryptionRequired = "encryption_required:";
        // Of the three prefixes, only this one maps to serverUnreachable, as the change itself was
        // not rejected. "retryable: index rebuild" puts "index rebuild" between the brackets; with
        // nothing after the prefix they stay empty.
        if (text->starts_with(retryable)) {
            return ExtensionError::fileProvider(Code::serverUnreachable,
                                                "Quillbank is finishing another filesystem generation (" +
                                                    restAfter(*text, retryable) + "); retry this change shortly.");
        }
        if (text->starts_with(readOnly)) {
            return ExtensionError::fileProvider(
                Code::cannotSynchronize,
                "Read-only shared folder: you have viewer access to “" + restAfter(*text, readOnly) +
                    "”, so this change can’t be saved. Ask a folder manager for editor access (docs/62 §3 — a viewer "
                    "mount is read-only).");
        }
        if (text->starts_with(encryptionRequired)) {
            return ExtensionError::fileProvider(
                Code::cannotSynchronize,
                "Encryption setup needed: " + restAfter(*text, encryptionRequired) +
                    ". Unlock this Quillbank Drive by running orvel scope init or setting ORVEL_SCOPE_PASSPHRASE, then "
                    "retry the write (docs/66 E2).");
        }
    }
    // Texts with other prefixes still get their codes here: a write refused with "unknown_item"
    // becomes noSuchItem, and an unreachable worker becomes serverUnreachable.
    return fileProviderError(error);
}

ExtensionError mutationError(const std::exception_ptr& error, const platform::log::Logger& mutationLog) {
    // A null or foreign thrown value is logged too, because the mapping it reaches writes the log
    // line.
    return mapThrown(error, [&](const std::exception& e) { return mutationError(e, mutationLog); });
}

}  // namespace orvel::file_provider
