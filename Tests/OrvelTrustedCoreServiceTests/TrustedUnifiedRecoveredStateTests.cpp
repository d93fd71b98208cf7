#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "OrvelTrustedCoreService/TrustedUnifiedCanonical.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedRecoveredState.hpp"
#include "OrvelTrustedCoreServiceTests/UnifiedRecordTestSupport.hpp"

namespace orvel::trusted_core_service::unified_recovered_state_tests {

using namespace unified_record_test_support;
using JsonCase = platform::json::JsonError::Case;
using Owner = trusted_core::TrustedProjectionWriteAssemblyOwner;

TrustedUnifiedPublishedView viewOf(const std::string& hash) {
    return TrustedUnifiedPublishedView{hash, repeated('9'), repeated('8')};
}

// One entry in every table, and every optional field present.
TrustedUnifiedRecoveredState populatedState() {
    TrustedUnifiedRecoveredState state;
    state.enrollment = TrustedUnifiedEnrollment{2,
                                                "authority-1",
                                                "account-1",
                                                "checkout-1",
                                                "namespace-1",
                                                repeated('1'),
                                                repeated('2'),
                                                "approval-1",
                                                "com.quillbank.mount-adapter",
                                                *Uuid::parse("6F1C2B9E-8D4A-4E3B-9C7D-5A2E1F0B3C4D"),
                                                repeated('3'),
                                                repeated('a'),
                                                repeated('5'),
                                                repeated('6'),
                                                18446744073709551613ULL,
                                                repeated('7')};
    state.publishedView = viewOf(repeated('a'));
    state.allocatedInodeHighWater = 18446744073709551613ULL;
    state.nextInode = 18446744073709551614ULL;
    state.protectedViews.emplace(repeated('a'), viewOf(repeated('a')));
    state.mounts.emplace("mount-1", TrustedUnifiedMountState{"mount-1", repeated('b'), repeated('c'), std::nullopt,
                                                             repeated('d'), repeated('e'), false, false});
    state.provisionalMounts.emplace(
        "provisional-1", TrustedUnifiedProvisionalMountState{"provisional-1", "mount-2", repeated('b'), repeated('c'),
                                                             repeated('d'), repeated('e'), repeated('f'), "lease-2",
                                                             5, true});
    state.leases.emplace("lease-1", TrustedUnifiedLeaseState{"lease-1", "mount-1", repeated('a'), 100, false});
    const TrustedUnifiedReplayKey key{repeated('c'), "overlay.write", "request-1700000000000-" + repeated('a'), 3};
    TrustedUnifiedReplayResult answer;
    answer.ok = true;
    answer.message = "written";
    state.replays.emplace(key.keyHash(),
                          TrustedUnifiedReplayState{key, repeated('d'), answer,
                                                    TrustedUnifiedReplayRetention::retainedUntilAcknowledged,
                                                    std::nullopt, std::nullopt, 4, {1700000000000, key.stableID}});
    auto retired = key;
    retired.chunkIndex = 2;
    state.replayTombstones.emplace(retired.keyHash(), TrustedUnifiedReplayTombstone{retired, repeated('d'), 3,
                                                                                    {1700000000000, key.stableID}});
    state.replayFloor = TrustedUnifiedReplayCursor::floor(1699999999999);
    state.openPins.emplace("open-1", TrustedUnifiedOpenPinState{"open-1", "mount-1", "lease-1", repeated('a'), "n-2", 2,
                                                                "n-2", trusted_ipc::TrustedVolumeOpenMode::read, 0644,
                                                                repeated('b'), repeated('c'), 1, 2});
    const auto successor = TrustedUnifiedProjectionSuccessor::make(
        repeated('7'), repeated('8'), repeated('a'), viewOf(repeated('a')), viewOf(repeated('b')),
        viewOf(repeated('a')), TrustedUnifiedProjectionSuccessor::Outcome::aborted);
    state.pendingProjectionReceipts.emplace(repeated('7'),
                                            TrustedUnifiedProjectionCommitReceipt::of(successor, "d-2", 6));
    state.pendingWriteAssemblyOwnerRetirements = {Owner{"mount-1", "lease-1"}, Owner{"mount-1", std::nullopt}};
    state.consumedAuthorityReceipts.emplace(
        "receipt-1", TrustedUnifiedAuthorityReceiptConsumption{"receipt-1", "repo-1", "sync.restore", 3, repeated('4'),
                                                               Bytes{1, 2}, repeated('5'), true});
    state.authorityEpochHighWater.emplace("repo-1", 3);
    state.appliedDecisionHashes.emplace("d-2", TrustedUnifiedAppliedDecisionState{"d-2", repeated('6'), 6});
    return state;
}

TEST(TrustedUnifiedRecoveredState, EmptyStateWritesItsTwelveMembers) {
    const TrustedUnifiedRecoveredState empty;
    EXPECT_EQ(TrustedUnifiedCanonical::data(empty),
              "{\"appliedDecisionHashes\":{},\"authorityEpochHighWater\":{},\"consumedAuthorityReceipts\":{},"
              "\"leases\":{},\"mounts\":{},\"openPins\":{},\"pendingProjectionReceipts\":{},"
              "\"pendingWriteAssemblyOwnerRetirements\":[],\"protectedViews\":{},\"provisionalMounts\":{},"
              "\"replays\":{},\"replayTombstones\":{}}");
    expectCanonicalRoundTrip(empty);
}

TEST(TrustedUnifiedRecoveredState, EveryFieldRoundTrips) {
    const auto state = populatedState();
    expectCanonicalRoundTrip(state);
    const std::string bytes = TrustedUnifiedCanonical::data(state);
    EXPECT_NE(bytes.find("\"replayFloor\":{\"milliseconds\":1699999999999,\"requestID\":\"\xf4\x8f\xbf\xbf\"}"),
              std::string::npos);
    EXPECT_NE(bytes.find("\"nextInode\":18446744073709551614,"), std::string::npos);
    auto withoutFloor = state;
    withoutFloor.replayFloor.reset();
    EXPECT_EQ(TrustedUnifiedCanonical::data(withoutFloor).find("replayFloor"), std::string::npos);
    expectCanonicalRoundTrip(withoutFloor);

    auto released = state;
    released.leases.at("lease-1").released = true;
    EXPECT_FALSE(released == state);
}

TEST(TrustedUnifiedRecoveredState, RequiresEveryTableButNotTheOptionals) {
    const Json object = Json::parse(TrustedUnifiedCanonical::data(populatedState()));
    const std::vector<std::string> optional{"enrollment", "publishedView", "allocatedInodeHighWater", "nextInode",
                                            "replayFloor"};
    for (const auto& [key, value] : object.items()) {
        Json without = object;
        without.erase(key);
        const std::string text = TrustedUnifiedCanonical::encodeJson(without);
        if (std::find(optional.begin(), optional.end(), key) != optional.end()) {
            EXPECT_NO_THROW((void)TrustedUnifiedCanonical::decode<TrustedUnifiedRecoveredState>(text)) << key;
        } else {
            EXPECT_EQ(decodeFailure<TrustedUnifiedRecoveredState>(text), JsonCase::missingKey) << key;
        }
    }
    EXPECT_EQ(object.size(), 17u);
}

// A null optional member is an absent one; a member with another name is
// not read; a table, or the owner list, that is null is a wrong type. The
// inode counters and the epoch table are read as exact integers only.
TEST(TrustedUnifiedRecoveredState, ReadsNullOptionalsAsAbsentAndSkipsOtherMembers) {
    using S = TrustedUnifiedRecoveredState;
    const auto state = populatedState();
    const Json object = Json::parse(TrustedUnifiedCanonical::data(state));
    const std::vector<std::pair<std::string, void (*)(S&)>> optionals{
        {"enrollment", [](S& s) { s.enrollment.reset(); }},
        {"publishedView", [](S& s) { s.publishedView.reset(); }},
        {"allocatedInodeHighWater", [](S& s) { s.allocatedInodeHighWater.reset(); }},
        {"nextInode", [](S& s) { s.nextInode.reset(); }},
        {"replayFloor", [](S& s) { s.replayFloor.reset(); }},
    };
    for (const auto& [key, reset] : optionals) {
        Json withNull = object;
        withNull[key] = nullptr;
        auto expected = state;
        reset(expected);
        const auto decoded = TrustedUnifiedCanonical::decode<S>(TrustedUnifiedCanonical::encodeJson(withNull));
        EXPECT_EQ(decoded, expected) << key;
        EXPECT_EQ(TrustedUnifiedCanonical::data(decoded), TrustedUnifiedCanonical::data(expected)) << key;
    }

    Json withOthers = object;
    withOthers["checkpointSequence"] = 12;
    withOthers["Mounts"] = Json::object();
    const auto decoded = TrustedUnifiedCanonical::decode<S>(TrustedUnifiedCanonical::encodeJson(withOthers));
    EXPECT_EQ(decoded, state);
    EXPECT_EQ(TrustedUnifiedCanonical::data(decoded), TrustedUnifiedCanonical::data(state));

    for (const auto& [key, value] : object.items()) {
        if (!value.is_object() && !value.is_array()) continue;
        if (key == "enrollment" || key == "publishedView" || key == "replayFloor") continue;
        Json withNull = object;
        withNull[key] = nullptr;
        EXPECT_EQ(decodeFailure<S>(TrustedUnifiedCanonical::encodeJson(withNull)), JsonCase::wrongType) << key;
    }

    const struct {
        const char* pointer;
        const char* number;
    } inexact[] = {
        {"/nextInode", "1.8446744073709552e19"},
        {"/allocatedInodeHighWater", "18446744073709551613.0"},
        {"/authorityEpochHighWater/repo-1", "3.0"},
        {"/appliedDecisionHashes/d-2/sequence", "6e0"},
    };
    for (const auto& [pointer, number] : inexact) {
        Json changed = object;
        changed[Json::json_pointer(pointer)] = 0;
        std::string text = TrustedUnifiedCanonical::encodeJson(changed);
        const std::string path = pointer;
        const std::string member = "\"" + path.substr(path.rfind('/') + 1) + "\":0";
        const auto at = text.find(member);
        ASSERT_NE(at, std::string::npos) << pointer;
        text.replace(at + member.size() - 1, 1, number);
        EXPECT_EQ(decodeFailure<S>(text), JsonCase::fractional) << pointer;
    }
}

// The owner set is written sorted by mount, then lease (an absent lease as
// the empty text), whatever order the owners were added in; a set that a
// hash table iterated would write the same state in a different order from
// one run to the next.
TEST(TrustedUnifiedRecoveredState, WritesOwnersSortedWhateverTheirInsertionOrder) {
    const std::vector<Owner> owners{Owner{"mount-2", std::nullopt}, Owner{"mount-1", "lease-2"},
                                    Owner{"mount-1", std::nullopt}, Owner{"mount-1", "lease-10"},
                                    Owner{"mount-10", "lease-1"}};
    TrustedUnifiedRecoveredState forward;
    for (const auto& owner : owners) forward.pendingWriteAssemblyOwnerRetirements.insert(owner);
    TrustedUnifiedRecoveredState backward;
    for (auto owner = owners.rbegin(); owner != owners.rend(); ++owner) {
        backward.pendingWriteAssemblyOwnerRetirements.insert(*owner);
    }
    const std::string bytes = TrustedUnifiedCanonical::data(forward);
    EXPECT_EQ(TrustedUnifiedCanonical::data(backward), bytes);
    EXPECT_NE(
        bytes.find(
            "\"pendingWriteAssemblyOwnerRetirements\":[{\"mountID\":\"mount-1\"},"
            "{\"leaseID\":\"lease-10\",\"mountID\":\"mount-1\"},{\"leaseID\":\"lease-2\",\"mountID\":\"mount-1\"},"
            "{\"leaseID\":\"lease-1\",\"mountID\":\"mount-10\"},{\"mountID\":\"mount-2\"}]"),
        std::string::npos)
        << bytes;
    expectCanonicalRoundTrip(forward);

    // A repeated owner reads back once; those bytes were not canonical.
    const std::string first = "[{\"mountID\":\"mount-1\"},";
    std::string repeatedOwner = bytes;
    repeatedOwner.insert(repeatedOwner.find(first) + first.size(), "{\"mountID\":\"mount-1\"},");
    const auto decoded = TrustedUnifiedCanonical::decode<TrustedUnifiedRecoveredState>(repeatedOwner);
    EXPECT_EQ(decoded, forward);
    EXPECT_EQ(TrustedUnifiedCanonical::data(decoded), bytes);
}

TEST(TrustedUnifiedRecoveredState, TablesFollowTheWritersCollation) {
    TrustedUnifiedRecoveredState state;
    const std::string nine = "09" + repeated('f', 62);
    const std::string oneA = "1a" + repeated('0', 62);
    state.protectedViews.emplace(nine, viewOf(nine));
    state.protectedViews.emplace(oneA, viewOf(oneA));
    for (const char* id : {"mount-10", "mount-9"}) {
        state.mounts.emplace(id, TrustedUnifiedMountState{id, repeated('b'), std::nullopt, std::nullopt, std::nullopt,
                                                          repeated('e'), false, true});
    }
    const std::string bytes = TrustedUnifiedCanonical::data(state);
    EXPECT_LT(bytes.find("\"" + oneA + "\":"), bytes.find("\"" + nine + "\":"));
    EXPECT_LT(bytes.find("\"mount-9\":"), bytes.find("\"mount-10\":"));
    expectCanonicalRoundTrip(state);
}

}  // namespace orvel::trusted_core_service::unified_recovered_state_tests
