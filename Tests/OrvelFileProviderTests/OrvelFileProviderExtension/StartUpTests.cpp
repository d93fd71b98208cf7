// The extension starting: the runtime identity it captures from the domain's
// user information or the control epoch, the content socket it names, and
// worker calls without a socket.

#include "OrvelFileProvider/OrvelFileProviderExtension.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "OrvelFileProviderTests/ExtensionTesting.hpp"
#include "OrvelFileProviderTests/OrvelFileProviderExtension/OrvelFileProviderExtensionTesting.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderIdentityMigration.hpp"
#include "Platform/FileProvider/FileProviderDomain.hpp"
#include "Platform/FileProvider/ScriptedFileProviderHost.hpp"

namespace orvel::file_provider {
namespace {

namespace fs = std::filesystem;
namespace pfp = platform::file_provider;
using testing::ExtensionWorld;
using testing::codeOf;
using testing::kItemA;

// The source of the identity is chosen by whether user information is kept, not by whether it
// holds the key. User information without the key therefore gives no identity, and the control
// epoch is not used in its place.
TEST(OrvelFileProviderExtensionTest, StartUpCapturesIdentityBySourceAndNamesTheSocket) {
    struct Case {
        const char* name;
        bool keepsUserInfo;
        std::optional<pfp::FileProviderDomain::UserInfo> userInfo;
        // Without a socket path the extension names one beneath /dev/null. Since /dev/null is not
        // a directory, no socket can exist there and a connection attempt fails.
        std::optional<fs::path> socket;
        // When set, the identity field is ignored and the expected value is read from the control
        // container at run time, as its value is not fixed here.
        bool expectControlEpoch;
        std::optional<std::string> identity;
        std::string stderrLine;
    };
    const std::string key(sync_model::FileProviderIdentityMigration::domainEpochUserInfoKey);
    const Case cases[] = {
        {"user information with the key", true, pfp::FileProviderDomain::UserInfo{{key, "runtime-1"}},
         fs::path("/run/orvel/s"), false, "runtime-1", "orvel-appex: content socket = /run/orvel/s\n"},
        {"user information without the key", true, pfp::FileProviderDomain::UserInfo{{"other", "runtime-1"}},
         std::nullopt, false, std::nullopt,
         "orvel-appex: content socket = /dev/null/orvel-no-app-group.sock\n"},
        {"no user information kept", false, std::nullopt, std::nullopt, true, std::nullopt,
         "orvel-appex: content socket = /dev/null/orvel-no-app-group.sock\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExtensionWorld world;
        std::string written;
        // Stands in for standard error and collects the text, so the comparison below covers the
        // whole output and a second line would fail it.
        OrvelFileProviderExtension::StartupSources sources{c.keepsUserInfo, c.socket,
                                                           [&](std::string_view text) { written += text; }};
        OrvelFileProviderExtension started(pfp::FileProviderDomain{"d", "Quillbank", c.userInfo}, sources,
                                           world.environment());
        const auto expected = c.expectControlEpoch
                                  ? sync_model::FileProviderIdentityMigration::currentEpoch(world.containers.control)
                                  : c.identity;
        EXPECT_EQ(started.lifecycleRuntimeIdentity(), expected);
        EXPECT_EQ(written, c.stderrLine);
        // The logged source follows keepsUserInfo, so the row without the key still logs userInfo
        // although it captured no identity.
        EXPECT_TRUE(world.sink->contains(std::string("extension runtime captured source=") +
                                         (c.keepsUserInfo ? "userInfo" : "controlEpoch")));
    }
}

// The user information carries the world's runtime identity, so the lookup passes the identity
// check and fails at the connection instead. Both failures have the code -1004; the missing
// description is what separates this one from a pending migration, which has a text.
TEST(OrvelFileProviderExtensionTest, WithoutSocketWorkerCallsFailAsUnreachable) {
    ExtensionWorld world;
    const std::string key(sync_model::FileProviderIdentityMigration::domainEpochUserInfoKey);
    OrvelFileProviderExtension started(
        pfp::FileProviderDomain{"d", "Quillbank", pfp::FileProviderDomain::UserInfo{{key, ExtensionWorld::runtime}}},
        OrvelFileProviderExtension::StartupSources{true, std::nullopt, {}}, world.environment());
    // This extension is not the one the world built, so it needs a host of its own, and the faults
    // are read from that host.
    pfp::ScriptedFileProviderHost host(started, world.scratch);
    const auto result = host.item(kItemA);
    EXPECT_EQ(codeOf(result.error), -1004);
    EXPECT_FALSE(result.error->localizedDescription());
    EXPECT_TRUE(host.faults().empty());
}

}  // namespace
}  // namespace orvel::file_provider
