/*
 * Pins the recovery wording and the two availability switches. Most texts are constants compared
 * literally; saveIt() and keepSafe() depend on the display name of the current main bundle, which
 * the tests replace for a scope.
 */
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "OrvelSyncModel/Recovery/RecoveryAvailability.hpp"
#include "OrvelSyncModel/Recovery/RecoveryCopy.hpp"
#include "Platform/Bundle/MainBundle.hpp"

namespace orvel::sync_model::recovery_copy_tests {
namespace {

TEST(RecoveryCopy, FixedTexts) {
    EXPECT_EQ(RecoveryCopy::onlyYou,
              "Keep this key. It will be required for recovery. Recovery isn't available on this Mac yet.");
    EXPECT_EQ(RecoveryCopy::wordsAlone,
              "The words alone are not a recovery kit. Keep the kit with the key. Recovery isn't available on this "
              "Mac yet.");
    EXPECT_EQ(RecoveryCopy::olderDrives,
              "A Drive encrypted before this version has no sealed recovery copy. This Mac can\xE2\x80\x99t make a "
              "kit for it, and a recovery key can\xE2\x80\x99t open it.");
    EXPECT_EQ(RecoveryCopy::recoveredLimited,
              "A device key was saved on this Mac. This Mac cannot write files, sync this Drive, or open files. "
              "Recovery isn't available yet.");
}

TEST(RecoveryCopy, ProductTextsNameTheDisplayName) {
    {
        // The inner block ends this bundle's scope before the unnamed one is installed, so the
        // second half depends on the empty bundle alone.
        const platform::bundle::ScopedMainBundle bundle{
            platform::bundle::BundleInfo(platform::json::Json{{"CFBundleDisplayName", "Quillbank"}})};
        EXPECT_EQ(RecoveryCopy::saveIt(), "Save a recovery kit. Quillbank does not keep a copy.");
        EXPECT_EQ(RecoveryCopy::keepSafe(), "Keep this somewhere safe; Quillbank can't recover it for you.");
    }
    // Without a display name in the bundle, the texts fall back to "Orvel".
    const platform::bundle::ScopedMainBundle unnamed{platform::bundle::BundleInfo(platform::json::Json::object())};
    EXPECT_EQ(RecoveryCopy::saveIt(), "Save a recovery kit. Orvel does not keep a copy.");
    EXPECT_EQ(RecoveryCopy::keepSafe(), "Keep this somewhere safe; Orvel can't recover it for you.");
}

TEST(RecoveryCopy, OnlyOlderDrivesUsesTypographicApostrophes) {
    const std::string_view typographic = "\xE2\x80\x99";
    // Counts occurrences by searching again one byte past each hit. Neither part searched for here
    // can overlap itself, so no occurrence is counted twice.
    const auto count = [](std::string_view text, std::string_view part) {
        std::size_t n = 0;
        for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
        return n;
    };
    // The two are the "can't" before "make" and the one before "open". The other texts use the
    // plain apostrophe, so an edit that mixes the styles fails here.
    EXPECT_EQ(count(RecoveryCopy::olderDrives, typographic), 2u);
    EXPECT_EQ(count(RecoveryCopy::olderDrives, "'"), 0u);
    const std::vector<std::string> others{std::string(RecoveryCopy::onlyYou), std::string(RecoveryCopy::wordsAlone),
                                          std::string(RecoveryCopy::recoveredLimited), RecoveryCopy::saveIt(),
                                          RecoveryCopy::keepSafe()};
    for (const auto& text : others) EXPECT_EQ(count(text, typographic), 0u) << text;
}

// The fixed texts say that recovery isn't available yet. Turning a switch on fails this test,
// which is the moment to bring those texts into line.
TEST(RecoveryAvailability, BothSwitchesAreOff) {
    EXPECT_FALSE(RecoveryAvailability::macEntryEnabled);
    EXPECT_FALSE(RecoveryAvailability::passwordsEnabled);
}

}  // namespace
}  // namespace orvel::sync_model::recovery_copy_tests
