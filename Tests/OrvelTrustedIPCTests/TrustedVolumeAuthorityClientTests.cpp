#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "OrvelTrustedIPC/TrustedVolumeWire/UnavailableTrustedVolumeAuthorityClient.hpp"
#include "TrustedVolumeWireTestSupport.hpp"

namespace orvel::trusted_ipc::trusted_volume_authority_client_tests {
namespace {

namespace vt = volume_testing;
using State = TrustedAuthorityStageResolution::State;
using ErrorCase = TrustedVolumeAuthorityError::Case;

std::optional<ErrorCase> authorityFailureOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const TrustedVolumeAuthorityError& error) {
        return error.errorCase();
    }
    return std::nullopt;
}

struct Counters {
    std::atomic<int> commits{0};
    std::atomic<int> discards{0};
};

TEST(TrustedStagedAuthorityResult, ImmediateOnlyMovesItsState) {
    const auto result = TrustedStagedAuthorityResult<int>::immediate(7);
    EXPECT_EQ(result.value(), 7);
    EXPECT_EQ(result.state(), State::pending);
    result.commit();
    EXPECT_EQ(result.state(), State::committed);
    EXPECT_EQ(authorityFailureOf([&] { result.commit(); }), ErrorCase::integrityFailure);
    result.discard();
    EXPECT_EQ(result.state(), State::committed);
    EXPECT_EQ(result.value(), 7);
}

TEST(TrustedStagedAuthorityResult, CommitRunsTheCommitActionOnce) {
    Counters counters;
    const TrustedStagedAuthorityResult<std::string> result(
        "v", [&] { ++counters.commits; }, [&] { ++counters.discards; });
    result.commit();
    EXPECT_EQ(result.state(), State::committed);
    EXPECT_EQ(authorityFailureOf([&] { result.commit(); }), ErrorCase::integrityFailure);
    result.discard();
    EXPECT_EQ(counters.commits, 1);
    EXPECT_EQ(counters.discards, 0);
}

TEST(TrustedStagedAuthorityResult, FailingCommitDiscardsOnceAndPassesItsOwnFailureOn) {
    Counters counters;
    const TrustedStagedAuthorityResult<int> result(
        1,
        [&] {
            ++counters.commits;
            throw std::runtime_error("journal refused");
        },
        [&] { ++counters.discards; });
    try {
        result.commit();
        FAIL() << "commit succeeded";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "journal refused");
    }
    EXPECT_EQ(result.state(), State::discarded);
    EXPECT_EQ(counters.discards, 1);
    EXPECT_EQ(authorityFailureOf([&] { result.commit(); }), ErrorCase::integrityFailure);
    result.discard();
    EXPECT_EQ(counters.commits, 1);
    EXPECT_EQ(counters.discards, 1);

    // An authority failure raised by the action is the action's own and is
    // passed on unchanged.
    const TrustedStagedAuthorityResult<int> busy(
        1, [] { throw TrustedVolumeAuthorityError(ErrorCase::busy); });
    EXPECT_EQ(authorityFailureOf([&] { busy.commit(); }), ErrorCase::busy);
    EXPECT_EQ(busy.state(), State::discarded);
}

TEST(TrustedStagedAuthorityResult, DiscardRunsOnceAndBlocksALaterCommit) {
    Counters counters;
    const TrustedStagedAuthorityResult<int> result(
        1, [&] { ++counters.commits; }, [&] { ++counters.discards; });
    result.discard();
    result.discard();
    EXPECT_EQ(counters.discards, 1);
    EXPECT_EQ(authorityFailureOf([&] { result.commit(); }), ErrorCase::integrityFailure);
    EXPECT_EQ(counters.commits, 0);
    EXPECT_EQ(result.state(), State::discarded);
}

TEST(TrustedStagedAuthorityResult, CopiesShareOneResolution) {
    Counters counters;
    const TrustedStagedAuthorityResult<int> first(1, [&] { ++counters.commits; });
    const TrustedStagedAuthorityResult<int> second = first;
    first.commit();
    EXPECT_EQ(authorityFailureOf([&] { second.commit(); }), ErrorCase::integrityFailure);
    EXPECT_EQ(second.state(), State::committed);
    EXPECT_EQ(counters.commits, 1);
}

TEST(TrustedStagedAuthorityResult, AThrowingDiscardActionNeitherCrashesNorHidesTheCommitFailure) {
    const TrustedStagedAuthorityResult<int> result(
        1, [] { throw std::logic_error("commit"); }, [] { throw std::runtime_error("discard"); });
    EXPECT_THROW(result.commit(), std::logic_error);
    const TrustedStagedAuthorityResult<int> other(1, {}, [] { throw std::runtime_error("discard"); });
    other.discard();
    EXPECT_EQ(other.state(), State::discarded);
}

