// Refusals common to the four operations: a clock before 1970 and
// overlong mutation identifiers.

#include <gtest/gtest.h>

#include "OrvelTrustedCoreServiceTests/TrustedNativeUnifiedProtectedCoreAuthorityCartridgeLifecycle/TrustedNativeUnifiedProtectedCoreAuthorityCartridgeLifecycleTesting.hpp"

namespace orvel::trusted_core_service {
namespace native_authority_cartridge_lifecycle_tests {

// A backend clock before 1970 refuses every operation after the replay
// lookup, so a repeated commit is still answered.
TEST(NativeAuthorityCartridgeLifecycle, ClockBefore1970RefusesNewWorkButAnswersRepeats) {
    NativeAuthorityVolume volume;
    const auto provisional = prepare(volume);
    // Kept in a variable because the identical request is sent again later, to a backend that can
    // answer it from the replay table alone.
    const Request commit = cartridgeRequest(volume, Operation::commitCartridge, "commit", "m-1", {}, provisional);
    ASSERT_TRUE(sendAs(volume, commit).ok());
    // "m-2" stays provisional, so the late commit and abort below have a live mount to act on and
    // the clock is the reason they fail.
    const auto second = prepare(volume, "m-2");
    // The abort uses up its provisional mount, so it gets one of its own and leaves "m-2" alone.
    const Request abort =
        cartridgeRequest(volume, Operation::abortCartridge, "abort", "m-4", {}, prepare(volume, "m-4"));
    ASSERT_TRUE(sendAs(volume, abort).ok());
    // Sent after the commit of "m-1", so there is a committed mount for the recover to answer
    // with.
    const Request recover = cartridgeRequest(volume, Operation::recoverCartridge, "recover", "r-0",
                                             openCartridgePayload(enrolledCartridge(volume)));
    ASSERT_TRUE(sendAs(volume, recover).ok());
    // Has to equal the request that prepare(volume, "m-2") sent; the replayed flag checked near
    // the end holds only if it does.
    const Request preparedSecond = cartridgeRequest(volume, Operation::prepareCartridge, "prepare-m-2", "m-2",
                                                    openCartridgePayload(enrolledCartridge(volume)));

    // A second backend over the same stores whose own clock reads -1.
    const auto store = volume.storePointer();
    // Both backends share the stores, so the second one sees the replay entries and provisional
    // mounts made through the first.
    const auto view = volume.viewPointer();
    Authority early(
        store, view, [] { return std::int64_t{-1}; }, nullptr,
        [store, view](const TrustedUnifiedCommitPreflightReceipt& receipt) {
            TrustedProductionProjectionAuthority::verifyActivationBinding(receipt, *store, *view);
        });
    const auto decisions = stateOf(volume).appliedDecisionHashes.size();
    // These request IDs were not used before, so the replay lookup finds nothing and the work gets
    // as far as the clock.
    const std::vector<Request> fresh{
        cartridgeRequest(volume, Operation::prepareCartridge, "late-prepare", "m-3",
                         openCartridgePayload(enrolledCartridge(volume))),
        cartridgeRequest(volume, Operation::commitCartridge, "late-commit", "m-2", {}, second),
        cartridgeRequest(volume, Operation::abortCartridge, "late-abort", "m-2", {}, second),
        cartridgeRequest(volume, Operation::recoverCartridge, "late-recover", "r-1",
                         openCartridgePayload(enrolledCartridge(volume))),
    };
    for (const auto& request : fresh) {
        SCOPED_TRACE(request.operation());
        // Goes to the early backend directly; sendAs would use the volume's own backend with its
        // ordinary clock.
        const auto failure = dataPlaneFailure([&] { early.dataPlane(request, onesPeer()); });
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->code(), ErrorCode::unavailable);
    }
    EXPECT_EQ(stateOf(volume).appliedDecisionHashes.size(), decisions);

    // The repeated prepare is left out here because it follows another rule, tested below.
    for (const Request* sent : {&commit, &abort, &recover}) {
        SCOPED_TRACE(sent->operation());
        const Reply again = early.dataPlane(*sent, onesPeer());
        EXPECT_TRUE(again.ok());
        EXPECT_TRUE(again.fields().replayed);
        EXPECT_EQ(again.message(), sent->operation());
    }
    // The stored answer of a recover has to bring back the mount access too, not just the success
    // flag.
    EXPECT_TRUE(early.dataPlane(recover, onesPeer()).mountAccess().has_value());

    // A repeated prepare hands its provisional mount out only while the
    // store holds it at the backend's time, which no time before 1970 is.
    const auto failure = dataPlaneFailure([&] { early.dataPlane(preparedSecond, onesPeer()); });
    ASSERT_TRUE(failure);
    // The code is staleLease, not the unavailable of new work: the replay entry was found, and
    // handing out the provisional mount is what failed.
    EXPECT_EQ(*failure, Failure(ErrorCode::staleLease));
    // The same request at the volume's ordinary time is still replayed, so the refusal did not use
    // up or alter the stored answer.
    EXPECT_TRUE(sendAs(volume, preparedSecond).fields().replayed);
    EXPECT_EQ(stateOf(volume).appliedDecisionHashes.size(), decisions);
}

// A mutation identifier that would make a decision identifier longer than
// the store takes is refused before anything is written.
TEST(NativeAuthorityCartridgeLifecycle, RefusesOverlongMutationIdentifiers) {
    NativeAuthorityVolume volume;
    // A live provisional mount, so that the commit and abort cannot be refused for lack of one.
    const auto provisional = prepare(volume);
    const auto decisions = stateOf(volume).appliedDecisionHashes.size();
    // Even the shortest prefix is too much: "xpc-cartridge-abort-" has 20 characters, and 20 + 240
    // = 260 is above the 255 a decision identifier may have. With the 22 of the prepare prefix it
    // is 262.
    const std::string overlong = "m-" + std::string(238, '7');  // 240 characters: an identifier
    const std::vector<Request> requests{
        cartridgeRequest(volume, Operation::prepareCartridge, "long-prepare", overlong,
                         openCartridgePayload(enrolledCartridge(volume))),
        cartridgeRequest(volume, Operation::commitCartridge, "long-commit", overlong, {}, provisional),
        cartridgeRequest(volume, Operation::abortCartridge, "long-abort", overlong, {}, provisional),
        cartridgeRequest(volume, Operation::recoverCartridge, "long-recover", overlong,
                         openCartridgePayload(enrolledCartridge(volume))),
    };
    for (const auto& request : requests) {
        SCOPED_TRACE(request.operation());
        const auto failure = dataPlaneFailure([&] { sendAs(volume, request); });
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->code(), ErrorCode::invalidArgument);
        EXPECT_EQ(failure->message(), "");
    }
    EXPECT_EQ(stateOf(volume).appliedDecisionHashes.size(), decisions);
    // Exactly one covers both directions: the overlong prepare added no mount, and the overlong
    // commit and abort did not remove the existing one.
    EXPECT_EQ(stateOf(volume).provisionalMounts.size(), 1u);
}

}  // namespace native_authority_cartridge_lifecycle_tests
}  // namespace orvel::trusted_core_service
