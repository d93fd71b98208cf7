/*
 * Feeds hand-written reply lines to the static decoders of DaemonLineDecoder and compares the
 * decoded repo states, entries, activity and settings, or the exact protocol error thrown. Two
 * small helpers build the lines: one wraps a result in a successful reply, the other writes one
 * repo entry around a given state. Most tests walk a table of rows, each pairing a JSON fragment
 * with its expected outcome and streaming the fragment so that a failing row can be found.
 * Together the rows draw the line between fields that must be right, where one bad value fails the
 * whole reply, and fields that fall back to a default or are dropped.
 */
#include <gtest/gtest.h>

#include "OrvelSyncModel/WorkerClient/DaemonLineDecoder/DaemonLineDecoder.hpp"
#include "OrvelSyncModelTests/ThrownError.hpp"

namespace orvel::sync_model::status_replies_tests {
namespace {

using D = DaemonLineDecoder;
using E = DaemonProtocolError;
using Json = D::Json;

// Splices the result in as raw JSON, so a string result must bring its own quotes: ok("[]") gives
// {"ok":true,"result":[]}. Several expected error texts quote the full line, so changing the
// spacing or key order here changes those texts too.
std::string ok(const std::string& result) { return R"({"ok":true,"result":)" + result + "}"; }

// The state is raw JSON as well, and extra goes directly behind it, so a non-empty extra must
// start with a comma. The fixed r1, Notes and /p are the values that the list assertions expect
// back.
std::string entry(const std::string& state, const std::string& extra = "") {
    return R"({"repoID":"r1","name":"Notes","localPath":"/p","state":)" + state + extra + "}";
}

TEST(StatusReplies, ReadsEntriesInOrder) {
    // The first entry carries a boolean pathRestore and a string lineDiff. Only a real JSON true
    // sets such a flag, so "yes" decodes to false and does not fail the entry.
    const auto list = D::decodeStatus(ok("[" + entry(R"({"tag":"live"})", R"(,"pathRestore":true,"lineDiff":"yes")") +
                                         "," + entry(R"({"tag":"behind","count":3,"fromMachine":"studio"})") + "]"));
    // Stops the test here on a wrong size, since indexing a shorter vector below would be
    // undefined behaviour.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0], (RepoStatus{"r1", "Notes", "/p", RepoSyncState::live(), std::nullopt, true, false}));
    EXPECT_EQ(list[1].state, RepoSyncState::behind(3, "studio"));
    EXPECT_TRUE(D::decodeStatus(ok("[]")).empty());
    // The list and add replies use the same entry shape as the status reply; add takes a single
    // entry object and not an array.
    EXPECT_EQ(D::decodeRepoList(ok("[" + entry(R"({"tag":"offline"})") + "]")).at(0).state, RepoSyncState::offline());
    EXPECT_EQ(D::decodeRepoAdd(ok(entry(R"({"tag":"local"})"))).state, RepoSyncState::localOnly());
}

// Fractions are cut toward zero, so 3.9 becomes 3 and 1.2 becomes 1. The live entry in front shows
// that a fractional count costs neither its own entry nor its neighbours.
TEST(StatusReplies, AFractionalCountIsTruncatedAndKeepsTheList) {
    const auto list = D::decodeStatus(ok("[" + entry(R"({"tag":"live"})") + "," +
                                         entry(R"({"tag":"behind","count":3.9,"fromMachine":"studio"})") + "," +
                                         entry(R"({"tag":"conflict","count":1.2})") + "]"));
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].state, RepoSyncState::live());
    EXPECT_EQ(list[1].state, RepoSyncState::behind(3, "studio"));
    EXPECT_EQ(list[2].state, RepoSyncState::conflict(1));
    // A count that no integer holds still fails the list as a whole.
    EXPECT_PROTOCOL_ERROR(D::decodeStatus(ok("[" + entry(R"({"tag":"live"})") + "," +
                                             entry(R"({"tag":"conflict","count":1e300})") + "]")),
                          E::missingField("conflict.count"));
}

