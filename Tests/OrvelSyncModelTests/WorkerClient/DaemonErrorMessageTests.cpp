/*
 * Throws daemon failures as exceptions, catches them and compares the text DaemonErrorMessage
 * builds with an exact expected sentence. Typed errors have their own texts, while the raw error
 * string a daemon sends is sorted by prefix or whole code and otherwise passed through unchanged.
 * Some sentences contain the product's display name, which comes from the main bundle, so a
 * ScopedMainBundle has to be alive whenever a text is built. The first test holds one bundle and
 * walks a table; the second swaps bundles and tries exceptions that carry no text.
 */
#include <gtest/gtest.h>

#include "OrvelSyncModel/WorkerClient/DaemonError.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonErrorMessage.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonProtocolError.hpp"
#include "Platform/Bundle/MainBundle.hpp"

namespace orvel::sync_model::daemon_error_message_tests {
namespace {

using E = DaemonProtocolError;
using platform::bundle::BundleInfo;
using platform::bundle::ScopedMainBundle;
using platform::json::Json;

// Three routes must end in this sentence: DaemonError::unsupported() and raw strings starting with
// "unknown_method:" or "unsupported:". The product name inside it has to match the bundle the
// table test installs.
const std::string update = "This daemon doesn\u2019t support that action yet \u2014 update the Quillbank daemon to use it.";

TEST(DaemonErrorMessage, EveryErrorCaseHasItsText) {
    // Declared before the table and kept to the end of the test, because the name is looked up
    // when the text is built and not when the error is thrown.
    const ScopedMainBundle bundle(BundleInfo(Json{{"CFBundleDisplayName", "Quillbank"}}));
    // A row holds a function that throws, not an error object, so that unrelated exception types,
    // std::runtime_error among them, fit in one table and are caught as they would be in real use.
    struct Case {
        std::function<void()> raise;
        std::string text;
    };
    // For "bad_request:" the prefix goes and spaces and tabs are trimmed from both ends, but if
    // nothing remains the whole original string is returned, its blanks included. The remainder is
    // not matched again: "bad_request: unknown_method: x" yields "unknown_method: x", not the
    // update sentence. Codes such as recovery_key_rejected must equal the entire string, so one
    // leading or trailing space makes them plain text.
    const std::vector<Case> cases = {
        {[] { throw E::malformedReply(R"({"ok":1})"); }, R"(The daemon sent an unreadable reply ({"ok":1}).)"},
        {[] { throw E::missingField("version"); }, "The daemon sent an incomplete reply (missing version)."},
        {[] { throw E::conflict(""); }, "Conflict: "},
        {[] { throw E::conflict("stale"); }, "Conflict: stale"},
        {[] { throw E::encodeFailed(); }, "Couldn\u2019t encode the request for the daemon."},
        {[] { throw E::notJSONObject(); }, "Couldn\u2019t encode the request for the daemon."},
        {[] { throw E::repoNotEmpty(); }, "This Drive is not empty yet."},
        {[] { throw E::scopeLocked(); }, "This encrypted Drive is locked on this Mac."},
        {[] { throw DaemonError::daemonUnreachable(); }, "The Quillbank daemon isn\u2019t reachable \u2014 is it running?"},
        {[] { throw DaemonError::unsupported(); }, update},
        {[] { throw DaemonError::unknownRepo("Notes"); }, "The daemon doesn\u2019t manage \u201CNotes\u201D."},
        {[] { throw E::daemonError("unknown_method: review.list"); }, update},
        {[] { throw E::daemonError("unsupported: broker"); }, update},
        {[] { throw E::daemonError("bad_request:  \tpath is outside the project \t"); }, "path is outside the project"},
        {[] { throw E::daemonError("bad_request:   "); }, "bad_request:   "},
        {[] { throw E::daemonError("recovery_key_rejected"); },
         "That recovery key doesn't open this Drive. Nothing was changed."},
        {[] { throw E::daemonError("recovery_key_rejected "); }, "recovery_key_rejected "},
        {[] { throw E::daemonError("device_key_present"); },
         "This Mac already has a device key for this Drive. Recovery won't replace it."},
        {[] { throw E::daemonError("recovery_sealed_missing"); },
         "That phrase needs the recovery kit, or the sealed copy saved on this Drive. Quillbank doesn't have another copy."},
        {[] { throw E::daemonError("recovery_passphrase_weak"); },
         "Choose a longer recovery key. This one is too easy to guess."},
        {[] { throw E::daemonError("recovered_restart_needed"); },
         "This Mac saved a device key, but Quillbank needs a restart before it can use it."},
        {[] { throw E::daemonError("unknown_commit: abc"); }, "unknown_commit: abc"},
        // Prefixes are exact and case-sensitive, and tried in their order.
        {[] { throw E::daemonError("unknown_method:"); }, update},
        {[] { throw E::daemonError("Unknown_method: review.list"); }, "Unknown_method: review.list"},
        {[] { throw E::daemonError("unsupported"); }, "unsupported"},
        {[] { throw E::daemonError("Unsupported: broker"); }, "Unsupported: broker"},
        {[] { throw E::daemonError("bad_request:"); }, "bad_request:"},
        {[] { throw E::daemonError("bad_request: unknown_method: x"); }, "unknown_method: x"},
        {[] { throw E::daemonError("bad_request:recovery_key_rejected"); }, "recovery_key_rejected"},
        {[] { throw E::daemonError(" recovery_key_rejected"); }, " recovery_key_rejected"},
        {[] { throw E::daemonError("DEVICE_KEY_PRESENT"); }, "DEVICE_KEY_PRESENT"},
        {[] { throw E::daemonError(""); }, ""},
        {[] { throw E::malformedReply(""); }, "The daemon sent an unreadable reply ()."},
        {[] { throw std::runtime_error("disk full"); }, "disk full"},
    };
    for (const auto& c : cases) {
        try {
            // A row must throw something derived from std::exception, since both comparisons sit
            // in the handler below.
            c.raise();
        } catch (const std::exception& e) {
            EXPECT_EQ(DaemonErrorMessage::describe(e), c.text) << e.what();
            // std::current_exception() refers to the caught error only while the handler is
            // running. Both overloads must give the same text for it.
            EXPECT_EQ(DaemonErrorMessage::describe(std::current_exception()), c.text) << e.what();
        }
    }
}

TEST(DaemonErrorMessage, ProductNameIsReadOnEveryCallAndForeignExceptionsPassThrough) {
    // With no usable display name, the text falls back to a fixed product name.
    const std::string unreachable = "The Orvel daemon isn\u2019t reachable \u2014 is it running?";
    {
        // The braces matter: with parentheses, ScopedMainBundle bundle(BundleInfo()) would declare
        // a function and install nothing.
        const ScopedMainBundle bundle{BundleInfo()};
        EXPECT_EQ(DaemonErrorMessage::describe(DaemonError::daemonUnreachable()), unreachable);
    }
    {
        // A display name that is present but empty counts as absent, so the fallback appears again
        // instead of a gap in the sentence.
        const ScopedMainBundle bundle(BundleInfo(Json{{"CFBundleDisplayName", ""}}));
        EXPECT_EQ(DaemonErrorMessage::describe(DaemonError::daemonUnreachable()), unreachable);
    }
    {
        const ScopedMainBundle bundle(BundleInfo(Json{{"CFBundleDisplayName", "Quillbank Beta"}}));
        EXPECT_EQ(DaemonErrorMessage::describe(DaemonError::daemonUnreachable()),
                  "The Quillbank Beta daemon isn\u2019t reachable \u2014 is it running?");
        EXPECT_EQ(describeDaemonError("unknown_method: review.list"),
                  "This daemon doesn\u2019t support that action yet \u2014 update the Quillbank Beta daemon to use it.");
        // A bundle installed later is seen by the very next call.
        const ScopedMainBundle renamed(BundleInfo(Json{{"CFBundleDisplayName", "Orvel Dev"}}));
        // Two bundles are alive at this point, and the one installed last supplies the name.
        EXPECT_EQ(describeDaemonError("recovered_restart_needed"),
                  "This Mac saved a device key, but Orvel Dev needs a restart before it can use it.");
    }
    // An int has no what() to quote, so a fixed text stands in.
    EXPECT_EQ(DaemonErrorMessage::describe(std::make_exception_ptr(42)), "Unknown error.");
    // Rethrowing a null exception_ptr is undefined behaviour, so the empty pointer must be dealt
    // with before any rethrow.
    EXPECT_EQ(DaemonErrorMessage::describe(std::exception_ptr()), "Unknown error.");
}

}  // namespace
}  // namespace orvel::sync_model::daemon_error_message_tests
