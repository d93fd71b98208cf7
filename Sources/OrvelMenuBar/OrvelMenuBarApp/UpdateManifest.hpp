#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::orvel_menu_bar {

// Why an update manifest could not be read.
class UpdateManifestError : public std::runtime_error {
public:
    enum class Case {
        // The body is longer than QuillbankUpdateManifest::maxBytes.
        tooLarge,
        // The body is not one well-formed JSON value in UTF-8 (a repeated
        // key and too deep a nesting included).
        invalidJson,
        // "version", "build" or "downloadUrl" is absent.
        missingKey,
        // The body is not an object, or a key holds a value of another JSON
        // type (a number for "build", a null where a text is required, a
        // note that is not a text).
        wrongType,
    };

    UpdateManifestError(Case c, std::string detail);

    Case errorCase() const noexcept { return case_; }
    // Where and what went wrong, e.g. "wrong-type at $.build: expected a
    // string, found number".
    const std::string& detail() const noexcept { return detail_; }
    // The stable text of a case ("update-manifest-missing-key").
    static const char* text(Case c) noexcept;

private:
    Case case_;
    std::string detail_;
};

// The description of a published build: one JSON object whose keys are read
// exactly as written; other keys are ignored.
struct QuillbankUpdateManifest {
    // The longest body read; a longer one is refused unread.
    static constexpr std::size_t maxBytes = 65536;

    std::optional<std::string> product{};
    // The release channel of the build; absent means "compatibility".
    std::optional<std::string> channel{};
    std::string version{};
    std::string build{};
    std::optional<std::string> minimumSystemVersion{};
    // Absolute, or relative to the manifest's own address.
    std::string downloadUrl{};
    std::optional<std::string> sha256{};
    // Empty when the key is absent.
    std::vector<std::string> notes{};

    // Reads a body. An optional key that is absent or null counts as absent;
    // a required key must hold a text. Throws UpdateManifestError.
    static QuillbankUpdateManifest decode(std::string_view body);

    friend bool operator==(const QuillbankUpdateManifest&, const QuillbankUpdateManifest&) = default;
};

}  // namespace orvel::orvel_menu_bar
