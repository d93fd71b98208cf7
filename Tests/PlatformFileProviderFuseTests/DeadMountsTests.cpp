#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Platform/FileProvider/Fuse/DeadMounts.hpp"
#include "TestSupport/TemporaryRoots.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orvel::platform::file_provider::fuse;

// The drive mounts at the folder are counted from the mount table: those of
// the drive's file system at exactly that folder, its name unescaped.
TEST(DeadMounts, TheDriveMountsAtAFolderAreCountedFromTheMountTable) {
    orvel::test_support::TemporaryRoots roots("qb-dead-mounts");
    const fs::path home = fs::canonical(roots.folder());
    const fs::path drive = home / "Cloud Storage" / "Quillbank";
    const std::string escaped = home.string() + "/Cloud\\040Storage/Quillbank";
    const fs::path table = home / "mountinfo";
    std::ofstream(table) << "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
                         << "50 22 0:44 / " << escaped << " rw,nosuid - fuse.orvel orvel-file-provider rw\n"
                         << "52 50 0:46 / " << escaped
                         << " rw,nosuid shared:7 master:3 - fuse.orvel orvel-file-provider rw\n"
                         << "53 22 0:47 / " << escaped << " rw - tmpfs tmpfs rw\n"
                         << "54 22 0:48 / " << escaped << "2 rw - fuse.orvel orvel-file-provider rw\n"
                         << "55 22 0:49 / " << home.string() << "/Cloud\\040Storage rw - fuse.orvel x rw\n"
                         << "a line that is no mount\n";
    EXPECT_EQ(driveMountsAt(drive, table), 2u);
    EXPECT_EQ(driveMountsAt(drive.string() + "/", table), 2u);
    EXPECT_EQ(driveMountsAt(home / "Cloud Storage" / "Quillbank2", table), 1u);
    EXPECT_EQ(driveMountsAt(home / "elsewhere", table), 0u);
    EXPECT_EQ(driveMountsAt(drive, home / "no table"), 0u);
}

// A stack of mounts at the folder, the top one first: each answers
// "not connected" once the kernel stops answering its root from its cache
// (after `cachedPolls` more looks), unless it is served.
struct Mount {
    int cachedPolls = 0;
    bool served = false;
};

struct Machine {
    std::vector<Mount> mounts;
    bool detachFails = false;
    int detached = 0;
    std::chrono::milliseconds slept{0};

    DeadMountProbes probes() {
        DeadMountProbes probes;
        probes.mountsAt = [this](const fs::path&) { return mounts.size(); };
        probes.notConnected = [this](const fs::path&) {
            if (mounts.empty()) return false;
            Mount& top = mounts.front();
            if (top.served) return false;
            if (top.cachedPolls > 0) {
                --top.cachedPolls;
                return false;
            }
            return true;
        };
        probes.detach = [this](const fs::path&) {
            if (detachFails || mounts.empty()) return false;
            mounts.erase(mounts.begin());
            ++detached;
            return true;
        };
        probes.sleep = [this](std::chrono::milliseconds wait) { slept += wait; };
        return probes;
    }
};

// Every mount a host that died left is detached, also one whose root the
// kernel still answers from its cache and one a host started again at once
// mounted over; a served mount stays, and a detach that fails ends it.
TEST(DeadMounts, EveryMountOfAHostThatDiedIsDetachedAndAServedOneStays) {
    struct Case {
        const char* name;
        std::vector<Mount> mounts;
        bool detachFails;
        int detached;
        std::size_t left;
        bool waits;
    };
    const std::vector<Case> cases{
        {"nothing mounted", {}, false, 0, 0, false},
        {"a dead mount", {{0, false}}, false, 1, 0, false},
        {"a dead mount whose root is cached", {{10, false}}, false, 1, 0, true},
        {"a dead mount over a dead mount", {{10, false}, {0, false}}, false, 2, 0, true},
        {"a served mount", {{0, true}}, false, 0, 1, true},
        {"a dead mount over a served one", {{3, false}, {0, true}}, false, 1, 1, true},
        {"a detach that fails", {{0, false}}, true, 0, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Machine machine{c.mounts, c.detachFails};
        detachDeadMounts("/drive", machine.probes());
        EXPECT_EQ(machine.detached, c.detached);
        EXPECT_EQ(machine.mounts.size(), c.left);
        EXPECT_EQ(machine.slept.count() > 0, c.waits);
        // Never beyond the kernel's cache of a root, per mount.
        EXPECT_LE(machine.slept, DeadMountProbes{}.rootCacheBound * static_cast<int>(c.mounts.size() + 1));
    }
}

}  // namespace
