#pragma once

#include <string>
#include <string_view>

namespace orvel::sync_model {

// The user texts of the recovery screens and the printable kit. Texts that
// name the product read Brand::productName() on every call.
struct RecoveryCopy {
    RecoveryCopy() = delete;

    static constexpr std::string_view onlyYou =
        "Keep this key. It will be required for recovery. Recovery isn't available on this Mac yet.";
    static constexpr std::string_view wordsAlone =
        "The words alone are not a recovery kit. Keep the kit with the key. Recovery isn't available on this Mac "
        "yet.";
    // The only text with typographic apostrophes (U+2019).
    static constexpr std::string_view olderDrives =
        "A Drive encrypted before this version has no sealed recovery copy. This Mac can\u2019t make a kit for it, "
        "and a recovery key can\u2019t open it.";
    static constexpr std::string_view recoveredLimited =
        "A device key was saved on this Mac. This Mac cannot write files, sync this Drive, or open files. Recovery "
        "isn't available yet.";

    // "Save a recovery kit. <product> does not keep a copy."
    static std::string saveIt();
    // "Keep this somewhere safe; <product> can't recover it for you."
    static std::string keepSafe();
};

}  // namespace orvel::sync_model