TEST(StatusReplies, StateTags) {
    // Each row sets exactly one of value and error; the loop picks its branch by value and
    // dereferences error without a check, so a row with neither would be undefined behaviour.
    struct Case {
        const char* state;
        std::optional<RepoSyncState> value;
        std::optional<DaemonProtocolError> error;
    };
    // Negative counts pass through, and -0.5 is cut to 0. The value 9223372036854775808 is 2^63,
    // one above the largest signed 64-bit integer, and -9223372036854775809 is one below the
    // smallest; both are reported as a missing field, the same as a string or absent count. When
    // count and fromMachine are both absent, count is the one named, so the order of the checks
    // shows in the error. Tags are compared with case, and an unused key such as the count of
    // offline is ignored.
    const std::vector<Case> cases = {
        {R"({"tag":"live"})", RepoSyncState::live(), std::nullopt},
        {R"({"tag":"syncing"})", RepoSyncState::syncing(), std::nullopt},
        {R"({"tag":"local"})", RepoSyncState::localOnly(), std::nullopt},
        {R"({"tag":"offline","count":"ignored"})", RepoSyncState::offline(), std::nullopt},
        {R"({"tag":"behind","count":3,"fromMachine":""})", RepoSyncState::behind(3, ""), std::nullopt},
        {R"({"tag":"behind","count":-2,"fromMachine":"m"})", RepoSyncState::behind(-2, "m"), std::nullopt},
        {R"({"tag":"conflict","count":2.0})", RepoSyncState::conflict(2), std::nullopt},
        {R"({"tag":"Live"})", std::nullopt, E::malformedReply("unknown state tag: Live")},
        {R"({"tag":7})", std::nullopt, E::missingField("state.tag")},
        {R"({})", std::nullopt, E::missingField("state.tag")},
        {R"({"tag":"behind","fromMachine":"m"})", std::nullopt, E::missingField("behind.count")},
        {R"({"tag":"behind"})", std::nullopt, E::missingField("behind.count")},
        {R"({"tag":"behind","count":3.9,"fromMachine":"m"})", RepoSyncState::behind(3, "m"), std::nullopt},
        {R"({"tag":"conflict","count":-0.5})", RepoSyncState::conflict(0), std::nullopt},
        {R"({"tag":"behind","count":1e300,"fromMachine":"m"})", std::nullopt, E::missingField("behind.count")},
        {R"({"tag":"behind","count":3})", std::nullopt, E::missingField("behind.fromMachine")},
        {R"({"tag":"conflict","count":"2"})", std::nullopt, E::missingField("conflict.count")},
        {R"({"tag":"conflict","count":9223372036854775808})", std::nullopt, E::missingField("conflict.count")},
        {R"({"tag":"conflict","count":-9223372036854775809})", std::nullopt, E::missingField("conflict.count")},
        {R"({"tag":"behind","count":-9223372036854775809,"fromMachine":"m"})", std::nullopt,
         E::missingField("behind.count")},
    };
    for (const auto& c : cases) {
        const std::string line = ok(c.state);
        if (c.value) {
            EXPECT_EQ(D::decodePull(line), *c.value) << c.state;
            // The same state must decode alike as a bare pull result and inside a status entry.
            // Rows with an error go through the pull decoder only.
            EXPECT_EQ(D::decodeStatus(ok("[" + entry(c.state) + "]")).at(0).state, *c.value) << c.state;
        } else {
            EXPECT_PROTOCOL_ERROR(D::decodePull(line), *c.error) << c.state;
        }
    }
}

TEST(StatusReplies, EntryFailures) {
    struct Case {
        std::string result;
        DaemonProtocolError error;
    };
    // The fourth row puts a good entry before one without a name: the error still wins and no
    // partial list comes back. The last row has a string where the state object belongs, which
    // names state itself and not state.tag.
    const std::vector<Case> cases = {
        {"{}", E::malformedReply(R"(sync.status result is not an array: {"ok":true,"result":{}})")},
        {"[3]", E::malformedReply("repo entry is not an object")},
        {R"([{"name":"n","localPath":"/p","state":{"tag":"live"}}])", E::missingField("repoID")},
        {"[" + entry(R"({"tag":"live"})") + R"(,{"repoID":"r","localPath":"/p","state":{"tag":"live"}}])",
         E::missingField("name")},
        {R"([{"repoID":"r","name":"n","state":{"tag":"live"}}])", E::missingField("localPath")},
        {"[" + entry(R"("live")") + "]", E::missingField("state")},
    };
    for (const auto& c : cases) EXPECT_PROTOCOL_ERROR(D::decodeStatus(ok(c.result)), c.error) << c.result;
    // A bad repo list is reported under the name sync.status, so the text does not tell which of
    // the two requests was answered.
    EXPECT_PROTOCOL_ERROR(D::decodeRepoList(ok("{}")),
                          E::malformedReply(R"(sync.status result is not an array: {"ok":true,"result":{}})"));
    EXPECT_PROTOCOL_ERROR(D::decodeRepoAdd(ok("[]")), E::malformedReply("repo entry is not an object"));
    // A pull result is the state object itself. Wrapped in a "state" key, the outer object has no
    // tag, hence state.tag.
    EXPECT_PROTOCOL_ERROR(D::decodePull(ok(R"({"state":{"tag":"live"}})")), E::missingField("state.tag"));
    for (const std::string result : {"[]", "null", R"("live")"}) {
        EXPECT_PROTOCOL_ERROR(D::decodePull(ok(result)),
                              E::malformedReply("sync.pull result is not an object: " + ok(result)))
            << result;
    }
}

