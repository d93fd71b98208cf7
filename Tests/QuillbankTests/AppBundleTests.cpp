/*
 * Builds an application bundle in a temporary tree and checks what AppBundle::ofExecutable derives
 * from an executable's path: the bundle and helpers folders, and the channel and identifier read
 * from Info.json beside the executable. One tree serves the whole test: Info.json is replaced for
 * each case and at last becomes a folder, so the steps depend on their order.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "DurableFileTestSupport/TempTree.hpp"
#include "Platform/Bundle/BundleError.hpp"
#include "Quillbank/AppBundle.hpp"

using orvel::quillbank::AppBundle;
namespace fs = std::filesystem;

TEST(AppBundle, BundleIsTheGrandparentOfTheRealExecutableFolder) {
    orvel::test_support::TempTree tree;
    const fs::path bundle = tree / "Apps/Quillbank.app";
    fs::create_directories(bundle / "Contents/MacOS");
    orvel::test_support::writeFile(bundle / "Contents/MacOS/quillbank", "", 0755);
    fs::create_directories(tree / "bin");
    // A lookup that did not resolve this link would count up from `bin` and leave the tree
    // altogether.
    fs::create_symlink(bundle / "Contents/MacOS/quillbank", tree / "bin/quillbank");

    struct Case {
        const char* info;
        std::optional<std::string> channel;
        std::optional<std::string> identifier;
    };
    const Case cases[] = {
        {R"({"ORVELUpdateChannel":"compatibility","CFBundleIdentifier":"com.vorne.orvel.app"})", "compatibility",
         "com.vorne.orvel.app"},
        {R"({"ORVELUpdateChannel":1,"CFBundleIdentifier":["x"]})", std::nullopt, std::nullopt},
        {R"({"ORVELUpdateChannel":null})", std::nullopt, std::nullopt},
        {nullptr, std::nullopt, std::nullopt},
        // Information that cannot be read names no channel.
        {"[1]", std::nullopt, std::nullopt},
        {R"({"ORVELUpdateChannel":"compatibility")", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // Removed first, so that the case without a file does not read the one before it.
        fs::remove(bundle / "Contents/MacOS/Info.json");
        if (c.info) orvel::test_support::writeFile(bundle / "Contents/MacOS/Info.json", c.info);
        for (const fs::path& executable : {bundle / "Contents/MacOS/quillbank", tree / "bin/quillbank"}) {
            const auto found = AppBundle::ofExecutable(executable);
            EXPECT_EQ(found.bundleURL, fs::canonical(bundle)) << executable;
            EXPECT_EQ(found.updateChannel(), c.channel) << (c.info ? c.info : "<no file>");
            EXPECT_EQ(found.identifier(), c.identifier);
            EXPECT_EQ(found.helpersFolder(), fs::canonical(bundle) / "Contents/Helpers");
        }
    }
    fs::remove(bundle / "Contents/MacOS/Info.json");
    fs::create_directory(bundle / "Contents/MacOS/Info.json");
    EXPECT_EQ(AppBundle::ofExecutable(tree / "bin/quillbank").updateChannel(), std::nullopt);
    // The same "[1]" that names no channel in Info.json is an error in Entitlements.json.
    orvel::test_support::writeFile(bundle / "Contents/MacOS/Entitlements.json", "[1]");
    EXPECT_THROW(AppBundle::ofExecutable(tree / "bin/quillbank"), orvel::platform::bundle::BundleError);
}
