/*
 * Drives two operations on the background agents, staging them for a reboot and quiescing the
 * worker before a domain is replaced, against an AgentWorld with simulated launchd, clock and
 * files. Each table row arranges a fresh world, runs one operation and compares the launchctl
 * changes, the refusal text, the log and the files left behind. Together the rows fix the order of
 * the steps: a refusal early in the sequence must leave everything that comes later untouched.
 * Staging writes both property lists, reads them back and only then unloads the bridge and the
 * worker, in that order. Quiescing leaves the bridge loaded and writes no lists.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <system_error>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include "AgentWorld.hpp"
#include "Quillbank/AgentPlist.hpp"
#include "Quillbank/DaemonService.hpp"
#include "Quillbank/LoadedHelperError.hpp"
#include "Quillbank/RebootStaging.hpp"
#include "Quillbank/UserUnits.hpp"

namespace {

namespace ds = orvel::quillbank::DaemonService;
namespace fs = std::filesystem;
using orvel::quillbank::agent_testing::AgentWorld;
using namespace std::chrono_literals;

// The launchd labels that appear in the expected commands. The transitional writer has no constant
// here; its label is the worker's label followed by ".worker".
const std::string stagingWorker = "com.vorne.orvel.daemon";
const std::string stagingBridge = "com.vorne.orvel.daemon.bridge";
const std::string stagingLegacy = "com.orvel.daemon";
// Put before the detail of a refusal, so the tables below carry only the part that differs from
// row to row.
const std::string incompatiblePrefix =
    "the loaded embedded daemon did not pass the current socket/content protocol probe: ";

// Reads the file in binary so that the comparison is byte for byte. A file that cannot be opened
// gives an empty string and so fails a comparison with rendered text.
std::string stagedFileText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The ordinary starting point: both agents loaded exactly as the current definitions describe
// them. Preloading sets the state up front, and it is not among the changes the tables expect.
void stagingAgentsLoaded(AgentWorld& world) {
    world.launchd.preload(world.exactBridge());
    world.launchd.preload(world.exactWorker());
}

// Runs `operation`; the LoadedHelperError's description, or "" when it
// returned.
std::string refusalOf(const std::function<void()>& operation) {
    // Only LoadedHelperError is turned into text. Any other exception passes through and fails the
    // test, which is why the write-failure test below has a try block of its own.
    try {
        operation();
    } catch (const ds::LoadedHelperError& error) {
        EXPECT_EQ(error.errorCase(), ds::LoadedHelperError::Case::incompatible);
        return error.what();
    }
    return "";
}

// What the LaunchAgents folder holds afterwards.
enum class StagedFiles { none, current, disturbed };

struct StagingCase {
    const char* name;
    bool withControlGroup;
    std::function<void(AgentWorld&)> arrange;
    // The launchctl commands that change something, in the exact order expected. An empty list
    // means that nothing was disabled or unloaded.
    std::vector<std::string> changes;
    // The refusal's detail; "" when staging succeeds.
    std::string refusal;
    // "disturbed" is for rows whose arrangement overwrites a list after it was published. Those
    // rows make no claim about the content of the lists, only that no user units exist.
    StagedFiles files;
};

// The rows follow the sequence of staging. A missing group or program is refused first, then
// legacy and transitional jobs are dealt with, then the lists are written and read back, and last
// the bridge and then the worker are unloaded.
TEST(RebootStaging, WritesAndProvesThePropertyListsAndUnloadsWithoutLoadingAnything) {
    const StagingCase cases[] = {
        {"neither agent loaded", true, [](AgentWorld&) {}, {}, "", StagedFiles::current},
        {"both agents loaded are unloaded, bridge first",
         true,
         stagingAgentsLoaded,
         {"bootout " + stagingBridge, "bootout " + stagingWorker},
         "",
         StagedFiles::current},
        {"no control group",
         false,
         [](AgentWorld&) {},
         {},
         "current control App Group is unavailable while staging reboot recovery",
         StagedFiles::none},
        {"worker program missing",
         true,
         [](AgentWorld& w) { w.removeProgram("orvel-daemon-worker"); },
         {},
         "embedded daemon bridge/worker is unavailable while staging reboot recovery",
         StagedFiles::none},
        {"a legacy list without a job is disabled and kept",
         true,
         [](AgentWorld& w) { w.writeFile(ds::legacyPlistPath(w.home())); },
         {"disable " + stagingLegacy},
         "",
         StagedFiles::current},
        {"a legacy list that cannot be disabled",
         true,
         [](AgentWorld& w) {
             // Written with the default content, the single letter "x", which the end of the loop
             // looks for to show that the legacy list was kept.
             w.writeFile(ds::legacyPlistPath(w.home()));
             // Makes the disable command report status 1, which is where the "disable rc=1" in the
             // refusal comes from.
             w.launchd.setBehaviour(stagingLegacy, {.disableStatus = 1});
         },
         {"disable " + stagingLegacy},
         "colliding persistent legacy daemon was not disabled before current plist staging (disable rc=1)",
         StagedFiles::none},
        {"a loaded legacy job that stays",
         true,
         [](AgentWorld& w) {
             w.launchd.preload(AgentWorld::otherAgent(stagingLegacy, "/usr/local/bin/orvel-daemon"));
             // With -1 the job never counts as unloaded, however often it is probed. The bootout
             // itself returns 0, so the refusal shows that the status code alone is not taken as
             // proof of unloading.
             w.launchd.setBehaviour(stagingLegacy, {.probesUntilUnloaded = -1});
         },
         {"bootout " + stagingLegacy},
         "colliding loaded legacy daemon did not retire before current plist staging (bootout rc=0)",
         StagedFiles::none},
        {"a loaded transitional writer is retired",
         true,
         [](AgentWorld& w) {
             w.launchd.preload(AgentWorld::otherAgent(stagingWorker + ".worker", "/opt/Old.app/worker"));
         },
         {"disable " + stagingWorker + ".worker", "bootout " + stagingWorker + ".worker"},
         "",
         StagedFiles::current},
        {"a worker file replaced behind the writer's back fails the read-back",
         true,
         [](AgentWorld& w) {
             // Another writer puts an older worker file in place the moment
             // the new one was published.
             const auto worker = w.workerPlist();
             // A well-formed worker list with the same home, group and socket but programs from
             // another application folder. The read-back must notice the difference in content,
             // not just a broken file.
             const auto older = orvel::quillbank::DaemonService::renderWorkerPlist(orvel::quillbank::AgentValues::make(
                 w.home(), "/Applications/Old.app", AgentWorld::controlGroup, w.controlSocketPath()));
             w.fileManager = std::make_shared<orvel::sync_model::DurableFileManager>(
                 orvel::trusted_durability::TrustedDurabilityBarrier::system(),
                 [worker, older](orvel::sync_model::DurableFileStep step, orvel::sync_model::DurableStepMoment moment,
                                 const fs::path& subject) {
                     // The hook acts right after the replacement of this one file, that is,
                     // between the write and the read-back. An earlier moment would be undone by
                     // the replacement itself.
                     if (step == orvel::sync_model::DurableFileStep::replaceTarget &&
                         moment == orvel::sync_model::DurableStepMoment::after && subject == worker) {
                         // The temporary stream is closed at the end of the statement, so the
                         // older text is fully on disk before staging goes on.
                         std::ofstream(worker, std::ios::binary | std::ios::trunc) << older;
                     }
                 });
         },
         {},
         "durably staged LaunchAgents did not preserve the exact bridge/worker programs and socket wiring",
         StagedFiles::disturbed},
        {"a refused read-back comes before any unload and leaves the loaded agents",
         true,
         [](AgentWorld& w) {
             // Both agents are loaded here, so the empty list of changes expected below proves
             // something: with a bad read-back not even the bridge is unloaded.
             stagingAgentsLoaded(w);
             const auto bridge = w.bridgePlist();
             w.fileManager = std::make_shared<orvel::sync_model::DurableFileManager>(
                 orvel::trusted_durability::TrustedDurabilityBarrier::system(),
                 [bridge](orvel::sync_model::DurableFileStep step, orvel::sync_model::DurableStepMoment moment,
                          const fs::path& subject) {
                     if (step == orvel::sync_model::DurableFileStep::replaceTarget &&
                         moment == orvel::sync_model::DurableStepMoment::after && subject == bridge) {
                         // Truncated text that is no complete property list, whereas the row
                         // before used a valid list with other values.
                         std::ofstream(bridge, std::ios::binary | std::ios::trunc) << "<plist>";
                     }
                 });
         },
         {},
         "durably staged LaunchAgents did not preserve the exact bridge/worker programs and socket wiring",
         StagedFiles::disturbed},
        {"a bridge that stays loaded",
         true,
         [](AgentWorld& w) {
             stagingAgentsLoaded(w);
             // The bridge is unloaded first, so when it stays the worker's bootout is never issued
             // and the worker remains loaded. The lists are already written and proven by then,
             // hence the current files.
             w.launchd.setBehaviour(stagingBridge, {.probesUntilUnloaded = -1});
         },
         {"bootout " + stagingBridge},
         "old control-socket helper did not retire before reboot receipt (bootout rc=0)",
         StagedFiles::current},
        {"a worker that stays loaded",
         true,
         [](AgentWorld& w) {
             stagingAgentsLoaded(w);
             // The bridge has already been unloaded when the worker refuses to leave, so both
             // commands appear in the changes. The new lists stay in place here too.
             w.launchd.setBehaviour(stagingWorker, {.probesUntilUnloaded = -1});
         },
         {"bootout " + stagingBridge, "bootout " + stagingWorker},
         "old daemon worker did not retire before reboot receipt (bootout rc=0)",
         StagedFiles::current},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AgentWorld world(c.withControlGroup);
        c.arrange(world);
        // Taken after the arrangement and before staging, so the checks at the end can tell a job
        // that was left alone from one that was never loaded.
        const bool bridgeLoadedBefore = world.launchd.isLoaded(stagingBridge);
        const bool workerLoadedBefore = world.launchd.isLoaded(stagingWorker);
        const auto refusal = refusalOf([&] { ds::stageAgentsForReboot(world.control()); });

        EXPECT_EQ(refusal, c.refusal.empty() ? "" : incompatiblePrefix + c.refusal);
        EXPECT_EQ(world.changes(), c.changes);
        // The watchdog generation moves to 1 in the refused rows as well, so it advances before
        // the checks that can refuse.
        EXPECT_TRUE(world.generation.isCurrent(1));
        EXPECT_TRUE(world.watchdogs.empty());
        // Every launchctl command ran under the agents lock.
        EXPECT_EQ(std::count(world.lockHeldAtCommand.begin(), world.lockHeldAtCommand.end(), false), 0);
        if (c.refusal.empty()) {
            EXPECT_EQ(world.diagnostics->last(),
                      "staged current control LaunchAgent and retired the loaded prior job before reboot receipt "
                      "(watchdog generation 1); replacement intentionally not bootstrapped in this boot.");
        }
        // The lists must equal the rendered text byte for byte and be readable and writable by
        // their owner alone. 07777 also covers the special mode bits, so 0600 has to match
        // exactly.
        if (c.files == StagedFiles::current) {
            EXPECT_EQ(stagedFileText(world.bridgePlist()), ds::renderBridgePlist(world.values()));
            EXPECT_EQ(stagedFileText(world.workerPlist()), ds::renderWorkerPlist(world.values()));
            for (const auto& plist : {world.bridgePlist(), world.workerPlist()}) {
                struct stat info {};
                ASSERT_EQ(::stat(plist.c_str(), &info), 0);
                EXPECT_EQ(info.st_mode & 07777, 0600u);
            }
            // The user units from the same definitions, for the next login.
            for (const auto& definition : {orvel::quillbank::bridgeDefinition(world.values()),
                                           orvel::quillbank::workerDefinition(world.values())}) {
                for (const auto& unit : orvel::quillbank::UserUnits::render(definition)) {
                    EXPECT_EQ(stagedFileText(world.home() / ".config/systemd/user" / unit.name), unit.text)
                        << unit.name;
                }
            }
        } else if (c.files == StagedFiles::none) {
            EXPECT_FALSE(fs::exists(world.bridgePlist()));
            EXPECT_FALSE(fs::exists(world.workerPlist()));
        }
        // Covers the disturbed rows too: user units are written only after both lists have passed
        // the read-back.
        if (c.files != StagedFiles::current) {
            EXPECT_FALSE(fs::exists(world.home() / ".config/systemd/user")) << "no units without proven lists";
        }
        // A job is unloaded only by its own bootout.
        const auto bootedOut = [&](const std::string& label) {
            return std::find(c.changes.begin(), c.changes.end(), "bootout " + label) != c.changes.end();
        };
        if (bridgeLoadedBefore && !bootedOut(stagingBridge)) {
            EXPECT_TRUE(world.launchd.isLoaded(stagingBridge));
        }
        if (workerLoadedBefore && !bootedOut(stagingWorker)) {
            EXPECT_TRUE(world.launchd.isLoaded(stagingWorker));
        }
        // These two refusals come before any folder is made, so neither the Library folder nor the
        // drive folder may exist.
        if (c.refusal.starts_with("embedded daemon") || c.refusal.starts_with("current control")) {
            EXPECT_FALSE(fs::exists(world.home() / "Library"));
            EXPECT_FALSE(fs::exists(fs::path(world.values().driveFolder)));
        }
        // A legacy property list is never removed.
        if (fs::exists(ds::legacyPlistPath(world.home()))) {
            EXPECT_EQ(stagedFileText(ds::legacyPlistPath(world.home())), "x");
        }
    }
}

// The values are checked against the unit format before the first change, even though the units
// are written last. Otherwise staging could replace the lists and only then find that the units
// cannot be written.
TEST(RebootStaging, AValueTheUnitsCannotHoldIsRefusedBeforeAnythingChanges) {
    // A home whose paths hold a tab: the property lists could carry it, the
    // socket unit's address cannot.
    AgentWorld world(true, "tab\there");
    stagingAgentsLoaded(world);
    // Gives staging something to retire. The list still being there at the end shows that the
    // refusal came before the transitional writer was touched.
    world.writeFile(ds::transitionalWriterPlistPath(world.home()));
    const auto refusal = refusalOf([&] { ds::stageAgentsForReboot(world.control()); });
    EXPECT_EQ(refusal, incompatiblePrefix + "user unit value holds a control character: ListenStream");
    // The generation has moved although nothing else has changed, just as in the refused rows of
    // the table above.
    EXPECT_TRUE(world.generation.isCurrent(1));
    EXPECT_TRUE(world.changes().empty());
    EXPECT_TRUE(world.launchd.isLoaded(stagingBridge));
    EXPECT_TRUE(world.launchd.isLoaded(stagingWorker));
    EXPECT_TRUE(fs::exists(ds::transitionalWriterPlistPath(world.home()))) << "the transitional writer stays";
    EXPECT_FALSE(fs::exists(world.bridgePlist()));
    EXPECT_FALSE(fs::exists(fs::path(world.values().driveFolder)));
    EXPECT_FALSE(fs::exists(world.values().logFolder));
    EXPECT_FALSE(fs::exists(world.home() / ".config"));
}

// Errors from the file system must reach the caller with their own type instead of being wrapped
// in LoadedHelperError. They come before any unload, so both agents keep running.
TEST(RebootStaging, FolderAndFileWriteFailuresPassThroughUnchanged) {
    // Stops the durable write of `list` before it replaces the file.
    const auto failingWriteOf = [](fs::path (AgentWorld::*list)() const) {
        // Takes a pointer to the member function that names the list and returns an arrangement.
        // The path is worked out only when a world is passed in, since each row has its own home.
        return [list](AgentWorld& w) {
            const auto failing = (w.*list)();
            w.fileManager = std::make_shared<orvel::sync_model::DurableFileManager>(
                orvel::trusted_durability::TrustedDurabilityBarrier::system(),
                [failing](orvel::sync_model::DurableFileStep step, orvel::sync_model::DurableStepMoment moment,
                          const fs::path& subject) {
                    // Throwing before the replacement means the target file never appears. The
                    // exception leaves through the durable write and staging.
                    if (step == orvel::sync_model::DurableFileStep::replaceTarget &&
                        moment == orvel::sync_model::DurableStepMoment::before && subject == failing) {
                        throw std::system_error(ENOSPC, std::generic_category(), "staged list");
                    }
                });
        };
    };
    struct Case {
        const char* name;
        std::function<void(AgentWorld&)> arrange;
        // A reference is enough here, because objects returned by typeid live as long as the
        // program.
        const std::type_info& thrown;
        bool bridgeWritten;
    };
    const Case cases[] = {
        {"the LaunchAgents folder cannot be made",
         [](AgentWorld& w) { w.writeFile(ds::launchAgentsFolder(w.home()), "a file"); },
         typeid(fs::filesystem_error), false},
        {"the bridge's list cannot be written", failingWriteOf(&AgentWorld::bridgePlist), typeid(std::system_error),
         false},
        {"the worker's list cannot be written after the bridge's", failingWriteOf(&AgentWorld::workerPlist),
         typeid(std::system_error), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AgentWorld world;
        stagingAgentsLoaded(world);
        c.arrange(world);
        try {
            ds::stageAgentsForReboot(world.control());
            ADD_FAILURE() << "staged";
        } catch (const std::exception& error) {
            // Compares the dynamic type exactly. filesystem_error derives from system_error, so a
            // catch clause for the base class would not tell the first row from the other two.
            EXPECT_EQ(std::type_index(typeid(error)), std::type_index(c.thrown)) << error.what();
        }
        // In the first row the parent of the path is a file; is_regular_file treats that as not
        // found and returns false instead of throwing.
        EXPECT_EQ(fs::is_regular_file(world.bridgePlist()), c.bridgeWritten);
        // When the worker's list fails, the bridge's new list stays as it was written and is not
        // rolled back.
        if (c.bridgeWritten) {
            EXPECT_EQ(stagedFileText(world.bridgePlist()), ds::renderBridgePlist(world.values()));
        }
        EXPECT_FALSE(fs::exists(world.workerPlist()));
        EXPECT_FALSE(fs::exists(world.home() / ".config/systemd/user"));
        EXPECT_TRUE(world.changes().empty()) << "nothing unloaded";
        EXPECT_TRUE(world.launchd.isLoaded(stagingBridge));
        EXPECT_TRUE(world.launchd.isLoaded(stagingWorker));
        EXPECT_TRUE(world.generation.isCurrent(1));
    }
}

// The second pass starts with both agents unloaded and both lists present. It must succeed,
// produce the same bytes and raise the generation once more, from 1 to 2.
TEST(RebootStaging, StagingTwiceWritesIdenticalFilesAndSucceedsAgain) {
    AgentWorld world;
    stagingAgentsLoaded(world);
    ds::stageAgentsForReboot(world.control());
    const auto bridgeText = stagedFileText(world.bridgePlist());
    const auto workerText = stagedFileText(world.workerPlist());
    ds::stageAgentsForReboot(world.control());
    EXPECT_EQ(stagedFileText(world.bridgePlist()), bridgeText);
    EXPECT_EQ(stagedFileText(world.workerPlist()), workerText);
    EXPECT_TRUE(world.generation.isCurrent(2));
    EXPECT_TRUE(world.diagnostics->last().find("(watchdog generation 2)") != std::string::npos);
}

struct QuiescenceCase {
    const char* name;
    bool withControlGroup;
    std::function<void(AgentWorld&)> arrange;
    std::vector<std::string> changes;
    std::string refusal;
    // The log lines after the generation line.
    std::vector<std::string> lines;
    // The expected state of the worker afterwards. It is false only in the rows that succeed; each
    // refusal leaves the worker loaded.
    bool workerLoadedAfter;
};

// Shows the order of the quiesce: legacy jobs first, then the check of the loaded bridge, then the
// worker's bootout. The preserving line is logged once the bridge has passed, so rows refused
// earlier expect no line after the generation line.
TEST(WorkerQuiescence, UnloadsOnlyTheWorkerBehindAnExactBridge) {
    const std::string preserving =
        "preserving exact native listener bridge and launchd-owned socket across File Provider domain replacement.";
    const std::string bridgeRefusal =
        "exact launchd-owned listener bridge is absent or mismatched; refusing domain removal that could require a "
        "fresh App Group bind";
    const QuiescenceCase cases[] = {
        {"exact bridge and loaded worker",
         true,
         stagingAgentsLoaded,
         {"bootout " + stagingWorker},
         "",
         {preserving, "embedded sync worker quiesced before File Provider domain removal (bootout rc=0)."},
         false},
        {"worker already unloaded",
         true,
         [](AgentWorld& w) { w.launchd.preload(w.exactBridge()); },
         {},
         "",
         {preserving},
         false},
        {"no bridge loaded",
         true,
         [](AgentWorld& w) { w.launchd.preload(w.exactWorker()); },
         {},
         bridgeRefusal,
         {},
         true},
        {"bridge serving a retired control group's socket",
         true,
         [](AgentWorld& w) {
             // The label is the bridge's own, but its socket belongs to another control group. A
             // matching label is therefore not enough for the bridge to count as exact.
             w.launchd.preload(w.retiredGroupBridge("5RVD8K2LQT.com.vorne.orvel.control2"));
             w.launchd.preload(w.exactWorker());
         },
         {},
         bridgeRefusal,
         {},
         true},
        {"bridge of another program",
         true,
         [](AgentWorld& w) {
             auto job = w.exactBridge();
             // Changes only the program path in a copy of the exact job, so this row fails on the
             // program alone.
             job.program = "/opt/Other.app/Contents/Helpers/orvel-socket-bridge";
             w.launchd.preload(job);
             w.launchd.preload(w.exactWorker());
         },
         {},
         bridgeRefusal,
         {},
         true},
        {"worker that stays loaded",
         true,
         [](AgentWorld& w) {
             stagingAgentsLoaded(w);
             // The bootout returns 0 but the worker stays, which must be refused. The preserving
             // line is still expected because the bridge was accepted before.
             w.launchd.setBehaviour(stagingWorker, {.probesUntilUnloaded = -1});
         },
         {"bootout " + stagingWorker},
         "launchctl bootout rc=0; sync worker remained loaded during domain replacement",
         {preserving},
         true},
        {"no control group",
         false,
         stagingAgentsLoaded,
         {},
         "signed control App Group socket unavailable during runtime quiesce",
         {},
         true},
        {"a legacy list that cannot be disabled",
         true,
         [](AgentWorld& w) {
             stagingAgentsLoaded(w);
             w.writeFile(ds::legacyPlistPath(w.home()));
             // Refused before the bridge is looked at: both agents are exact, yet the preserving
             // line is missing and the worker is not unloaded.
             w.launchd.setBehaviour(stagingLegacy, {.disableStatus = 1});
         },
         {"disable " + stagingLegacy},
         "could not disable colliding legacy daemon (rc=1)",
         {},
         true},
        {"a loaded legacy job that stays",
         true,
         [](AgentWorld& w) {
             stagingAgentsLoaded(w);
             w.launchd.preload(AgentWorld::otherAgent(stagingLegacy, "/usr/local/bin/orvel-daemon"));
             w.launchd.setBehaviour(stagingLegacy, {.probesUntilUnloaded = -1});
         },
         {"bootout " + stagingLegacy},
         "legacy daemon bootout rc=0; colliding helper remained loaded during domain replacement",
         {},
         true},
        {"a loaded legacy job that leaves",
         true,
         [](AgentWorld& w) {
             stagingAgentsLoaded(w);
             // No behaviour is set, so this legacy job leaves after its bootout. The quiesce then
             // goes on to the worker, which gives two bootouts in this order.
             w.launchd.preload(AgentWorld::otherAgent(stagingLegacy, "/usr/local/bin/orvel-daemon"));
         },
         {"bootout " + stagingLegacy, "bootout " + stagingWorker},
         "",
         {preserving, "embedded sync worker quiesced before File Provider domain removal (bootout rc=0)."},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AgentWorld world(c.withControlGroup);
        c.arrange(world);
        const bool bridgeLoadedBefore = world.launchd.isLoaded(stagingBridge);
        const auto refusal = refusalOf([&] { ds::quiesceWorkerForDomainReplacement(world.control()); });

        EXPECT_EQ(refusal, c.refusal.empty() ? "" : incompatiblePrefix + c.refusal);
        EXPECT_EQ(world.changes(), c.changes);
        auto lines = world.diagnostics->texts();
        // Stops the test when there is no log, since front() and erase() below need at least one
        // element.
        ASSERT_FALSE(lines.empty());
        // Expected in every row, refused ones included, so the watchdog is retired before anything
        // else can refuse. The line is removed afterwards so that the table holds only what
        // follows it.
        EXPECT_EQ(lines.front(), "daemon watchdog retired for domain replacement (generation 1).");
        lines.erase(lines.begin());
        EXPECT_EQ(lines, c.lines);
        EXPECT_EQ(world.launchd.isLoaded(stagingWorker), c.workerLoadedAfter);
        // The bridge must be exactly as it was before, whether that was loaded or absent and
        // whether or not the quiesce was refused.
        EXPECT_EQ(world.launchd.isLoaded(stagingBridge), bridgeLoadedBefore);
        EXPECT_TRUE(world.watchdogs.empty());
        // Every launchctl command ran under the agents lock.
        EXPECT_EQ(std::count(world.lockHeldAtCommand.begin(), world.lockHeldAtCommand.end(), false), 0);
        EXPECT_FALSE(fs::exists(world.workerPlist()));
    }
}

// A worker that never leaves forces the full wait. All the waiting goes through the injected
// clock, so the test takes no real seconds.
TEST(WorkerQuiescence, TheUnloadWaitRunsOnTheInjectedMonotonicClock) {
    AgentWorld world;
    stagingAgentsLoaded(world);
    world.launchd.setBehaviour(stagingWorker, {.probesUntilUnloaded = -1});
    const auto before = world.clock->monotonicMillis();
    EXPECT_THROW(ds::quiesceWorkerForDomainReplacement(world.control()), ds::LoadedHelperError);
    // Fifteen seconds of 0.1-second pauses went by on the manual clock alone.
    EXPECT_EQ(world.clock->sleepCount(100ms), 150u);
    EXPECT_GE(world.clock->monotonicMillis() - before, 15'000);
    // The quiesce ended with an exception, and the agents lock must be free all the same. It is
    // released again at once, because the lock is shared with later tests in this process.
    EXPECT_TRUE(ds::agentsLock().try_lock());
    ds::agentsLock().unlock();
}

}  // namespace
