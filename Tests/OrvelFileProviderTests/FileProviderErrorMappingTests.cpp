/*
 * Pins down how thrown errors become the errors the host receives, including the exact codes and
 * texts. Each table row wraps an error in an exception pointer, passes it to one of three mappings
 * and compares domain, code and description. The general mapping takes just the error, while the
 * callback identifier and mutation mappings also take a logger and must write one error record per
 * call. The mutation mapping gives some worker errors their own text and otherwise agrees with the
 * general one; the identifier mapping has its own catch-all. The remaining tests cover the error
 * types themselves and the two ways of passing an error.
 */
#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "OrvelFileProvider/CallbackIdentifierFailure.hpp"
#include "OrvelFileProvider/FileProviderErrorMapping.hpp"
#include "OrvelFileProvider/LocalizedDescription.hpp"
#include "OrvelFileProvider/OrvelFileProviderError.hpp"
#include "OrvelSyncModel/DriveContent/ContentClient.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonError.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonProtocolError.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderCallbackAliasError.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderLifecycleLeaseError.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderMutationLeaseError.hpp"
#include "Platform/FileProvider/ExtensionError.hpp"
#include "Platform/Log/Logger.hpp"

namespace orvel::file_provider::error_mapping_tests {
namespace {

using platform::file_provider::ExtensionError;
using sync_model::DaemonError;
using sync_model::DaemonProtocolError;
using Lifecycle = sync_model::FileProviderLifecycleLeaseError;
using Mutation = sync_model::FileProviderMutationLeaseError;
using AliasError = sync_model::FileProviderCallbackAliasError;

// Expected texts are written out here instead of being taken from the code under test, so a change
// of wording there makes a test fail.
const std::string kReimport =
    "Quillbank is safely reimporting this drive for the new identity generation; retry after migration completes.";
const std::string kInvalidIdentifier = "Quillbank refused an invalid File Provider callback identifier.";

// Builds the text expected for errors that have no description of their own. For
// "std::runtime_error" and 1 it ends in "(std::runtime_error error 1.)". The apostrophe is the
// typographic one, and the comparison is exact, so a plain ' would not match.
std::string generic(const std::string& domain, int code) {
    return "The operation couldn’t be completed. (" + domain + " error " + std::to_string(code) + ".)";
}

// One row of a mapping table. The domain is not a field because every row expects the same one.
struct MappingCase {
    const char* name;
    // An exception pointer can hold any thrown value, so rows can also cover values that are not
    // exceptions, such as an int.
    std::exception_ptr error;
    int code;
    // nullopt means that the mapped error must carry no description at all, which is different
    // from an empty one.
    std::optional<std::string> text;
};

// Stores the error under its static type E. Pass the concrete type: a reference to a base class
// would be sliced, and the mapping would then see the base.
template <typename E>
std::exception_ptr thrown(E error) {
    return std::make_exception_ptr(std::move(error));
}

// The sink has to be declared before the logger, because members are initialized in declaration
// order and the logger's initializer uses it.
struct Capture {
    std::shared_ptr<platform::log::CapturingSink> sink = std::make_shared<platform::log::CapturingSink>();
    platform::log::Logger log{sink, "com.vorne.orvel.fp", "mutation"};
};

// Uses non-fatal checks, so one wrong row reports its domain, code and text together and the loop
// goes on to the next row.
void expectMapped(const ExtensionError& got, const MappingCase& c) {
    EXPECT_EQ(got.domain(), "NSFileProviderErrorDomain");
    EXPECT_EQ(got.code(), c.code);
    EXPECT_EQ(got.localizedDescription(), c.text);
}

// For each case, the code, the text, what() and the host error have to agree. The pending
// migration is the one case here with code -1004; the refusals all use -2005.
TEST(OrvelFileProviderErrorTests, CasesCodesAndTexts) {
    struct Case {
        OrvelFileProviderError error;
        int code;
        std::string text;
    };
    const std::vector<Case> cases = {
        {OrvelFileProviderError::excludedFromFileProvider(".git"), -2005,
         "Refused: '.git' is code/repo content and must never enter the File Provider domain (docs/03)."},
        {OrvelFileProviderError::contentVerificationFailed("sha256:aa", "sha256:bb"), -2005,
         "Refused to materialize: content hash mismatch (expected sha256:aa, got sha256:bb) — tampered or corrupted "
         "object (docs/27 M4)."},
        {OrvelFileProviderError::notAFile("item:1"), -2005,
         "Cannot fetch contents of 'item:1': it is a directory, not a file."},
        {OrvelFileProviderError::reservedContainer("NSFileProviderTrashContainerItemIdentifier"), -2005,
         "Refused to create or move synced content beneath File Provider's reserved container "
         "'NSFileProviderTrashContainerItemIdentifier'."},
        {OrvelFileProviderError::identityMigrationPending(), -1004, kReimport},
    };
    for (const auto& c : cases) {
        // The rows share the same check lines, so the case name in the trace is what identifies a
        // failing row.
        SCOPED_TRACE(OrvelFileProviderError::caseName(c.error.errorCase()));
        EXPECT_EQ(c.error.code(), c.code);
        EXPECT_EQ(c.error.text(), c.text);
        EXPECT_EQ(std::string(c.error.what()), c.text);
        const ExtensionError host = c.error.extensionError();
        // Compares with an error built from the expected code and text, so neither may be lost on
        // the way to the host. The domain is then checked against the literal name, because both
        // sides of this comparison come from the same type.
        EXPECT_EQ(host, ExtensionError::fileProvider(c.code, c.text));
        EXPECT_EQ(host.domain(), "NSFileProviderErrorDomain");
    }
}

// Covers the mapping used without any special context. Worker and lease states that mean "not now"
// give -1004 without a text, and two worker messages get codes of their own. The rest give -2005
// with a description: the error's own where it has one, otherwise the generic text with its domain
// and number.
TEST(FileProviderErrorMappingTests, GeneralMapping) {
    // Worker messages are matched at their start. "content_generation_changed: g7" gives -1002,
    // but without the colon it is an ordinary -2005, while "unknown_item" gives -1005 with or
    // without a detail. A leading space already prevents the match. A host error is not passed
    // through either: one with code -1005 comes back as -2005, keeping "gone" or naming its old
    // domain and code in the generic text. The system error's text is computed in the row because
    // its wording depends on the platform.
    const std::vector<MappingCase> cases = {
        {"worker unreachable", thrown(DaemonError::daemonUnreachable()), -1004, std::nullopt},
        {"lifecycle: no control group", thrown(Lifecycle::appGroupUnavailable()), -1004, std::nullopt},
        {"lifecycle: migration pending", thrown(Lifecycle::migrationPending()), -1004, std::nullopt},
        {"mutation: no control group", thrown(Mutation::appGroupUnavailable()), -1004, std::nullopt},
        {"mutation: reprojection pending", thrown(Mutation::reprojectionPending()), -1004, std::nullopt},
        {"identity migration pending", thrown(OrvelFileProviderError::identityMigrationPending()), -1004,
         std::nullopt},
        {"generation changed", thrown(DaemonProtocolError::daemonError("content_generation_changed: g7")), -1002,
         std::nullopt},
        {"unknown item", thrown(DaemonProtocolError::daemonError("unknown_item")), -1005, std::nullopt},
        {"unknown item with detail", thrown(DaemonProtocolError::daemonError("unknown_item: item:9")), -1005,
         std::nullopt},
        {"generation word without colon", thrown(DaemonProtocolError::daemonError("content_generation_changed")),
         -2005, generic("orvel::sync_model::DaemonProtocolError", 1)},
        {"prefix not at the start", thrown(DaemonProtocolError::daemonError(" unknown_item")), -2005,
         generic("orvel::sync_model::DaemonProtocolError", 1)},
        {"conflict is not special here", thrown(DaemonProtocolError::conflict("stale")), -2005,
         generic("orvel::sync_model::DaemonProtocolError", 3)},
        {"retryable is not special here", thrown(DaemonProtocolError::daemonError("retryable: g2")), -2005,
         generic("orvel::sync_model::DaemonProtocolError", 1)},
        {"missing field", thrown(DaemonProtocolError::missingField("baseVersion")), -2005,
         generic("orvel::sync_model::DaemonProtocolError", 2)},
        {"other worker client case", thrown(DaemonError::unsupported()), -2005,
         generic("orvel::sync_model::DaemonError", 2)},
        {"lease lock failure", thrown(Lifecycle::lockFailed(13)), -2005,
         generic("orvel::sync_model::FileProviderLifecycleLease::LeaseError", 0)},
        {"exclusive lease required", thrown(Mutation::exclusiveLeaseRequired()), -2005,
         generic("orvel::sync_model::FileProviderMutationLease::LeaseError", 3)},
        {"content client", thrown(sync_model::ContentClientError::missingFetchVersion()), -2005,
         generic("orvel::sync_model::ContentClientError", 1)},
        {"alias store", thrown(AliasError::malformedStore()), -2005,
         generic("orvel::sync_model::FileProviderCallbackAliasStore::AliasError", 2)},
        {"own error keeps its text", thrown(OrvelFileProviderError::notAFile("item:2")), -2005,
         "Cannot fetch contents of 'item:2': it is a directory, not a file."},
        {"host error with a description", thrown(ExtensionError::fileProvider(-1005, "gone")), -2005, "gone"},
        {"host error without a description", thrown(ExtensionError::fileProvider(-1005)), -2005,
         generic("NSFileProviderErrorDomain", -1005)},
        {"system error keeps its own description",
         thrown(std::system_error(std::make_error_code(std::errc::no_such_file_or_directory), "open contents")),
         -2005, std::system_error(std::make_error_code(std::errc::no_such_file_or_directory), "open contents").what()},
        {"error of no known kind", thrown(std::runtime_error("boom")), -2005, generic("std::runtime_error", 1)},
        {"thrown value that is no exception", std::make_exception_ptr(42), -2005,
         generic("orvel::file_provider::UnknownThrownValue", 1)},
    };
    Capture capture;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectMapped(fileProviderError(c.error), c);
    }
    EXPECT_TRUE(capture.sink->records().empty());
}

// Covers errors raised while a callback's identifier is being resolved. The five pending states
// that the general mapping leaves without a text get the reimport text here, still with code
// -1004. An identifier failure names the identifier it refused.
TEST(FileProviderErrorMappingTests, CallbackIdentifierMapping) {
    // All other errors end in the same fixed refusal, with no fallback to the general mapping. An
    // unreachable worker is therefore -2005 here although it is -1004 there, and notAFile loses
    // its own text. The alias store's appGroupUnavailable is refused as well, unlike the lease
    // errors of the same name.
    const std::vector<MappingCase> cases = {
        {"lifecycle: no control group", thrown(Lifecycle::appGroupUnavailable()), -1004, kReimport},
        {"lifecycle: migration pending", thrown(Lifecycle::migrationPending()), -1004, kReimport},
        {"mutation: no control group", thrown(Mutation::appGroupUnavailable()), -1004, kReimport},
        {"mutation: reprojection pending", thrown(Mutation::reprojectionPending()), -1004, kReimport},
        {"identity migration pending", thrown(OrvelFileProviderError::identityMigrationPending()), -1004, kReimport},
        {"unresolved private", thrown(CallbackIdentifierFailure::unresolvedPrivate("__fp/fs/fileID(41)")), -2005,
         "Quillbank could not safely resolve the local File Provider alias __fp/fs/fileID(41); refresh the drive and "
         "retry."},
        {"unsupported", thrown(CallbackIdentifierFailure::unsupported("__fp/fs/fileID(4x)")), -2005,
         "Quillbank refused an unsupported File Provider identifier namespace: __fp/fs/fileID(4x)."},
        {"exclusive lease required", thrown(Mutation::exclusiveLeaseRequired()), -2005, kInvalidIdentifier},
        {"lease lock failure", thrown(Mutation::lockFailed(5)), -2005, kInvalidIdentifier},
        {"alias store conflict", thrown(AliasError::conflictingBinding()), -2005, kInvalidIdentifier},
        {"alias store unavailable", thrown(AliasError::appGroupUnavailable()), -2005, kInvalidIdentifier},
        {"worker unreachable", thrown(DaemonError::daemonUnreachable()), -2005, kInvalidIdentifier},
        {"other own error", thrown(OrvelFileProviderError::notAFile("x")), -2005, kInvalidIdentifier},
        {"no exception", std::make_exception_ptr(7), -2005, kInvalidIdentifier},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new sink for each row, so that the count below covers this one call and not the rows
        // before it.
        Capture capture;
        expectMapped(callbackIdentifierError(c.error, capture.log), c);
        const auto records = capture.sink->records();
        // Must be the fatal form, because records[0] is read next and would be out of range on an
        // empty list. A failure here ends the whole test, so later rows are not run.
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, platform::log::Level::error);
        EXPECT_EQ(records[0].category, "mutation");
        // The log describes the error that was thrown, not the mapped one, so the cause stays
        // visible even when the host only gets the fixed refusal text.
        EXPECT_EQ(records[0].message, "callback identifier refused: " + describeError(c.error));
    }
}

