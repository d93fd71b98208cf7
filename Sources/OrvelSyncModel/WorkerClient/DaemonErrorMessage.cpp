/*
 * Maps a failure to the text shown to the user, in two stages. The exception's dynamic type is
 * tested first, and a protocol error or client error is then worded by its case. Only the worker's
 * own error text goes on to describeDaemonError, which matches prefixes, then whole codes, and
 * passes anything else through. The exception_ptr overload rethrows what it holds to reach the
 * same path.
 */
#include "OrvelSyncModel/WorkerClient/DaemonErrorMessage.hpp"

#include "OrvelSyncModel/Brand.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonError.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonProtocolError.hpp"

namespace orvel::sync_model {
namespace {


std::string updateText() {
    return "This daemon doesn\u2019t support that action yet \u2014 update the " + Brand::productName() +
           " daemon to use it.";
}

// Once a first kept character exists, the search for the last one must succeed, so the length
// cannot underflow. For "  a b\t", first is 2 and last is 4, which gives the three characters "a
// b"; inner blanks stay.
std::string_view trimBlanksAndTabs(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

std::string describeDaemonError(std::string_view text) {
    constexpr std::string_view badRequest = "bad_request:";
    // Only the prefix counts here: whatever follows the colon is dropped in favour of the update
    // text.
    if (std::string_view(text).starts_with("unknown_method:") || std::string_view(text).starts_with(DaemonErrorMessage::unsupportedPrefix)) {
        return updateText();
    }
    if (std::string_view(text).starts_with(badRequest)) {
        const std::string_view rest = trimBlanksAndTabs(text.substr(badRequest.size()));
        // "bad_request: name taken" shows "name taken". With nothing but blanks after the colon,
        // the whole text is shown, so the user never gets an empty message.
        return std::string(rest.empty() ? text : rest);
    }
    // From here on the codes must match the whole text; one with a suffix falls through to the
    // last return and is shown as the worker wrote it.
    if (text == "recovery_key_rejected") return "That recovery key doesn't open this Drive. Nothing was changed.";
    if (text == "device_key_present") return "This Mac already has a device key for this Drive. Recovery won't replace it.";
    if (text == "recovery_sealed_missing") {
        return "That phrase needs the recovery kit, or the sealed copy saved on this Drive. " + Brand::productName() +
               " doesn't have another copy.";
    }
    if (text == "recovery_passphrase_weak") return "Choose a longer recovery key. This one is too easy to guess.";
    if (text == "recovered_restart_needed") {
        return "This Mac saved a device key, but " + Brand::productName() + " needs a restart before it can use it.";
    }
    return std::string(text);
}

std::string DaemonErrorMessage::describe(const std::exception& error) {
    if (const auto* e = dynamic_cast<const DaemonProtocolError*>(&error)) {
        using C = DaemonProtocolError::Case;
        switch (e->errorCase()) {
            case C::malformedReply: return "The daemon sent an unreadable reply (" + e->text() + ").";
            case C::daemonError: return describeDaemonError(e->text());
            case C::missingField: return "The daemon sent an incomplete reply (missing " + e->text() + ").";
            case C::conflict: return "Conflict: " + e->text();
            case C::encodeFailed:
            case C::notJSONObject: return "Couldn\u2019t encode the request for the daemon.";
            case C::repoNotEmpty: return "This Drive is not empty yet.";
            case C::scopeLocked: return "This encrypted Drive is locked on this Mac.";
        }
    }
    if (const auto* e = dynamic_cast<const DaemonError*>(&error)) {
        switch (e->errorCase()) {
            case DaemonError::Case::daemonUnreachable:
                return "The " + Brand::productName() + " daemon isn\u2019t reachable \u2014 is it running?";
            case DaemonError::Case::unsupported: return updateText();
            case DaemonError::Case::unknownRepo:
                return "The daemon doesn\u2019t manage \u201C" + e->repoID() + "\u201D.";
        }
    }
    return error.what();
}

std::string DaemonErrorMessage::describe(const std::exception_ptr& error) {
    // Rethrowing a null exception_ptr is undefined, so null is answered before the try block.
    if (!error) return "Unknown error.";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        // Caught by reference, so the object keeps its dynamic type and the casts in the other
        // overload still recognise it.
        return describe(e);
    } catch (...) {
        return "Unknown error.";
    }
}

}  // namespace orvel::sync_model
