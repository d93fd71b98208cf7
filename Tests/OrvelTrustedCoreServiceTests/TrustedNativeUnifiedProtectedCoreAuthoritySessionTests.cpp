#include <gtest/gtest.h>

#include "NativeAuthorityTestSupport.hpp"

namespace orvel::trusted_core_service {
namespace {

using namespace native_authority_test_support;

// A backend composed over an enrolled store and its projection serves: the
// activation check passed, health reports ready, and a mounted session's
// scope resolves to the genesis view for its peer only.
TEST(NativeAuthoritySession, ComposedBackendServesAMountedSession) {
    NativeAuthorityVolume volume;
    EXPECT_TRUE(volume.authority().preflightReceipt().has_value());
    EXPECT_TRUE(volume.authority().activationVerifierConfigured());
    EXPECT_EQ(volume.authority().health(trusted_ipc::TrustedXPCRole::hostControl),
              "trusted-unified-authority-recovered-gate-c-ready");

    const auto session = volume.mountSession();
    EXPECT_EQ(session.scope.viewHash, volume.genesis().viewHash);
    EXPECT_EQ(session.scope.generationID, volume.genesis().generationID);
    const auto bound = volume.store().resolveBoundView(session.scope, session.peerSessionBindingHash,
                                                       session.peer.recoveryIdentityHash, volume.now.load(), false);
    EXPECT_EQ(bound.viewHash, volume.genesis().viewHash);
    EXPECT_THROW(volume.store().resolveBoundView(session.scope, repeated('c'), session.peer.recoveryIdentityHash,
                                                 volume.now.load(), false),
                 TrustedUnifiedAuthorityError);
}

// Reopening both stores and composing again finds the session's mount and
// lease where the journal left them.
TEST(NativeAuthoritySession, ReopenedBackendKeepsTheSessionsLease) {
    NativeAuthorityVolume volume;
    const auto session = volume.mountSession();
    volume.reopen();
    ASSERT_TRUE(volume.authority().preflightReceipt().has_value());
    const auto bound = volume.store().resolveBoundView(session.scope, session.peerSessionBindingHash,
                                                       session.peer.recoveryIdentityHash, volume.now.load(), false);
    EXPECT_EQ(bound.viewHash, volume.genesis().viewHash);
}

}  // namespace
}  // namespace orvel::trusted_core_service