// Covers errors from changes such as a create or a rename. Conflicts and the worker prefixes
// "retryable:", "read_only:" and "encryption_required:" get texts that quote the worker's detail.
// Other errors get the same result as in the general mapping, such as -1005 for an unknown item.
TEST(FileProviderErrorMappingTests, MutationMapping) {
    // The detail is what follows the colon, with spaces and tabs cut from both ends: "retryable:
    // \t gen 7 swap \t " puts "gen 7 swap" in the parentheses, and a bare "retryable:" leaves them
    // empty. A line break is not cut, so "scope x\n" keeps it in front of the full stop. The
    // prefixes count only in a daemonError; a malformedReply starting with "retryable:" gets the
    // generic text and -2005.
    const std::vector<MappingCase> cases = {
        {"conflict", thrown(DaemonProtocolError::conflict("base revision is stale")), -2005,
         "Orvel sync conflict: base revision is stale. The file was changed elsewhere; resolve the conflict rather "
         "than overwrite (docs/02 — never last-writer-wins)."},
        {"retryable, spaces and tabs trimmed", thrown(DaemonProtocolError::daemonError("retryable: \t gen 7 swap \t ")),
         -1004, "Quillbank is finishing another filesystem generation (gen 7 swap); retry this change shortly."},
        {"retryable, nothing after", thrown(DaemonProtocolError::daemonError("retryable:")), -1004,
         "Quillbank is finishing another filesystem generation (); retry this change shortly."},
        {"read only", thrown(DaemonProtocolError::daemonError("read_only: Team Docs")), -2005,
         "Read-only shared folder: you have viewer access to “Team Docs”, so this change can’t be saved. Ask a "
         "folder manager for editor access (docs/62 §3 — a viewer mount is read-only)."},
        {"encryption required, line break kept", thrown(DaemonProtocolError::daemonError("encryption_required: scope x\n")),
         -2005,
         "Encryption setup needed: scope x\n. Unlock this Quillbank Drive by running orvel scope init or setting "
         "ORVEL_SCOPE_PASSPHRASE, then retry the write (docs/66 E2)."},
        {"unknown item through the fallback", thrown(DaemonProtocolError::daemonError("unknown_item: item:3")), -1005,
         std::nullopt},
        {"generation changed through the fallback",
         thrown(DaemonProtocolError::daemonError("content_generation_changed:")), -1002, std::nullopt},
        {"worker unreachable", thrown(DaemonError::daemonUnreachable()), -1004, std::nullopt},
        {"reprojection pending", thrown(Mutation::reprojectionPending()), -1004, std::nullopt},
        {"missing base version", thrown(DaemonProtocolError::missingField("baseVersion")), -2005,
         generic("orvel::sync_model::DaemonProtocolError", 2)},
        {"other worker error", thrown(DaemonProtocolError::daemonError("disk full")), -2005,
         generic("orvel::sync_model::DaemonProtocolError", 1)},
        {"prefix only as a daemon error", thrown(DaemonProtocolError::malformedReply("retryable: x")), -2005,
         generic("orvel::sync_model::DaemonProtocolError", 0)},
        {"own error", thrown(OrvelFileProviderError::excludedFromFileProvider("node_modules")), -2005,
         "Refused: 'node_modules' is code/repo content and must never enter the File Provider domain (docs/03)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Capture capture;
        expectMapped(mutationError(c.error, capture.log), c);
        const auto records = capture.sink->records();
        // Holds for the fallback rows too: an error that ends up in the general mapping is still
        // logged, and only once.
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, platform::log::Level::error);
        EXPECT_EQ(records[0].message, "callback mutation failed: " + describeError(c.error));
    }
}

