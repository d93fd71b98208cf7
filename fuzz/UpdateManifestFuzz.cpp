// Update check: arbitrary bytes as a manifest body. Every input either
// decodes or throws UpdateManifestError; a decoded manifest holds exactly the
// texts of the same bytes' JSON object. Its version and build then go through
// the integer reading, the version comparison and the newer-build test, and
// its download address through resolution and the download address rule.
// Finally the whole check runs on the bytes as a 200 reply: a found update is
// newer, carries a well-formed digest and a download address that is https,
// or http to a loopback host.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "OrvelMenuBar/OrvelMenuBarApp/UpdateCheck.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/UpdateManifest.hpp"
#include "OrvelSyncModel/ApiBase.hpp"
#include "Platform/Bundle/BundleInfo.hpp"
#include "Platform/Http/HttpSession.hpp"
#include "Platform/Json/JsonReader.hpp"
#include "Platform/Url/Url.hpp"

namespace {

namespace update = orvel::orvel_menu_bar;
using orvel::platform::bundle::BundleInfo;
using orvel::platform::json::Json;
using orvel::platform::url::Url;

// The bytes are judged twice, first by calling the decoder and its helpers directly, then by
// letting fetchAvailableUpdate receive them from a session that replays them. The manifest of the
// first pass is kept, so the second pass can be held against it: an update may come only from a
// body that decoded, and a refusal only from one that did not. A broken expectation ends here,
// where the abort makes the fuzzer keep the input. UpdateManifestError is the only exception
// caught, so any other type that escapes also ends the run.
[[noreturn]] void finding(const char* what, std::string_view input) {
    // The input has no terminating NUL, so the precision bounds the read. Printing still stops at
    // a NUL byte inside the input.
    std::fprintf(stderr, "fuzz_update_manifest: %s\ninput: %.*s\n", what, static_cast<int>(input.size()),
                 input.data());
    std::abort();
}

// Answers every request with the fuzzer's bytes.
class BodySession final : public orvel::platform::http::HttpSession {
public:
    // Only a view is kept, so the fuzzer's buffer must outlive the session.
    explicit BodySession(std::string_view body) : body_(body) {}
    // The request is ignored, so the reply is the same whatever address is asked for and however
    // often. The body is copied, and the response owns its bytes.
    orvel::platform::http::HttpResponse send(const orvel::platform::http::HttpRequest&) override {
        orvel::platform::http::HttpResponse response;
        response.status = 200;
        response.body.assign(body_.begin(), body_.end());
        return response;
    }

private:
    std::string_view body_;
};

BundleInfo running(const std::string& version, const std::string& build) {
    return BundleInfo(Json{{"CFBundleShortVersionString", version}, {"CFBundleVersion", build}});
}

// A missing member and an explicit null both count as no value. A required text such as the
// version always arrives here as a value, so a manifest that decoded without that member is
// reported. A member of another type never matches, not even an empty value, so a number silently
// dropped by the decoder is reported too.
bool textMatches(const Json& document, const char* key, const std::optional<std::string>& value) {
    const auto member = document.find(key);
    if (member == document.end() || member->is_null()) return !value;
    return value && member->is_string() && member->get<std::string>() == *value;
}

// States the address rule a second time, apart from isPermittedDownloadURL, so the two can be
// compared. The host test comes first because the loopback test dereferences the host.
bool isPermittedForm(const Url& url) {
    if (!url.host() || url.host()->empty()) return false;
    return url.scheme() == "https" ||
           (url.scheme() == "http" && orvel::sync_model::isLoopbackHost(*url.host()));
}

void checkVersions(std::string_view a, std::string_view b, std::string_view input) {
    const int forward = update::compareVersions(a, b);
    if (forward < -1 || forward > 1) finding("a comparison outside -1...1", input);
    if (update::compareVersions(b, a) != -forward) finding("comparison not antisymmetric", input);
    if (update::compareVersions(a, a) != 0) finding("a version differs from itself", input);
    // Appends a zero component and an empty one: "1.2" becomes "1.2.0." and must still compare
    // equal to "1.2".
    const std::string padded = std::string(a) + ".0.";
    if (update::compareVersions(a, padded) != 0) finding("a trailing zero changed the version", input);
}

void checkInteger(std::string_view text, std::string_view input) {
    const auto value = update::readUpdateInteger(text);
    if (!value) return;
    if (text.empty()) finding("the empty text read as an integer", input);
    // Compares values, not texts, so a spelling that differs from the printed number is fine as
    // long as both read as the same value.
    if (update::readUpdateInteger(std::to_string(*value)) != value) finding("an integer does not read back", input);
}

void checkDownload(const update::QuillbankUpdateManifest& manifest, std::string_view input) {
    // A reference without a scheme takes the one of its base. "//files.example.com/q" becomes
    // https under the first base and is permitted, but http to a host that is not loopback under
    // the second, and is refused.
    for (const char* base : {"https://drive.example.com/downloads/Quillbank.update.json",
                             "http://127.0.0.1:8080/downloads/Quillbank.update.json"}) {
        const auto resolved = Url::parse(base)->resolve(manifest.downloadUrl);
        if (!resolved) continue;
        if (!resolved->isAbsolute()) finding("a resolved address is relative", input);
        const bool permitted = update::isPermittedDownloadURL(*resolved);
        if (permitted != isPermittedForm(*resolved)) finding("the download address rule misjudged", input);
        if (permitted) {
            // Parsing the printed address again shows that the verdict does not depend on state
            // lost in its text form.
            const auto again = Url::parse(resolved->absoluteString());
            if (!again || !update::isPermittedDownloadURL(*again)) finding("a permitted address reads back refused", input);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::optional<update::QuillbankUpdateManifest> manifest;
    try {
        manifest = update::QuillbankUpdateManifest::decode(input);
    } catch (const update::UpdateManifestError&) {
    }
    if (manifest) {
        if (input.size() > update::QuillbankUpdateManifest::maxBytes) finding("an oversized body decoded", input);
        // Runs outside the try block, so an exception from this parser ends the run: the decoder
        // may not accept bytes that it throws on.
        const auto document = orvel::platform::json::parseStrict(input);
        if (!document.is_object()) finding("a manifest that is no object", input);
        if (!textMatches(document, "version", manifest->version) || !textMatches(document, "build", manifest->build) ||
            !textMatches(document, "downloadUrl", manifest->downloadUrl) ||
            !textMatches(document, "channel", manifest->channel) || !textMatches(document, "sha256", manifest->sha256) ||
            !textMatches(document, "product", manifest->product) ||
            !textMatches(document, "minimumSystemVersion", manifest->minimumSystemVersion)) {
            finding("a decoded text differs from the body", input);
        }
        const auto notes = document.find("notes");
        // Missing and null notes both count as zero. Only the number is compared here, not the
        // texts.
        const std::size_t noteCount = notes == document.end() || notes->is_null() ? 0 : notes->size();
        if (noteCount != manifest->notes.size()) finding("lost or added notes", input);

        checkVersions(manifest->version, manifest->build, input);
        checkInteger(manifest->build, input);
        checkInteger(manifest->version, input);
        // The running build itself is never newer than itself.
        if (update::isNewerThanRunningBuild(manifest->version, manifest->build,
                                            running(manifest->version, manifest->build))) {
            finding("a build newer than itself", input);
        }
        checkDownload(*manifest, input);
        // Checks one direction only: whatever passes as a digest must have 64 characters.
        if (manifest->sha256 && update::isSha256Digest(*manifest->sha256) && manifest->sha256->size() != 64) {
            finding("a digest of the wrong length accepted", input);
        }
    }

    // The whole check on the bytes as the reply.
    BodySession session(input);
    // A fixed running build, so whether an update is found depends on the input alone.
    const auto bundle = running("1.2", "7");
    std::optional<update::QuillbankAvailableUpdate> found;
    try {
        found = update::fetchAvailableUpdate(std::string("https://drive.example.com/"), bundle, session);
    } catch (const update::UpdateManifestError&) {
        // For a body that did not decode, this exception is the expected end.
        if (manifest) finding("the check refused a manifest the decoder read", input);
        return 0;
    }
    if (!found) return 0;
    // Must come before the notes are compared, since that step dereferences the manifest.
    if (!manifest) finding("an update from a body that does not decode", input);
    if (!update::isNewerThanRunningBuild(found->version, found->build, bundle)) finding("an update not newer", input);
    if (!found->sha256 || !update::isSha256Digest(*found->sha256)) finding("an update without a digest", input);
    // Url::parse takes absolute addresses only, so a relative download address handed on
    // unresolved is caught here.
    const auto download = Url::parse(found->downloadURL);
    if (!download || !isPermittedForm(*download)) finding("an update with a refused download address", input);
    if (found->notes != manifest->notes) finding("the notes changed", input);
    return 0;
}
