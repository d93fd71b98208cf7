#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OrvelSyncModel/Permissions/DriveMountMatch.hpp"
#include "OrvelSyncModel/Permissions/StaleBundleScan.hpp"

namespace orvel::sync_model {
namespace {

TEST(StaleBundleScan, ClassifyNameTable) {
    struct Case {
        std::string entry;
        bool kept;
    };
    const std::vector<Case> cases = {
        {"/Applications/Quillbank.app.old", true},
        {"/Applications/quillbank.app.old", true},
        {"/Applications/QUILLBANK.APP.OLD", true},
        {"/Applications/QuillBank.App.Old", true},
        {"/Applications/Orvel.app.old", true},
        {"/Applications/Orvel.app.old 2", true},
        {"/Applications/Orvel.app.old.zip", true},
        {"/Applications/Quillbank.app.old/", true},
        {"/Applications/Quillbank.app.old//", true},
        {"Quillbank.app.old", true},
        {"/Applications/Quillbank.app", false},
        {"/Applications/Orvel.app", false},
        {"/Applications/Old Quillbank.app.old", false},
        {"/Applications/My Orvel.app.old", false},
        {"/Applications/Quillbank.app.ol", false},
        {"/Applications/Quillbank app old", false},
        {"/Applications/Quillbank.app.old/Contents", false},
        {"/Applications/Quillbank.app.ol\xC3\xB0", false},
        // The last character must be a whole "d": a combining accent on it makes another character.
        {"/Applications/Quillbank.app.old\xCC\x81", false},
        {"/", false},
        {"", false},
        {"/Applications/\xFFQuillbank.app.old", false},
        {"/Applications/Quillbank.app.old\xFF", true},
    };
    for (const auto& c : cases) {
        const auto kept = StaleBundleScan::classify({c.entry});
        EXPECT_EQ(kept.size(), c.kept ? 1U : 0U) << c.entry;
        if (c.kept && !kept.empty()) {
            EXPECT_EQ(kept.front(), c.entry) << "returned as given";
        }
    }
}

TEST(StaleBundleScan, ClassifyReturnsTheKeptEntriesSorted) {
    const std::vector<std::string> entries = {
        "/Applications/Quillbank.app",
        "/Applications/quillbank.app.old",
        "/Applications/Orvel.app.old 3",
        "/Applications/Old Quillbank.app.old",
        "/Applications/Quillbank.app.old",
        "/Applications/Orvel.app.old",
        "/Applications/Utilities",
    };
    const std::vector<std::string> expected = {
        "/Applications/Orvel.app.old",
        "/Applications/Orvel.app.old 3",
        "/Applications/Quillbank.app.old",
        "/Applications/quillbank.app.old",
    };
    EXPECT_EQ(StaleBundleScan::classify(entries), expected);
    EXPECT_TRUE(StaleBundleScan::classify({}).empty());

    // Texts sort by their canonical form: the decomposed "é" sorts as the
    // precomposed one (after "è" and "f"), not as a plain "e" before them.
    const std::vector<std::string> accented = {"/x/Orvel.app.old f", "/x/Orvel.app.old e\xCC\x81",
                                               "/x/Orvel.app.old \xC3\xA8"};
    const std::vector<std::string> accentedSorted = {"/x/Orvel.app.old f", "/x/Orvel.app.old \xC3\xA8",
                                                     "/x/Orvel.app.old e\xCC\x81"};
    EXPECT_EQ(StaleBundleScan::classify(accented), accentedSorted);
}

TEST(DriveMountMatch, IsDriveMountNameTable) {
    struct Case {
        std::string folder;
        std::string product;
        bool mount;
    };
    const std::vector<Case> cases = {
        {"quillbank", "Quillbank", true},
        {"Quillbank-Drive", "Quillbank", true},
        {"Duzo-Quillbank", "Quillbank", true},
        {"QUILLBANK", "quillbank", true},
        {"Team-Quillbank-Work", "Quillbank", true},
        {"QuillbankDrive", "Quillbank", false},
        {"MyQuillbank", "Quillbank", false},
        {"Quillbank Drive", "Quillbank", false},
        {"Quillban", "Quillbank", false},
        {"", "Quillbank", false},
        {"-", "Quillbank", false},
        {"quillbank", "", false},
        {"", "", false},
        {"-", "", false},
        {"Orvel-Drive", "Orvel", true},
        {"Drive-\xC3\x89t\xC3\xA9", "\xC3\xA9t\xC3\xA9", true},           // Été: letter case of accented letters
        {"Drive-E\xCC\x81t\xC3\xA9", "\xC3\xA9t\xC3\xA9", true},           // decomposed É matches precomposed é
        {"Drive-Quillbank\xCC\x81", "Quillbank", false},                     // "k" + accent is not "k"
        {"Quillbank\xFF-Drive", "Quillbank", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DriveMountMatch::isDriveMount(c.folder, c.product), c.mount) << c.folder << " / " << c.product;
}

TEST(DriveMountMatch, FirstMountReturnsTheFirstMatchUnchanged) {
    struct Case {
        const char* name;
        std::vector<std::string> folders;
        std::string product;
        std::optional<std::string> first;
    };
    const std::vector<Case> cases = {
        {"first of two", {"OneDrive-Personal", "Quillbank-Drive", "Duzo-Quillbank"}, "Quillbank", "Quillbank-Drive"},
        {"none passes", {"QuillbankDrive", "MyQuillbank"}, "Quillbank", std::nullopt},
        {"empty list", {}, "Quillbank", std::nullopt},
        {"empty product", {"quillbank", "-"}, "", std::nullopt},
        {"letter case kept", {"QUILLBANK"}, "Quillbank", "QUILLBANK"},
    };
    for (const auto& c : cases) EXPECT_EQ(DriveMountMatch::firstMount(c.folders, c.product), c.first) << c.name;
}

}  // namespace
}  // namespace orvel::sync_model
