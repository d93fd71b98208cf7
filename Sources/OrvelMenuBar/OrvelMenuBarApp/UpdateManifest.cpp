/*
 * Turns a manifest body into a QuillbankUpdateManifest or throws UpdateManifestError. decode
 * checks the length, parses, and then reads the fields in a fixed order, so a manifest with
 * several problems is reported by the first one met. Errors from the JSON reader are caught in
 * decode and sorted by caseOf into the coarser cases callers see, with the reader's message kept
 * as the detail.
 */
#include "OrvelMenuBar/OrvelMenuBarApp/UpdateManifest.hpp"

#include <utility>

#include "Platform/Json/JsonReader.hpp"

namespace orvel::orvel_menu_bar {

namespace {

using platform::json::JsonError;
using platform::json::JsonView;

// A detail is joined on with a colon, as in "update-manifest-too-large: 70000 bytes, more than
// 65536"; without one the stable text stands alone.
std::string describeManifestError(UpdateManifestError::Case c, const std::string& detail) {
    std::string message = UpdateManifestError::text(c);
    if (!detail.empty()) message += ": " + detail;
    return message;
}

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// JsonError gains a case. Until it is handled, such a case counts as invalidJson.
UpdateManifestError::Case caseOf(JsonError::Case c) {
    switch (c) {
        case JsonError::Case::missingKey: return UpdateManifestError::Case::missingKey;
        case JsonError::Case::wrongType:
        case JsonError::Case::outOfRange:
        case JsonError::Case::fractional:
        case JsonError::Case::notFinite: return UpdateManifestError::Case::wrongType;
        case JsonError::Case::invalidJson:
        case JsonError::Case::duplicateKey:
        case JsonError::Case::tooDeep: break;
    }
    return UpdateManifestError::Case::invalidJson;
}

std::vector<std::string> notesOf(const JsonView& manifest) {
    std::vector<std::string> notes;
    const auto list = manifest.find("notes");
    if (!list) return notes;
    if (!list->isArray()) list->fail(JsonError::Case::wrongType, "expected an array of strings");
    for (const auto& note : list->elements()) notes.push_back(note.asString());
    return notes;
}

}  // namespace

// The base class is initialised before the members, so the message is built from detail while it
// still holds its text, before detail_ moves it away.
UpdateManifestError::UpdateManifestError(Case c, std::string detail)
    : std::runtime_error(describeManifestError(c, detail)), case_(c), detail_(std::move(detail)) {}

const char* UpdateManifestError::text(Case c) noexcept {
    switch (c) {
        case Case::tooLarge: return "update-manifest-too-large";
        case Case::invalidJson: return "update-manifest-invalid-json";
        case Case::missingKey: return "update-manifest-missing-key";
        case Case::wrongType: return "update-manifest-wrong-type";
    }
    return "update-manifest-error";
}

QuillbankUpdateManifest QuillbankUpdateManifest::decode(std::string_view body) {
    // Tested before parsing, so an oversized body costs no parsing; exactly 65536 bytes still
    // passes.
    if (body.size() > maxBytes) {
        throw UpdateManifestError(UpdateManifestError::Case::tooLarge,
                                  std::to_string(body.size()) + " bytes, more than " + std::to_string(maxBytes));
    }
    try {
        const auto document = platform::json::parseStrict(body);
        const JsonView manifest(document);
        if (!manifest.isObject()) manifest.fail(JsonError::Case::wrongType, "expected an object");
        QuillbankUpdateManifest decoded;
        decoded.product = manifest.optionalString("product");
        decoded.channel = manifest.optionalString("channel");
        decoded.version = manifest.string("version");
        decoded.build = manifest.string("build");
        decoded.minimumSystemVersion = manifest.optionalString("minimumSystemVersion");
        decoded.downloadUrl = manifest.string("downloadUrl");
        decoded.sha256 = manifest.optionalString("sha256");
        decoded.notes = notesOf(manifest);
        return decoded;
    } catch (const JsonError& error) {
        throw UpdateManifestError(caseOf(error.errorCase()), error.what());
    }
}

}  // namespace orvel::orvel_menu_bar
