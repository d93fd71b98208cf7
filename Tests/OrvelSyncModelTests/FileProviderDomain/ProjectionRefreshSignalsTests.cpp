/*
 * Checks a refresh handshake between processes that is kept as marker entries in a control
 * container. A request is a directory, claiming renames it to the in-flight name, and
 * acknowledging removes it. Two further names hold a token file while a reprojection is being
 * prepared or is active. ProjectionRefreshSignalState is the in-memory half: it admits one
 * signalling attempt at a time and remembers the token whose signal was accepted. The function
 * fire() joins both halves in the order the polling tests rely on: begin, claim, read the token,
 * decide, finish. RecordingFileManager lists what was synced and lets a test step in just before a
 * file operation.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include "OrvelSyncModel/FileProviderDomain/ProjectionRefreshRequest.hpp"
#include "OrvelSyncModel/FileProviderDomain/ProjectionRefreshSignalState.hpp"
#include "OrvelSyncModelTests/FileProviderDomain/DurableFileTesting.hpp"
#include "TestSupport/ForkedChild.hpp"
#include "OrvelSyncModelTests/Support/TempDirectory.hpp"
#include "Platform/Files/FileOperationError.hpp"
#include "Platform/Files/PosixError.hpp"

namespace orvel::sync_model::projection_refresh_signals_tests {
namespace {

namespace fs = std::filesystem;
using platform::files::FileOperationError;
using platform::files::PosixError;
using testing::entriesOf;
using test_support::ForkedChild;
using testing::modeOf;
using testing::plantFile;
using testing::RecordingFileManager;
using testing::TempDirectory;
using testing::thrownBy;
using Refresh = ProjectionRefreshRequest;
using RequestCase = ProjectionRefreshRequestError::Case;

// A token in the one spelling the decoder accepts: lowercase with dashes, 36 characters. The
// rejected tokens below are mostly variations of it.
constexpr const char* kToken = "3f2b8c1a-9d4e-4f60-8a7b-1c2d3e4f5a6b";

// A control container with helpers for its markers.
struct ControlContainer {
    TempDirectory temp;
    // Members are initialized in the order of declaration, so temp has to stay before path, and
    // path before url. The path is resolved once and used both for the URL given to Refresh and
    // for the expected paths, so the two are spelled alike.
    fs::path path = fs::weakly_canonical(temp.path());
    Refresh::ContainerURL url = path;

    fs::path request() const { return path / std::string(Refresh::markerName); }
    fs::path inFlight() const { return path / std::string(Refresh::inFlightName); }
    fs::path preparing() const { return path / std::string(Refresh::preparingName); }
    fs::path active() const { return path / std::string(Refresh::activeName); }
    std::vector<std::string> entries() const { return entriesOf(path); }
};

// Gives nullopt when the body threw no such error, so a comparison with a case fails instead of
// passing by accident.
std::optional<RequestCase> requestErrorOf(const std::function<void()>& body) {
    auto error = thrownBy<ProjectionRefreshRequestError>(body);
    if (!error) return std::nullopt;
    return error->errorCase();
}

// A rename keeps the inode, so equal numbers before and after show that a directory was moved and
// not made anew. lstat looks at a link itself, not at its target. A path that cannot be examined
// gives 0.
ino_t inodeOf(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Separate processes find each other's markers by these exact names, so a changed spelling would
// cut off one side.
TEST(ProjectionRefreshRequest, MarkerNames) {
    EXPECT_EQ(Refresh::markerName, ".quillbank-projection-refresh-v1.request");
    EXPECT_EQ(Refresh::inFlightName, ".quillbank-projection-refresh-v1.in-flight");
    EXPECT_EQ(Refresh::preparingName, ".quillbank-projection-refresh-v1.reprojection-preparing");
    EXPECT_EQ(Refresh::activeName, ".quillbank-projection-refresh-v1.reprojection-active");
}

TEST(ProjectionRefreshRequest, RequestTwiceLeavesOneDurableDirectory) {
    ControlContainer control;
    RecordingFileManager files;
    Refresh::request(control.url, files);
    // The new directory is synced first and then the container that holds its entry. Without the
    // second sync the entry itself could be lost in a crash.
    EXPECT_EQ(files.synced(), (std::vector<fs::path>{control.request(), control.path}));
    EXPECT_EQ(modeOf(control.request()), 0700u);

    // Drops the first request's syncs, so the list below belongs to the second request alone.
    files.clear();
    // A directory that is already there counts as the request. It is synced again all the same,
    // because whoever made it may have stopped before syncing it.
    EXPECT_NO_THROW(Refresh::request(control.url, files));
    EXPECT_EQ(control.entries(), (std::vector<std::string>{std::string(Refresh::markerName)}));
    EXPECT_EQ(files.synced(), (std::vector<fs::path>{control.request(), control.path}));
}

TEST(ProjectionRefreshRequest, RequestFailures) {
    ControlContainer control;
    // Requesting without a container is an error, whereas claim, acknowledge and the queries
    // answer false or nullopt for it.
    EXPECT_EQ(requestErrorOf([] { Refresh::request(std::nullopt); }), RequestCase::controlGroupUnavailable);

    // Only a directory counts as a request. A regular file in its place is reported and left
    // there, neither adopted nor replaced.
    plantFile(control.request(), "");
    const auto error = thrownBy<FileOperationError>([&] { Refresh::request(control.url); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCase(), FileOperationError::Case::fileWriteFileExists);
    EXPECT_TRUE(fs::is_regular_file(control.request()));
}

TEST(ProjectionRefreshRequest, RequestAcceptsADirectoryMadeByTheOtherProcessMeanwhile) {
    ControlContainer control;
    // The creation fails (the checkpoint stands in for a failing mkdir) after
    // the other process made the directory: the request is that directory.
    RecordingFileManager files([&](DurableFileStep step, DurableStepMoment moment, const fs::path&) {
        if (step == DurableFileStep::createDirectory && moment == DurableStepMoment::before) {
            fs::create_directory(control.request());
            throw PosixError(EIO);
        }
    });
    EXPECT_NO_THROW(Refresh::request(control.url, files));
    EXPECT_TRUE(fs::is_directory(control.request()));
    // A directory made by someone else gets the same two syncs as one made here.
    EXPECT_EQ(files.synced(), (std::vector<fs::path>{control.request(), control.path}));
}

TEST(ProjectionRefreshRequest, ClaimWithNothingToClaim) {
    ControlContainer control;
    EXPECT_FALSE(Refresh::claim(std::nullopt));
    EXPECT_FALSE(Refresh::claim(control.url));
    // A claim that finds neither a request nor another marker must not create the in-flight
    // marker, or the next query would report a claim nobody asked for.
    EXPECT_TRUE(control.entries().empty());
    EXPECT_FALSE(Refresh::isClaimed(control.url));
    EXPECT_FALSE(Refresh::isClaimed(std::nullopt));
}

TEST(ProjectionRefreshRequest, ClaimRenamesTheRequestDurably) {
    ControlContainer control;
    Refresh::request(control.url);
    const ino_t requestInode = inodeOf(control.request());
    RecordingFileManager files;
    EXPECT_TRUE(Refresh::claim(control.url, files));
    EXPECT_EQ(control.entries(), (std::vector<std::string>{std::string(Refresh::inFlightName)}));
    // The in-flight marker is the request directory itself under a new name, so there is no moment
    // at which both or neither exist.
    EXPECT_EQ(inodeOf(control.inFlight()), requestInode);
    EXPECT_EQ(files.synced(), (std::vector<fs::path>{control.inFlight(), control.path}));
    EXPECT_TRUE(Refresh::isClaimed(control.url));
}

// An in-flight marker means the work is already claimed, so the answer is true without a rename.
// The request stays and can be claimed once the marker has been acknowledged.
TEST(ProjectionRefreshRequest, ClaimWithAnInFlightMarkerLeavesTheRequestAlone) {
    ControlContainer control;
    Refresh::request(control.url);
    fs::create_directory(control.inFlight());
    const ino_t inFlightInode = inodeOf(control.inFlight());
    const ino_t requestInode = inodeOf(control.request());
    EXPECT_TRUE(Refresh::claim(control.url));
    EXPECT_EQ(inodeOf(control.inFlight()), inFlightInode);
    EXPECT_EQ(inodeOf(control.request()), requestInode);
}

// A token marker is enough for a claim even without a request, and the in-flight directory is then
// created instead of renamed into place.
TEST(ProjectionRefreshRequest, ClaimWithOnlyAPreparingMarkerCreatesTheInFlightMarker) {
    ControlContainer control;
    plantFile(control.preparing(), kToken);
    EXPECT_TRUE(Refresh::claim(control.url));
    EXPECT_TRUE(fs::is_directory(control.inFlight()));
    EXPECT_EQ(modeOf(control.inFlight()), 0700u);

    // A request written meanwhile stays for the reprojection's completion.
    ControlContainer requested;
    Refresh::request(requested.url);
    // With an active marker present the request is not used up: the claim makes a separate
    // in-flight directory beside it.
    plantFile(requested.active(), kToken);
    EXPECT_TRUE(Refresh::claim(requested.url));
    EXPECT_TRUE(fs::is_directory(requested.request()));
    EXPECT_TRUE(fs::is_directory(requested.inFlight()));
}

TEST(ProjectionRefreshRequest, ClaimNeverReplacesAnInFlightDirectoryThatAppearedMeanwhile) {
    ControlContainer control;
    Refresh::request(control.url);
    const ino_t requestInode = inodeOf(control.request());
    // Stays 0 if the checkpoint below does not run. The later comparison then fails, because an
    // existing directory does not have inode 0 here.
    ino_t winnerInode = 0;
    // The other claimer renames its request in between this claimer's checks
    // and its rename: an empty in-flight directory is now in the way.
    RecordingFileManager files([&](DurableFileStep step, DurableStepMoment moment, const fs::path&) {
        // Acts after the claimer has found no in-flight marker and just before it renames. A plain
        // POSIX rename would silently replace an empty directory, so the inode check is what shows
        // that the other claimer's marker survived.
        if (step == DurableFileStep::move && moment == DurableStepMoment::before) {
            fs::create_directory(control.inFlight());
            winnerInode = inodeOf(control.inFlight());
        }
    });
    EXPECT_TRUE(Refresh::claim(control.url, files));
    EXPECT_EQ(inodeOf(control.inFlight()), winnerInode);
    EXPECT_EQ(inodeOf(control.request()), requestInode);
    // The claimer that lost still answers true, and it syncs the winner's marker before doing so.
    EXPECT_EQ(files.synced(), (std::vector<fs::path>{control.inFlight(), control.path}));
}

TEST(ProjectionRefreshRequest, ClaimFailsQuietlyWhenTheRenameFailsWithoutAWinner) {
    ControlContainer control;
    Refresh::request(control.url);
    RecordingFileManager files([](DurableFileStep step, DurableStepMoment moment, const fs::path&) {
        // Fails the rename without creating an in-flight marker, so there is no other claimer to
        // credit. The answer is false, not an exception, and the request stays for a later claim.
        if (step == DurableFileStep::move && moment == DurableStepMoment::before) throw PosixError(EIO);
    });
    EXPECT_FALSE(Refresh::claim(control.url, files));
    EXPECT_TRUE(fs::is_directory(control.request()));
    EXPECT_FALSE(fs::exists(control.inFlight()));
}

// Two claimers racing for one request: the request itself becomes the
// in-flight marker, once. The winner answers true; the other answers true
// when it saw the claim, or false when it looked for the request after it
// was renamed (nothing left for it to signal).
TEST(ProjectionRefreshRequest, TwoThreadsClaimingOneRequestClaimItOnce) {
    ControlContainer control;
    for (int round = 0; round < 40; ++round) {
        Refresh::request(control.url);
        const ino_t requestInode = inodeOf(control.request());
        // Holds both threads until each has started, so that their claims overlap as far as
        // possible.
        std::barrier start(2);
        std::atomic<int> claimed{0};
        const auto claimer = [&] {
            start.arrive_and_wait();
            if (Refresh::claim(control.url)) ++claimed;
        };
        std::thread first(claimer);
        std::thread second(claimer);
        first.join();
        second.join();
        // One or two are both right, depending on when the second thread looked. The entries and
        // the inode below prove that the request was renamed just once.
        EXPECT_GE(claimed.load(), 1) << "round " << round;
        EXPECT_EQ(control.entries(), (std::vector<std::string>{std::string(Refresh::inFlightName)}));
        EXPECT_EQ(inodeOf(control.inFlight()), requestInode);
        // Removes the marker before the next round. If it stayed, both claims would answer true
        // without touching the new request, and the race would no longer be tested.
        ASSERT_TRUE(Refresh::acknowledge(control.url));
    }
}

// The other process: claims in a control container (argument 0) once
// released; exit code 0 when it claimed, 1 when not.
const ForkedChild::RegisterRole claimRole(
    "claim", [](const ForkedChild::Channel& channel, const std::vector<std::string>& arguments) {
        const Refresh::ContainerURL container = fs::path(arguments.at(0));
        // Reports ready and then blocks, which keeps the time needed to start the process out of
        // the race.
        channel.ready();
        channel.awaitRelease();
        return Refresh::claim(container) ? 0 : 1;
    });

TEST(ProjectionRefreshRequest, AClaimInAnotherProcessAndOneHereClaimItOnce) {
    ControlContainer control;
    for (int round = 0; round < 10; ++round) {
        Refresh::request(control.url);
        const ino_t requestInode = inodeOf(control.request());
        ForkedChild child("claim", {control.path.string()});
        ASSERT_TRUE(child.awaitReady());
        // Released right before this process claims, so the two claims can overlap.
        child.release();
        const bool claimedHere = Refresh::claim(control.url);
        // The markers may be examined only after the child has ended, since it could still be
        // claiming until then.
        const int childCode = child.wait();
        // Any other code means the child itself broke down, which must not be mistaken for a lost
        // race.
        ASSERT_TRUE(childCode == 0 || childCode == 1) << "round " << round;
        EXPECT_TRUE(claimedHere || childCode == 0) << "round " << round;
        EXPECT_EQ(control.entries(), (std::vector<std::string>{std::string(Refresh::inFlightName)}));
        EXPECT_EQ(inodeOf(control.inFlight()), requestInode);
        ASSERT_TRUE(Refresh::acknowledge(control.url));
    }
}

TEST(ProjectionRefreshRequest, Acknowledge) {
    ControlContainer control;
    EXPECT_FALSE(Refresh::acknowledge(std::nullopt));
    EXPECT_FALSE(Refresh::acknowledge(control.url));

    // A regular file under the in-flight name is not a claim: it is neither acknowledged nor
    // removed. The test has to delete it itself before a directory can take the name.
    plantFile(control.inFlight(), "");
    EXPECT_FALSE(Refresh::acknowledge(control.url));
    EXPECT_TRUE(fs::is_regular_file(control.inFlight()));
    fs::remove(control.inFlight());

    fs::create_directory(control.inFlight());
    RecordingFileManager files;
    EXPECT_TRUE(Refresh::acknowledge(control.url, files));
    EXPECT_FALSE(fs::exists(control.inFlight()));
    // The removed directory can no longer be synced, so the container's sync alone makes the
    // removal durable.
    EXPECT_EQ(files.synced(), (std::vector<fs::path>{control.path}));
}

// Whether a reprojection is pending depends on the names alone. Content and type do not matter, so
// junk text, a directory and a link to nowhere all count.
TEST(ProjectionRefreshRequest, ReprojectionPendingCountsAnyItemUnderEitherTokenName) {
    struct Case {
        const char* name;
        std::function<void(const ControlContainer&)> plant;
        bool pending;
    };
    const std::vector<Case> cases = {
        {"nothing", [](const ControlContainer&) {}, false},
        {"preparing that is not a token", [](const ControlContainer& c) { plantFile(c.preparing(), "junk"); }, true},
        {"preparing directory", [](const ControlContainer& c) { fs::create_directory(c.preparing()); }, true},
        {"active only", [](const ControlContainer& c) { plantFile(c.active(), kToken); }, true},
        {"dangling active link", [](const ControlContainer& c) { fs::create_symlink(c.path / "gone", c.active()); },
         true},
        {"request and in-flight only",
         [](const ControlContainer& c) {
             fs::create_directory(c.request());
             fs::create_directory(c.inFlight());
         },
         false},
    };
    for (const auto& c : cases) {
        // A new container for each row keeps the markers of one row from making the next one
        // pending.
        ControlContainer control;
        c.plant(control);
        EXPECT_EQ(Refresh::isReprojectionPending(control.url), c.pending) << c.name;
    }
    EXPECT_FALSE(Refresh::isReprojectionPending(std::nullopt));
}

TEST(ProjectionRefreshRequest, ActiveReprojectionToken) {
    struct Case {
        const char* name;
        std::function<void(const ControlContainer&)> plant;
        std::optional<std::string> token;
    };
    const std::string upper = "3F2B8C1A-9D4E-4F60-8A7B-1C2D3E4F5A6B";
    // The content must be exactly the token, with no trimming or case folding: a line feed, a
    // leading space, braces or uppercase letters each make it invalid. The oversized row is the 36
    // characters of the token followed by 4096 spaces. A preparing marker with a good token does
    // not count as active.
    const std::vector<Case> cases = {
        {"lowercase token", [](const ControlContainer& c) { plantFile(c.active(), kToken); }, kToken},
        {"uppercase token", [&](const ControlContainer& c) { plantFile(c.active(), upper); }, std::nullopt},
        {"line feed", [](const ControlContainer& c) { plantFile(c.active(), std::string(kToken) + "\n"); },
         std::nullopt},
        {"leading space", [](const ControlContainer& c) { plantFile(c.active(), std::string(" ") + kToken); },
         std::nullopt},
        {"braces", [](const ControlContainer& c) { plantFile(c.active(), std::string("{") + kToken + "}"); },
         std::nullopt},
        {"empty", [](const ControlContainer& c) { plantFile(c.active(), ""); }, std::nullopt},
        {"not UTF-8", [](const ControlContainer& c) { plantFile(c.active(), "\xff\xfe"); }, std::nullopt},
        {"oversized", [](const ControlContainer& c) { plantFile(c.active(), kToken + std::string(4096, ' ')); },
         std::nullopt},
        {"directory", [](const ControlContainer& c) { fs::create_directory(c.active()); }, std::nullopt},
        {"missing", [](const ControlContainer&) {}, std::nullopt},
        {"only preparing", [](const ControlContainer& c) { plantFile(c.preparing(), kToken); }, std::nullopt},
    };
    for (const auto& c : cases) {
        ControlContainer control;
        c.plant(control);
        // Bad content gives nullopt, not an exception. A directory under this name is therefore
        // pending by the previous test but not active.
        EXPECT_EQ(Refresh::activeReprojectionToken(control.url), c.token) << c.name;
        EXPECT_EQ(Refresh::isReprojectionActive(control.url), c.token.has_value()) << c.name;
    }
    EXPECT_EQ(Refresh::activeReprojectionToken(std::nullopt), std::nullopt);
}

TEST(ProjectionRefreshRequest, ActiveReprojectionTokenMakesTheMarkerDurableFirst) {
    ControlContainer control;
    plantFile(control.active(), kToken);
    RecordingFileManager files;
    EXPECT_EQ(Refresh::activeReprojectionToken(control.url, files), kToken);
    // Marker first, then its container, the same order as for requests. The token is handed out
    // once the marker is sure to outlast a crash.
    EXPECT_EQ(files.synced(), (std::vector<fs::path>{control.active(), control.path}));

    // The second argument replaces a system call and fails the way one does, with -1 and errno
    // set. The file still holds a valid token, yet none is returned.
    RecordingFileManager failing({}, [](const char*, int) {
        errno = EACCES;
        return -1;
    });
    EXPECT_EQ(Refresh::activeReprojectionToken(control.url, failing), std::nullopt);
}

// The reader throws where activeReprojectionToken answers nullopt, so its callers can tell bad
// content from a failed read.
TEST(ProjectionRefreshRequest, TokenReaderCases) {
    ControlContainer control;
    // No marker exists yet, and a missing file is reported as an invalid token, just like the
    // directory that follows.
    EXPECT_EQ(requestErrorOf([&] { Refresh::readReprojectionToken(control.active()); }),
              RequestCase::invalidReprojectionToken);
    fs::create_directory(control.active());
    EXPECT_EQ(requestErrorOf([&] { Refresh::readReprojectionToken(control.active()); }),
              RequestCase::invalidReprojectionToken);
    fs::remove(control.active());

    // The limit: a file one byte past it is refused without being read whole.
    plantFile(control.active(), std::string(Refresh::tokenMarkerReadLimit + 1, 'a'));
    EXPECT_EQ(requestErrorOf([&] { Refresh::readReprojectionToken(control.active()); }),
              RequestCase::invalidReprojectionToken);

    // A FIFO is not read (that would block): its read error is passed on.
    fs::remove(control.active());
    // Opening a FIFO for reading normally waits for a writer, so a reader that did not refuse it
    // would hang this test. The refusal arrives as a PosixError, not as an invalid token.
    ASSERT_EQ(::mkfifo(control.active().c_str(), 0600), 0);
    const auto error = thrownBy<PosixError>([&] { Refresh::readReprojectionToken(control.active()); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), EINVAL);

    EXPECT_EQ(Refresh::decodeReprojectionToken(kToken), kToken);
    EXPECT_EQ(Refresh::decodeReprojectionToken("3f2b8c1a9d4e4f608a7b1c2d3e4f5a6b"), std::nullopt);
    // The string has 37 characters including the final zero byte. A decoder that stopped at that
    // byte would wrongly accept it.
    EXPECT_EQ(Refresh::decodeReprojectionToken(std::string(kToken) + '\0'), std::nullopt);
}

// The arguments of finish are whether the signal was accepted, the token it was for, and whether
// to forget the remembered token. Whatever their values, finish ends the attempt, so the next
// beginIfIdle succeeds.
TEST(ProjectionRefreshSignalState, Attempts) {
    ProjectionRefreshSignalState state;
    EXPECT_FALSE(state.attemptActive());
    EXPECT_EQ(state.acceptedGeneration(), std::nullopt);
    EXPECT_TRUE(state.beginIfIdle());
    EXPECT_FALSE(state.beginIfIdle());
    state.finish(false, std::nullopt, true);
    EXPECT_TRUE(state.beginIfIdle());
}

// The timer and the signal's completion run on different threads: of many
// threads starting at once exactly one begins an attempt, and after its
// finish exactly one of the next wave does.
TEST(ProjectionRefreshSignalState, AttemptsAreStrictlyOneAtATime) {
    ProjectionRefreshSignalState state;
    constexpr int kThreads = 8;
    for (int wave = 0; wave < 20; ++wave) {
        std::barrier start(kThreads);
        std::atomic<int> begun{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&] {
                start.arrive_and_wait();
                if (state.beginIfIdle()) ++begun;
            });
        }
        // All threads must be done before finish runs. Otherwise a slow one could begin a second
        // attempt in the same wave and the count would be 2.
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(begun.load(), 1) << "wave " << wave;
        EXPECT_TRUE(state.attemptActive());
        // Finishing on a thread that did not begin the attempt must work, since an attempt is not
        // tied to its thread.
        std::thread completion([&] { state.finish(true, std::string(kToken), false); });
        completion.join();
        EXPECT_FALSE(state.attemptActive());
        // The accepted token carries over into the next wave. It silences shouldSignal but does
        // not keep beginIfIdle from succeeding.
        EXPECT_FALSE(state.shouldSignal(std::string(kToken)));
    }
}

// One firing of the application's polling timer over the markers, the
// enumerator signal answering `accepted`. True when it signalled.
bool fire(ProjectionRefreshSignalState& state, const Refresh::ContainerURL& url, bool accepted) {
    // The one exit without finish, because the running attempt belongs to another caller. Every
    // path below has to call finish, or the state would stay active and all later firings would
    // stop here.
    if (!state.beginIfIdle()) return false;
    if (!Refresh::claim(url)) {
        // Nothing is claimed, so the round of work is over and the remembered token is dropped as
        // well.
        state.finish(false, std::nullopt, true);
        return false;
    }
    // Read once and used for both the decision and the record, so that the accepted token is the
    // one the signal was sent for, even if the marker changes in between.
    const auto token = Refresh::activeReprojectionToken(url);
    if (!state.shouldSignal(token)) {
        // Ends the attempt but keeps the remembered token. Forgetting it here would make the next
        // firing signal again.
        state.finish(false, std::nullopt, false);
        return false;
    }
    state.finish(accepted, token, false);
    return true;
}

// While a request is claimed the application signals at every firing until a
// signal for the active reprojection's token is accepted, then stays quiet
// until the markers are gone, and forgets the token at the first firing
// without a claim.
TEST(ProjectionRefreshSignalState, ThePollingLoopSignalsUntilTheActiveTokenIsAccepted) {
    ControlContainer control;
    ProjectionRefreshSignalState state;
    EXPECT_FALSE(fire(state, control.url, true));
    EXPECT_TRUE(control.entries().empty());

    Refresh::request(control.url);
    // There is no active token yet, so even an accepted signal leaves nothing to remember, and the
    // following firing signals again.
    EXPECT_TRUE(fire(state, control.url, true));  // claimed: no reprojection yet
    EXPECT_TRUE(fire(state, control.url, true));
    plantFile(control.preparing(), kToken);
    EXPECT_TRUE(fire(state, control.url, true));  // prepared is not active
    // Moves the same token from the preparing name to the active one. From here on it can be read,
    // and an accepted signal can be tied to it.
    fs::rename(control.preparing(), control.active());
    EXPECT_TRUE(fire(state, control.url, false));  // not accepted: signal again
    EXPECT_TRUE(fire(state, control.url, true));
    EXPECT_EQ(state.acceptedGeneration(), kToken);
    EXPECT_FALSE(fire(state, control.url, true));  // accepted for this token: quiet
    EXPECT_FALSE(fire(state, control.url, true));

    // The reprojection completed: every marker is gone.
    fs::remove(control.inFlight());
    fs::remove(control.active());
    EXPECT_FALSE(fire(state, control.url, true));
    EXPECT_EQ(state.acceptedGeneration(), std::nullopt);
    EXPECT_FALSE(state.attemptActive());
}

TEST(ProjectionRefreshSignalState, AcceptedTokens) {
    const std::string t = kToken;
    const std::string other = "00000000-0000-4000-8000-000000000000";
    ProjectionRefreshSignalState state;
    EXPECT_TRUE(state.shouldSignal(t));

    ASSERT_TRUE(state.beginIfIdle());
    state.finish(true, t, false);
    EXPECT_FALSE(state.shouldSignal(t));
    // Acceptance holds for one token only, so a new reprojection with another token is signalled
    // at once.
    EXPECT_TRUE(state.shouldSignal(other));
    EXPECT_EQ(state.acceptedGeneration(), t);

    // Not accepted: the previously accepted token stays.
    ASSERT_TRUE(state.beginIfIdle());
    state.finish(false, other, false);
    EXPECT_EQ(state.acceptedGeneration(), t);
    // Accepted without a token: nothing to remember.
    state.finish(true, std::nullopt, false);
    EXPECT_EQ(state.acceptedGeneration(), t);

    // shouldSignal is more than a query: asked without a token, it also forgets the accepted one.
    // That is why the same t is due for a signal again two lines later.
    EXPECT_TRUE(state.shouldSignal(std::nullopt));
    EXPECT_EQ(state.acceptedGeneration(), std::nullopt);
    EXPECT_TRUE(state.shouldSignal(t));

    state.finish(true, t, false);
    // The request to forget wins over the acceptance. Neither the earlier t nor the newly accepted
    // token is remembered afterwards.
    state.finish(true, other, true);
    EXPECT_EQ(state.acceptedGeneration(), std::nullopt);
}

}  // namespace
}  // namespace orvel::sync_model::projection_refresh_signals_tests