// Activity is optional detail: a bad part is dropped, and if nothing usable is left the activity
// is nullopt while the entry stays in the list.
TEST(StatusReplies, ActivityNeverFailsTheEntry) {
    // The JSON below holds the same event with atMs 1700000000500, which divided by 1000 gives
    // 1700000000.5 seconds.
    const SyncActivityEvent event{SyncDirection::down, 4, 250, UnixTime{1700000000.5}};
    const std::string eventJson = R"({"direction":"down","files":4,"ms":250,"atMs":1700000000500})";
    struct Case {
        std::string activity;
        std::optional<SyncActivity> expected;
    };
    // An unknown phase is dropped while the direction stays. A files value of 2.5 becomes 2, but
    // 1e300 fits no integer and becomes nullopt. A direction of idle yields no direction, so that
    // activity survives only through a complete lastEvent; the one without ms is discarded and
    // takes the whole activity with it.
    const std::vector<Case> cases = {
        {R"({"direction":"up","phase":"pushing","files":10,"filesDone":4,"startedAtMs":1500,"lastEvent":)" + eventJson + "}",
         SyncActivity{SyncDirection::up, SyncActivity::Phase::pushing, 10, 4, UnixTime{1.5}, event}},
        {R"({"direction":"up","phase":"uploading"})",
         SyncActivity{SyncDirection::up, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
        {R"({"direction":"down","files":2.5,"filesDone":1e300})",
         SyncActivity{SyncDirection::down, std::nullopt, 2, std::nullopt, std::nullopt, std::nullopt}},
        {R"({"direction":"idle","lastEvent":)" + eventJson + "}",
         SyncActivity{std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, event}},
        {R"({"direction":"idle","lastEvent":{"direction":"down","files":4,"atMs":1}})", std::nullopt},
        {R"({"direction":"idle"})", std::nullopt},
        {R"({"direction":"UP"})", std::nullopt},
        {R"({"phase":"pushing"})", std::nullopt},
        {R"("up")", std::nullopt},
        {"null", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto list = D::decodeStatus(ok("[" + entry(R"({"tag":"syncing"})", R"(,"activity":)" + c.activity) + "]"));
        ASSERT_EQ(list.size(), 1u) << c.activity;
        EXPECT_EQ(list[0].activity, c.expected) << c.activity;
    }
}

// The same time written as 1234 and as 1234.0 must give equal events, since JSON parsers commonly
// keep integers and floating-point numbers apart.
TEST(StatusReplies, EventTimesAreMillisecondsOverAThousand) {
    const Json asInteger = Json::parse(R"({"direction":"up","files":1,"ms":2,"atMs":1234})");
    const Json asDouble = Json::parse(R"({"direction":"up","files":1,"ms":2,"atMs":1234.0})");
    EXPECT_EQ(D::decodeActivityEvent(&asInteger), D::decodeActivityEvent(&asDouble));
    EXPECT_EQ(D::decodeActivityEvent(&asInteger)->at, UnixTime{1.234});
    const Json idle = Json::parse(R"({"direction":"idle","files":1,"ms":2,"atMs":1})");
    EXPECT_EQ(D::decodeActivityEvent(&idle), std::nullopt);
    // The time is held as a floating-point number, so it has no integer range to leave: 1e300 ms
    // becomes 1e297 s, where a count of that size would be refused.
    const Json huge = Json::parse(R"({"direction":"up","files":1,"ms":2,"atMs":1e300})");
    EXPECT_EQ(D::decodeActivityEvent(&huge)->at, UnixTime{1e297});
}

TEST(StatusReplies, RemoveAndSettings) {
    EXPECT_EQ(D::decodeRepoRemove(ok(R"({"removed":true,"repoID":"r9"})")), "r9");
    // Only the boolean true confirms a removal; the string "true" is refused with the whole line
    // quoted in the error.
    const std::string stringRemoved = ok(R"({"removed":"true","repoID":"r9"})");
    EXPECT_PROTOCOL_ERROR(D::decodeRepoRemove(stringRemoved),
                          E::malformedReply("repo.remove result missing removed:true: " + stringRemoved));
    // An empty repoID counts as a missing one.
    EXPECT_PROTOCOL_ERROR(D::decodeRepoRemove(ok(R"({"removed":true,"repoID":""})")), E::missingField("repoID"));
    EXPECT_PROTOCOL_ERROR(D::decodeRepoRemove(ok("1")), E::malformedReply("repo.remove result is not an object: " + ok("1")));

    EXPECT_EQ(D::decodeSettings(ok("{}")), (RepoSettings{}));
    // Elements of watchedDirs that are not strings are skipped, so ["a",3,"b"] becomes a and b.
    EXPECT_EQ(D::decodeSettings(ok(R"({"watching":true,"encryptionTier":"ciphertext","watchedDirs":["a",3,"b"]})")),
              (RepoSettings{true, RepoSettings::EncryptionTier::ciphertext, {"a", "b"}}));
    // Settings fall back field by field: a tier in the wrong case and a watchedDirs that is no
    // array both leave the defaults. Only a result that is no object fails.
    EXPECT_EQ(D::decodeSettings(ok(R"({"encryptionTier":"CIPHERTEXT","watchedDirs":"a"})")), (RepoSettings{}));
    EXPECT_PROTOCOL_ERROR(D::decodeSettings(ok("[]")), E::malformedReply("repo.settings result is not an object: " + ok("[]")));
}

}  // namespace
}  // namespace orvel::sync_model::status_replies_tests
