#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include "OrvelSyncModel/SupportFolder.hpp"
#include "QuillbankTests/AgentWorld.hpp"
#include "Quillbank/AgentInstaller.hpp"
#include "Quillbank/DriveGenerationMarker.hpp"

namespace orvel::quillbank::support_folder_tests {
namespace {

namespace fs = std::filesystem;
using sync_model::SupportFolder;
using Tightening = SupportFolder::Tightening;

mode_t modeOf(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

// The process's file creation mask for the life of the object.
class Umask {
public:
    explicit Umask(mode_t mask) : previous_(::umask(mask)) {}
    ~Umask() { ::umask(previous_); }

private:
    mode_t previous_;
};

// Whoever makes the support folder first, it is its owner's alone, also
// under the usual file creation mask (which leaves new folders 0755).
TEST(SupportFolder, EveryMakerMakesItItsOwnersAlone) {
    const Umask usual(022);
    const struct {
        const char* name;
        std::function<void(const fs::path& home)> make;
    } makers[] = {
        {"the drive generation marker", [](const fs::path& home) { DriveGenerationMarker::write(home, "g-1"); }},
        {"the folder itself", [](const fs::path& home) { SupportFolder::ensure(home); }},
    };
    for (const auto& maker : makers) {
        agent_testing::AgentWorld world;
        maker.make(world.home());
        EXPECT_EQ(modeOf(SupportFolder::in(world.home())), 0700u) << maker.name;
    }
    // The agents' installation makes the drive folder inside it.
    agent_testing::AgentWorld world;
    DaemonService::ensureAgents(world.control());
    EXPECT_TRUE(fs::is_directory(SupportFolder::in(world.home()) / "Drive/Projects"));
    EXPECT_EQ(modeOf(SupportFolder::in(world.home())), 0700u);
}

// Tightening takes group and other permissions away and leaves the owner's;
// it never follows a link nor changes anything that is not the folder.
TEST(SupportFolder, TighteningKeepsOnlyTheOwnersPermissions) {
    const struct {
        mode_t before;
        mode_t after;
        Tightening result;
    } modes[] = {
        {0755, 0700, Tightening::tightened}, {0750, 0700, Tightening::tightened},
        {0711, 0700, Tightening::tightened}, {0577, 0500, Tightening::tightened},
        {0700, 0700, Tightening::unchanged}, {01777, 01700, Tightening::tightened},
    };
    for (const auto& m : modes) {
        agent_testing::AgentWorld world;
        const auto folder = SupportFolder::in(world.home());
        fs::create_directories(folder);
        ASSERT_EQ(::chmod(folder.c_str(), m.before), 0);
        EXPECT_EQ(SupportFolder::tighten(world.home()), m.result) << std::oct << m.before;
        EXPECT_EQ(modeOf(folder), m.after) << std::oct << m.before;
        ::chmod(folder.c_str(), 0700);
    }

    agent_testing::AgentWorld world;
    EXPECT_EQ(SupportFolder::tighten(world.home()), Tightening::absent);  // no folder yet
    const auto elsewhere = world.home() / "elsewhere";
    fs::create_directories(elsewhere);
    ASSERT_EQ(::chmod(elsewhere.c_str(), 0755), 0);
    fs::create_directories(SupportFolder::in(world.home()).parent_path());
    fs::create_directory_symlink(elsewhere, SupportFolder::in(world.home()));
    EXPECT_EQ(SupportFolder::tighten(world.home()), Tightening::absent);
    EXPECT_EQ(modeOf(elsewhere), 0755u);
}

}  // namespace
}  // namespace orvel::quillbank::support_folder_tests