TEST(TrustedStagedAuthorityResult, CallsDuringASlowCommitDoNotWaitAndRunNothing) {
    for (const bool commitFails : {false, true}) {
        Counters counters;
        std::promise<void> started;
        std::promise<void> release;
        auto releaseFuture = release.get_future().share();
        const TrustedStagedAuthorityResult<int> result(
            1,
            [&] {
                ++counters.commits;
                started.set_value();
                releaseFuture.wait();
                if (commitFails) throw std::runtime_error("late failure");
            },
            [&] { ++counters.discards; });
        auto committing = std::async(std::launch::async, [&] {
            try {
                result.commit();
                return true;
            } catch (const std::runtime_error&) {
                return false;
            }
        });
        started.get_future().wait();
        EXPECT_EQ(result.state(), State::committing);
        result.discard();  // returns at once: the commit is still held
        EXPECT_EQ(authorityFailureOf([&] { result.commit(); }), ErrorCase::integrityFailure);
        EXPECT_EQ(counters.discards, 0);
        release.set_value();
        EXPECT_EQ(committing.get(), !commitFails);
        EXPECT_EQ(result.state(), commitFails ? State::discarded : State::committed);
        EXPECT_EQ(counters.commits, 1);
        EXPECT_EQ(counters.discards, commitFails ? 1 : 0);
    }
}

TEST(TrustedStagedAuthorityResult, ConcurrentResolutionsLetExactlyOneThrough) {
    Counters counters;
    const TrustedStagedAuthorityResult<int> result(
        1, [&] { ++counters.commits; }, [&] { ++counters.discards; });
    std::atomic<int> succeeded{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            if (i % 2 == 0) {
                result.discard();
                return;
            }
            try {
                result.commit();
                ++succeeded;
            } catch (const TrustedVolumeAuthorityError&) {
                ++refused;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(counters.commits + counters.discards, 1);
    EXPECT_EQ(succeeded, counters.commits.load());
    EXPECT_EQ(succeeded + refused, 4);
}

TEST(UnavailableTrustedVolumeAuthorityClient, EveryOperationIsUnavailable) {
    UnavailableTrustedVolumeAuthorityClient client;
    TrustedVolumeAuthorityClient& authority = client;
    const TrustedVolumeAccess access = vt::access();
    const TrustedVolumeAccess empty{};
    const TrustedCartridgeDescriptor cartridge(
        *platform::crypto::Uuid::parse("3f2504e0-4f89-41d3-9a0c-0305e82c3301"), vt::hashOf('a'), vt::hashOf('b'));
    const platform::crypto::Bytes bytes{1, 2, 3};
    const std::vector<std::pair<const char*, std::function<void()>>> operations{
        {"openCartridge", [&] { authority.openCartridge(cartridge, true); }},
        {"checkCartridge", [&] { authority.checkCartridge(cartridge); }},
        {"refresh", [&] { authority.refresh(access); }},
        {"close session", [&] { authority.close(empty); }},
        {"revoke", [&] { authority.revoke(access); }},
        {"lookup", [&] { authority.lookup(access, "", ".."); }},
        {"enumerate", [&] { authority.enumerate(access, "dir", 0, std::nullopt, -1); }},
        {"attributes", [&] { authority.attributes(access, "h"); }},
        {"statistics", [&] { authority.statistics(access); }},
        {"create", [&] { authority.create(access, "p", "n", TrustedVolumeNodeKind::directory, 0700, "m"); }},
        {"remove", [&] { authority.remove(access, "p", "h", "n", "m"); }},
        {"rename", [&] { authority.rename(access, "h", "p", "a", "q", "b", std::nullopt, "m"); }},
        {"open", [&] { authority.open(access, 7, "h", vt::openHandle(), TrustedVolumeOpenMode::read); }},
        {"close open", [&] { authority.close(vt::openHandle(), TrustedVolumeOpenMode::read); }},
        {"read", [&] { authority.read(access, "h", std::nullopt, 0, 4096); }},
        {"write", [&] { authority.write(access, "h", std::nullopt, UINT64_MAX, bytes, "m"); }},
        {"truncate", [&] { authority.truncate(access, "h", vt::openHandle(), 0, "m"); }},
        {"synchronize", [&] { authority.synchronize(access, true); }},
    };
    ASSERT_EQ(operations.size(), 18u);
    for (const auto& [name, operation] : operations) {
        EXPECT_EQ(authorityFailureOf(operation), ErrorCase::unavailable) << name;
    }
}

}  // namespace
}  // namespace orvel::trusted_ipc::trusted_volume_authority_client_tests
