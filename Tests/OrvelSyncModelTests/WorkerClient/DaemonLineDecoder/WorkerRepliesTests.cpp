/*
 * Checks how DaemonLineDecoder reads the replies about reviews, search hits, the broker, scopes
 * and activity history, and how thrown errors are sorted into unsupported requests and real
 * failures. Literal reply lines go in, and decoded structs or exact protocol errors are compared
 * on the way out. Display fields mostly have defaults, while identifiers, tokens and epochs must
 * be present and well typed. Where a table covers several decoders or throw sites, each row holds
 * a callable that the loop runs, so that one loop can serve calls with different return types.
 */
#include <gtest/gtest.h>

#include "OrvelSyncModel/ActivityHistory.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonError.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonLineDecoder/DaemonLineDecoder.hpp"
#include "OrvelSyncModelTests/ThrownError.hpp"

namespace orvel::sync_model::worker_replies_tests {
namespace {

using D = DaemonLineDecoder;
using E = DaemonProtocolError;

// The result is inserted as raw JSON. Expected messages that quote the received line are built
// with this same function, so both sides of the comparison keep the same bytes.
std::string ok(const std::string& result) { return R"({"ok":true,"result":)" + result + "}"; }

TEST(ReviewReplies, DefaultsAndFailures) {
    // Only reviewId is required. The first review shows the defaults: an empty run, its own id as
    // title, state open and an unsatisfied gate.
    EXPECT_EQ(D::decodeReviews(ok(R"([{"reviewId":"rv1"},{"reviewId":"rv2","runId":"run","title":"T","state":"merged","gateSatisfied":true}])")),
              (std::vector<ReviewSummary>{{"rv1", "", "rv1", "open", false}, {"rv2", "run", "T", "merged", true}}));
    // A value of the wrong type counts as absent: the title 5 falls back to the id r, and the gate
    // "yes" to false.
    EXPECT_EQ(D::decodeReview(ok(R"({"reviewId":"r","title":5,"gateSatisfied":"yes"})")),
              (ReviewSummary{"r", "", "r", "open", false}));
    EXPECT_PROTOCOL_ERROR(D::decodeReview(ok("[]")), E::malformedReply("review is not an object"));
    EXPECT_PROTOCOL_ERROR(D::decodeReviews(ok("{}")), E::malformedReply("review.list result is not an array: " + ok("{}")));
    // The first review is valid, yet the second has no reviewId and fails the whole list.
    EXPECT_PROTOCOL_ERROR(D::decodeReviews(ok(R"([{"reviewId":"a"},{"title":"b"}])")), E::missingField("reviewId"));
}

TEST(SearchReplies, DefaultsAndFailures) {
    // As with reviews, a hit without a title shows its id, while a missing summary stays empty.
    EXPECT_EQ(D::decodeOmniHits(ok(R"([{"id":"h1"},{"id":"h2","title":"T","summary":"S","verified":true}])")),
              (std::vector<OmniHit>{{"h1", "h1", "", false}, {"h2", "T", "S", true}}));
    // The id has no fallback, so a number in its place is reported as a missing field and is not
    // turned into text.
    EXPECT_PROTOCOL_ERROR(D::decodeOmniHits(ok(R"([{"id":3}])")), E::missingField("id"));
    EXPECT_PROTOCOL_ERROR(D::decodeOmniHits(ok(R"([null])")), E::malformedReply("hit is not an object"));
    EXPECT_PROTOCOL_ERROR(D::decodeOmniHits(ok("{}")), E::malformedReply("omni.search result is not an array: " + ok("{}")));
}

TEST(BrokerReplies, Defaults) {
    EXPECT_EQ(D::decodeBroker(ok("{}")), (BrokerStatus{false, 0, ""}));
    EXPECT_EQ(D::decodeBroker(ok(R"({"brokered":true,"tripwireHits":2.0,"detail":"d"})")), (BrokerStatus{true, 2, "d"}));
    // A fractional number of hits is cut to 2. One that no integer can hold becomes the default 0
    // and raises no error, unlike the required vaultEpoch further down.
    EXPECT_EQ(D::decodeBroker(ok(R"({"tripwireHits":2.5})")).tripwireHits, 2);
    EXPECT_EQ(D::decodeBroker(ok(R"({"tripwireHits":1e300})")).tripwireHits, 0);
}

TEST(ScopeReplies, RequiredFields) {
    EXPECT_EQ(D::decodeProvision(ok(R"({"status":"ready","scopeId":"s"})")), (ProvisionResult{"ready", "s"}));
    EXPECT_EQ(D::decodeRecoveryPrepare(ok(R"({"phrase":"p","kit":"k","scopeId":"s"})")),
              (RecoveryPrepareResult{"p", "k", "s"}));
    EXPECT_EQ(D::decodeRecoverScope(ok(R"({"status":"ok","scopeId":"s","providerId":"pv"})")),
              (RecoveryEnrollResult{"ok", "s", "pv"}));
    EXPECT_EQ(D::decodeEnrollRequest(ok(R"({"requestToken":"t","keyId":"k","pendingPath":"/p"})")),
              (EnrollRequestResult{"t", "k", "/p"}));
    // The recipient count is the length of the array, whatever its elements hold: three empty
    // objects give 3. An object in place of the array, or no recipients at all, gives 0, as the
    // next two checks show.
    EXPECT_EQ(D::decodeEnrollDevice(ok(R"({"grantToken":"g","scopeId":"s","vaultEpoch":4,"recipients":[{},{},{}]})")),
              (EnrollDeviceResult{"g", "s", 4, 3}));
    EXPECT_EQ(D::decodeEnrollDevice(ok(R"({"grantToken":"g","scopeId":"s","vaultEpoch":4,"recipients":{}})")).recipientCount, 0);
    EXPECT_EQ(D::decodeEnrollDevice(ok(R"({"grantToken":"g","scopeId":"s","vaultEpoch":4})")).recipientCount, 0);
    // The third field of the result is optional and empty when the reply lacks it.
    EXPECT_EQ(D::decodeEnrollFinish(ok(R"({"scopeId":"s","vaultEpoch":7})")), (EnrollFinishResult{"s", 7, ""}));
    EXPECT_EQ(D::decodeEnrollDevice(ok(R"({"grantToken":"g","scopeId":"s","vaultEpoch":1.5})")).vaultEpoch, 1);
    // Discarding returns nothing to read, so a null result is enough; the error reply below must
    // still throw.
    EXPECT_NO_THROW(D::decodeRecoveryDiscard(ok("null")));
    EXPECT_PROTOCOL_ERROR(D::decodeRecoveryDiscard(R"({"ok":false,"error":"scope_locked"})"), E::scopeLocked());

    struct Case {
        // Returns void, so every lambda drops its decoded value and only the thrown error counts.
        std::function<void()> decode;
        DaemonProtocolError error;
    };
    // In most rows just one required field is left out, so the error must name that field. The
    // epoch 1e19 is present but larger than the biggest signed 64-bit integer, about 9.22e18, and
    // is therefore reported as missing, while 1.5 above is merely cut to 1.
    const std::vector<Case> cases = {
        {[] { D::decodeProvision(ok(R"({"scopeId":"s"})")); }, E::missingField("status")},
        {[] { D::decodeProvision(ok(R"({"status":"s"})")); }, E::missingField("scopeId")},
        {[] { D::decodeRecoveryPrepare(ok(R"({"kit":"k","scopeId":"s"})")); }, E::missingField("phrase")},
        {[] { D::decodeRecoveryPrepare(ok(R"({"phrase":"p","scopeId":"s"})")); }, E::missingField("kit")},
        {[] { D::decodeRecoveryPrepare(ok("[]")); }, E::malformedReply("recovery.prepare result is not an object")},
        {[] { D::decodeRecoverScope(ok("7")); }, E::malformedReply("recover.scope result is not an object")},
        {[] { D::decodeRecoverScope(ok(R"({"status":"s","scopeId":"s"})")); }, E::missingField("providerId")},
        {[] { D::decodeEnrollRequest(ok(R"({"requestToken":"t","keyId":"k"})")); }, E::missingField("pendingPath")},
        {[] { D::decodeEnrollDevice(ok(R"({"scopeId":"s","vaultEpoch":1})")); }, E::missingField("grantToken")},
        {[] { D::decodeEnrollDevice(ok(R"({"grantToken":"g","scopeId":"s","vaultEpoch":1e19})")); }, E::missingField("vaultEpoch")},
        {[] { D::decodeEnrollFinish(ok(R"({"scopeId":"s"})")); }, E::missingField("vaultEpoch")},
    };
    for (const auto& c : cases) EXPECT_PROTOCOL_ERROR(c.decode(), c.error);
}

TEST(ActivityHistoryReplies, FindsEventsInResultOrBesideOk) {
    const std::string event = R"({"repo":"r","event":{"direction":"up","files":2,"ms":10,"atMs":1700000000000}})";
    const ActivityHistoryEntry expected{"r", SyncActivityEvent{SyncDirection::up, 2, 10, UnixTime{1700000000.0}}};
    // The events are accepted at either of two places. The next lines show that a result which is
    // an empty object or null does not hide the events beside "ok".
    EXPECT_EQ(D::decodeActivityHistory(ok(R"({"events":[)" + event + "]}")), std::vector{expected});
    EXPECT_EQ(D::decodeActivityHistory(R"({"ok":true,"events":[)" + event + "]}"), std::vector{expected});
    EXPECT_EQ(D::decodeActivityHistory(R"({"ok":true,"result":{},"events":[]})"), std::vector<ActivityHistoryEntry>{});
    EXPECT_EQ(D::decodeActivityHistory(R"({"ok":true,"result":null,"events":[)" + event + "]}"), std::vector{expected});
    // "events" inside "result" wins over the one beside "ok".
    EXPECT_EQ(D::decodeActivityHistory(R"({"ok":true,"result":{"events":[]},"events":[)" + event + "]}"),
              std::vector<ActivityHistoryEntry>{});
    // The id joins repo, direction and time in seconds. A whole number of seconds keeps its ".0",
    // so 1700000000000 ms ends in 1700000000.0, and 1.25 stays 1.25. Two events of one repo with
    // equal direction and time get equal ids, whatever their file counts.
    EXPECT_EQ(expected.id(), "r#up@1700000000.0");
    EXPECT_EQ((ActivityHistoryEntry{"r", SyncActivityEvent{SyncDirection::down, 1, 1, UnixTime{1.25}}}).id(), "r#down@1.25");

    struct Case {
        std::string line;
        DaemonProtocolError error;
    };
    // A line that is not JSON comes back as the error text itself. A reply with ok false and no
    // error text gets a fixed one. A bare array as result is not taken for the events, and unlike
    // the activity of a repo entry, an event that is idle or lacks ms fails the whole reply here.
    const std::vector<Case> cases = {
        {"nope", E::malformedReply("nope")},
        {R"({"events":[]})", E::malformedReply(R"(missing 'ok': {"events":[]})")},
        {R"({"ok":false,"error":"scope_locked"})", E::daemonError("scope_locked")},
        {R"({"ok":false})", E::daemonError("unknown daemon error")},
        {ok("{}"), E::missingField("events")},
        {ok("[" + event + "]"), E::missingField("events")},
        {ok(R"({"events":[5]})"), E::malformedReply("activity.history entry is not an object")},
        {ok(R"({"events":[{"event":{}}]})"), E::missingField("repo")},
        {ok(R"({"events":[{"repo":"r","event":{"direction":"idle","files":1,"ms":1,"atMs":1}}]})"), E::missingField("event")},
        {ok(R"({"events":[{"repo":"r","event":{"direction":"up","files":1,"atMs":1}}]})"), E::missingField("event")},
    };
    for (const auto& c : cases) EXPECT_PROTOCOL_ERROR(D::decodeActivityHistory(c.line), c.error) << c.line;
}

// The wanted distinction is whether the worker does not know a request or knows it and failed.
TEST(UnsupportedErrors, TellAnOlderWorkerFromAFailure) {
    struct Case {
        std::function<void()> raise;
        bool unsupported;
    };
    // In the text of a daemon error, unknown_method counts even behind a prefix, as in
    // "bad_request: unknown_method", while unsupported counts at the start but not in "operation
    // unsupported". Case matters. The same words in a missingField error or a plain runtime_error
    // do not count, so the kind of the error is looked at as well as its text.
    const std::vector<Case> cases = {
        {[] { throw DaemonError::unsupported(); }, true},
        {[] { throw DaemonError::daemonUnreachable(); }, false},
        {[] { throw E::daemonError("unknown_method: review.list"); }, true},
        {[] { throw E::daemonError("bad_request: unknown_method"); }, true},
        {[] { throw E::daemonError("unsupported: broker"); }, true},
        {[] { throw E::daemonError("operation unsupported"); }, false},
        {[] { throw E::daemonError("Unknown_Method"); }, false},
        {[] { throw E::missingField("unknown_method"); }, false},
        {[] { throw std::runtime_error("unsupported"); }, false},
    };
    for (const auto& c : cases) {
        try {
            c.raise();
        } catch (const std::exception& e) {
            EXPECT_EQ(isDaemonUnsupportedError(e), c.unsupported) << e.what();
            // The history's own question must give the same answer as the general one for every
            // row.
            EXPECT_EQ(ActivityHistory::isOlderDaemon(e), c.unsupported) << e.what();
        }
    }
}

}  // namespace
}  // namespace orvel::sync_model::worker_replies_tests
