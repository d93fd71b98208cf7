#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "NativeAuthorityTestSupport.hpp"

// A long-running daemon and a mount adapter that keeps restarting: each run
// mounts, takes a lease, loses its connection, and the clock passes the
// lease's expiry. Once the mount table is full the store reclaims the
// detached mounts, which leaves the view store owed a write-assembly owner
// retirement; the backend settles that itself, so every later mount is
// admitted, without a restart of the daemon.

namespace orvel::trusted_core_service::native_authority_adapter_restart_tests {

using namespace native_authority_test_support;
using trusted_ipc::TrustedXPCRole;

// How many restarts: 130 by default, two fillings of the 64-mount table
// and so two reclaims, which keeps the suite quick; ORVEL_ADAPTER_RESTARTS
// sets another count (1,000 for the long run).
int restarts() {
    if (const char* text = std::getenv("ORVEL_ADAPTER_RESTARTS")) {
        const int count = std::atoi(text);
        if (count > 0) return count;
    }
    return 130;
}

std::string bindingOf(int run) {
    char text[65];
    std::snprintf(text, sizeof text, "%064x", static_cast<unsigned>(run + 1));
    return text;
}

TEST(NativeAuthorityAdapterRestarts, EveryMountOfARestartingAdapterIsAdmitted) {
    NativeAuthorityVolume volume;
    const auto peer = mountAdapterPeer();
    constexpr std::int64_t kLease = 60000;
    const int count = restarts();
    int admitted = 0;
    for (int run = 0; run < count; ++run) {
        SCOPED_TRACE(run);
        const std::string binding = bindingOf(run);
        const auto mount =
            volume.mountRequest(binding, "mount-" + std::to_string(run), "instance-1", "session-" + std::to_string(run));
        trusted_ipc::TrustedXPCMountAccess access;
        try {
            access = volume.authority().mount(mount, peer);
        } catch (const std::exception& error) {
            ADD_FAILURE() << "mount refused: " << error.what();
            break;
        }
        ++admitted;

        trusted_ipc::TrustedXPCAcquireRequest acquire;
        acquire.sessionID = mount.sessionID;
        acquire.peerSessionBindingHash = binding;
        acquire.requestID = volume.requestID("acquire-" + std::to_string(run));
        acquire.sequence = 2;
        acquire.mountID = access.mountID;
        acquire.expectedViewHash = volume.store().publishedView().viewHash;
        acquire.leaseMilliseconds = kLease;
        ASSERT_NO_THROW(static_cast<void>(volume.authority().acquire(acquire)));

        volume.authority().connectionInvalidated(TrustedXPCRole::mountAdapter, binding);
        volume.now += kLease + 1;
    }
    EXPECT_EQ(admitted, count);
    EXPECT_EQ(volume.authority().health(TrustedXPCRole::mountAdapter),
              "trusted-unified-authority-recovered-gate-c-ready");
}

}  // namespace orvel::trusted_core_service::native_authority_adapter_restart_tests