// Each mapping can be called with the exception itself or with an exception pointer. Code that
// catches by reference and code that stores the pointer must give the host equal errors. One sink
// is enough because the records are not counted here.
TEST(FileProviderErrorMappingTests, ExceptionReferenceAndPointerAgree) {
    Capture capture;
    const auto conflict = DaemonProtocolError::conflict("x");
    EXPECT_EQ(mutationError(conflict, capture.log), mutationError(std::make_exception_ptr(conflict), capture.log));
    const auto failure = CallbackIdentifierFailure::unsupported("y");
    EXPECT_EQ(callbackIdentifierError(failure, capture.log),
              callbackIdentifierError(std::make_exception_ptr(failure), capture.log));
    // The general mapping takes no logger in either form.
    EXPECT_EQ(fileProviderError(DaemonError::daemonUnreachable()),
              fileProviderError(std::make_exception_ptr(DaemonError::daemonUnreachable())));
}

// Equality needs both the case and the identifier to match, so the last two checks change one of
// them at a time. what() is a short form for logs, the case name with the quoted identifier, and
// not the sentence that the identifier mapping shows to the user.
TEST(CallbackIdentifierFailureTests, CaseIdentifierAndText) {
    const auto unresolved = CallbackIdentifierFailure::unresolvedPrivate("__fp/fs/docID(3)");
    EXPECT_EQ(unresolved.errorCase(), CallbackIdentifierFailure::Case::unresolvedPrivate);
    EXPECT_EQ(unresolved.identifier(), "__fp/fs/docID(3)");
    EXPECT_STREQ(unresolved.what(), "unresolvedPrivate(\"__fp/fs/docID(3)\")");
    EXPECT_EQ(unresolved, CallbackIdentifierFailure::unresolvedPrivate("__fp/fs/docID(3)"));
    EXPECT_NE(unresolved, CallbackIdentifierFailure::unsupported("__fp/fs/docID(3)"));
    EXPECT_NE(unresolved, CallbackIdentifierFailure::unresolvedPrivate("__fp/fs/docID(4)"));
}

}  // namespace
}  // namespace orvel::file_provider::error_mapping_tests
