// Decodes arbitrary bytes as {"cursor":{…},"viewHash":…,"parentLogicalID":…}
// and hands the cursor back for the listing of that directory in that view
// (the cursor's own view and directory when the two are left out). A decoding
// refusal must be a platform::json::JsonError, and a decoded cursor must read
// back equal from its own canonical bytes. Acceptance may only refuse with one
// of its shape reasons or the cursor mismatch; an accepted cursor must name
// the requested view and directory and carry the SHA-256 of its identity's
// bytes written here plainly. The same four fields with a freshly made hash
// must meet the same shape refusal, or else be accepted for their own view
// and directory.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "OrvelTrustedCore/TrustedCanonical.hpp"
#include "OrvelTrustedCore/TrustedProjectionRecords.hpp"
#include "OrvelTrustedCore/TrustedViewStoreError.hpp"
#include "Platform/Json/JsonError.hpp"

namespace {

using namespace orvel::trusted_core;
using Cursor = TrustedProjectionEnumerationCursor;

[[noreturn]] void finding(const char* what, std::string_view input) {
    std::fprintf(stderr, "fuzz_trusted_cursor_acceptance: %s: %.*s\n", what, static_cast<int>(input.size()),
                 input.data());
    std::abort();
}

// "ok" or the rendered refusal; anything but a view-store error is a finding.
std::string acceptance(const Cursor& cursor, std::string_view viewHash, std::string_view parentLogicalID,
                       std::string_view input) {
    try {
        cursor.accept(viewHash, parentLogicalID);
        return "ok";
    } catch (const TrustedViewStoreError& error) {
        return error.rendered();
    } catch (const std::exception& error) {
        finding(error.what(), input);
    }
}

const std::string kMismatch = "conflict(\"projection enumeration cursor mismatch\")";
const std::string kHashShape = "invalidInput(\"cursor hash\")";

const std::set<std::string>& shapeRefusals() {
    static const std::set<std::string> refusals = {
        "invalidInput(\"cursor view hash\")", "invalidInput(\"cursor parent logical id\")",
        "invalidInput(\"node name\")", "invalidInput(\"cursor logical id\")", kHashShape};
    return refusals;
}

// The cursor hash from the identity's keys and values, written out here.
std::string plainCursorHash(const Cursor& cursor) {
    const Json identity{{"lastLogicalId", cursor.lastLogicalID},
                        {"lastName", cursor.lastName},
                        {"parentLogicalId", cursor.parentLogicalID},
                        {"version", 1},
                        {"viewHash", cursor.viewHash}};
    return TrustedCanonical::hash(TrustedCanonical::encodeJson(identity));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    Cursor cursor;
    std::string viewHash;
    std::string parentLogicalID;
    try {
        const Json document = orvel::platform::json::parseStrict(input);
        const JsonView root(document);
        if (!root.isObject()) return 0;
        cursor = Cursor::fromJson(root.at("cursor"));
        viewHash = root.optionalString("viewHash").value_or(cursor.viewHash);
        parentLogicalID = root.optionalString("parentLogicalID").value_or(cursor.parentLogicalID);
    } catch (const orvel::platform::json::JsonError&) {
        return 0;
    } catch (const std::bad_alloc&) {
        return 0;
    } catch (const std::exception& error) {
        finding(error.what(), input);
    }

    try {
        const std::string text = TrustedCanonical::encode(cursor);
        const Cursor again = TrustedCanonical::decode<Cursor>(text);
        if (!(again == cursor) || TrustedCanonical::encode(again) != text) finding("round trip", input);
    } catch (const std::exception& error) {
        finding(error.what(), input);
    }

    const std::string outcome = acceptance(cursor, viewHash, parentLogicalID, input);
    if (outcome == "ok") {
        if (cursor.viewHash != viewHash || cursor.parentLogicalID != parentLogicalID ||
            cursor.cursorHash != plainCursorHash(cursor)) {
            finding("accepted a cursor of another listing", input);
        }
        if (acceptance(cursor, viewHash, parentLogicalID + "x", input) != kMismatch) {
            finding("accepted for another directory", input);
        }
    } else if (outcome != kMismatch && shapeRefusals().count(outcome) == 0) {
        finding("unexpected refusal", input);
    }

    const Cursor remade = Cursor::after(cursor.viewHash, cursor.parentLogicalID, cursor.lastName, cursor.lastLogicalID);
    if (remade.cursorHash != plainCursorHash(cursor)) finding("cursor hash differs from its identity's", input);
    const std::string remadeOutcome = acceptance(remade, remade.viewHash, remade.parentLogicalID, input);
    const bool shapeRefused = outcome != "ok" && outcome != kMismatch && outcome != kHashShape;
    if (shapeRefused ? remadeOutcome != outcome : remadeOutcome != "ok") {
        finding("a remade cursor is judged otherwise", input);
    }
    return 0;
}
