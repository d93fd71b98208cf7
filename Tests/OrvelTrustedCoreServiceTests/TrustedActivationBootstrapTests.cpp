/*
 * Bootstraps temporary roots and checks both the state that comes back and the files left behind.
 * A test opens a store from its fixture and calls bootstrap, either inside the store's locked call
 * or through bootstrapRoot. Accepted roots are judged by the returned state and the exact bytes of
 * the marker BOOTSTRAP, refused ones by the error and a root that did not change. The last test
 * breaks the marker write through the configuration's writeCall and lets a second store with the
 * plain configuration finish the job.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ActivationSaveTestSupport.hpp"

namespace orvel::activation_test::bootstrap_suite {
namespace {

TEST(TrustedActivationBootstrap, AFreshRootGetsItsFirstStateAndThenItsMarker) {
    ActivationRootFixture fixture;
    auto store = fixture.open();
    int runs = 0;
    const auto initial = [&] {
        ++runs;
        return stateAt(0);
    };
    // The initial state is handed over as a callback, and the counter shows that an empty root
    // calls it exactly once.
    EXPECT_EQ(store->locked([&] { return store->bootstrap(kTestAuthority, initial); }), stateAt(0));
    EXPECT_EQ(runs, 1);
    const std::string zero = envelopeOf(stateAt(0), 0);
    EXPECT_EQ(test_support::readFile(fixture / "STATE-A"), zero);
    EXPECT_EQ(test_support::readFile(fixture / "SLOTTED"), slottedBytes(zero));
    // Spelled out in full rather than built with bootstrapBytes, so this check does not depend on
    // that helper. A change in key order, spacing or hash fails here.
    EXPECT_EQ(test_support::readFile(fixture / "BOOTSTRAP"),
              R"({"authorityIdentity":")" + kTestAuthority +
                  R"(","initialStateHash":"857db9c752034087a9a98021875e6e4ab2de2395cc81ff537c5205e5a683d00d","schemaVersion":1})");
    EXPECT_EQ(test_support::permissionsOf(fixture / "BOOTSTRAP"), 0400u);
    EXPECT_EQ(fixture.names(), (std::vector<std::string>{"BOOTSTRAP", "LOCK", "SLOTTED", "STATE-A"}));

    // Bootstrapped: the stored state comes back and `initial` does not run.
    advance(*store);
    // Taken after advance but before the second open, so the final comparison covers opening the
    // store as well as bootstrapping it.
    const RootPicture before = pictureOf(fixture);
    auto reopened = fixture.open();
    EXPECT_EQ(reopened->locked([&] { return reopened->bootstrap(kTestAuthority, initial); }), stateAt(1));
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(pictureOf(fixture), before);
}

TEST(TrustedActivationBootstrap, WhatTheRootHoldsDecides) {
    const std::string zero = envelopeOf(stateAt(0), 0);
    const std::string legacy = envelopeOf(stateAt(0), std::nullopt, std::nullopt, 1);
    // Both leaves are planted together because the SLOTTED bytes are derived from the very
    // envelope that goes into STATE-A.
    const auto slotted = [zero](const ActivationRootFixture& f) {
        f.plant("STATE-A", zero);
        f.plant("SLOTTED", slottedBytes(zero), 0400);
    };
    struct Case {
        const char* name;
        std::function<void(const ActivationRootFixture&)> plant;
        ActivationTestState initial;
        std::string identity;
        bool createIfMissing;
        std::optional<TrustedUnifiedActivationError> refused;
        // Read only for rows that succeed; for refused rows the picture comparison already shows
        // that no marker appeared.
        bool writesMarker;
    };
    const auto unprovisioned = TrustedUnifiedActivationError::of(TrustedUnifiedActivationError::Case::unprovisioned);
    const auto conflict = TrustedUnifiedActivationError::of(TrustedUnifiedActivationError::Case::conflict);
    // Creation permission matters only when there is nothing to adopt: with it off, a bare root is
    // unprovisioned, yet a slotted state is still accepted and marked. An unmarked state must
    // equal the initial one, so revision 0 on disk against stateAt(5) is refused. A marker without
    // a state is refused even with creation allowed, so a lost state is not replaced by a fresh
    // one.
    const std::vector<Case> cases{
        {"only LOCK, creation not allowed", [](const ActivationRootFixture&) {}, stateAt(0), kTestAuthority, false,
         unprovisioned, false},
        {"an unmarked slotted state equal to the initial one", slotted, stateAt(0), kTestAuthority, true, std::nullopt,
         true},
        {"an unmarked slotted state, creation not allowed", slotted, stateAt(0), kTestAuthority, false, std::nullopt,
         true},
        {"an unmarked legacy state equal to the initial one",
         [&](const ActivationRootFixture& f) { f.plant("STATE", legacy); }, stateAt(0), kTestAuthority, true,
         std::nullopt, true},
        {"an unmarked state that differs from the initial one", slotted, stateAt(5), kTestAuthority, true,
         corruptState("unmarked STATE"), false},
        {"a marker without a state",
         [](const ActivationRootFixture& f) { f.plant("BOOTSTRAP", bootstrapBytes(stateAt(0)), 0400); }, stateAt(0),
         kTestAuthority, true, corruptState("STATE erased after bootstrap"), false},
        {"a marker of another authority",
         [&](const ActivationRootFixture& f) {
             slotted(f);
             // The state itself would be accepted, so the authority named in the marker is the
             // sole reason for the conflict.
             f.plant("BOOTSTRAP", bootstrapBytes(stateAt(0), "root-multi-authority-registry-v1"), 0400);
         },
         stateAt(0), kTestAuthority, true, conflict, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ActivationRootFixture fixture;
        c.plant(fixture);
        auto store = fixture.open(fixture.configuration(c.createIfMissing));
        // Captured after open, so whatever opening adds to the root is not counted as a change by
        // bootstrap.
        const RootPicture before = pictureOf(fixture);
        if (c.refused) {
            expectActivationError([&] { bootstrapRoot(*store, c.initial, c.identity); }, *c.refused);
            EXPECT_EQ(pictureOf(fixture), before);
            continue;
        }
        EXPECT_EQ(bootstrapRoot(*store, c.initial, c.identity), c.initial);
        EXPECT_EQ(store->read(), c.initial);
        if (c.writesMarker) {
            EXPECT_EQ(test_support::readFile(fixture / "BOOTSTRAP"), bootstrapBytes(c.initial, c.identity));
        }
    }
}

TEST(TrustedActivationBootstrap, TheInitialStatesErrorPassesAndNothingIsWritten) {
    ActivationRootFixture fixture;
    auto store = fixture.open();
    EXPECT_THROW(store->locked([&] {
        // The explicit return type is needed because a body that only throws would otherwise be
        // deduced as void.
        return store->bootstrap(kTestAuthority, []() -> ActivationTestState { throw std::invalid_argument("no state"); });
    }),
                 std::invalid_argument);
    EXPECT_EQ(fixture.names(), std::vector<std::string>{"LOCK"});
}

// A "BOOTSTRAP" whose write was cut short is only a pending leaf: the next
// bootstrap removes it and adopts the state, so the root is never refused.
TEST(TrustedActivationBootstrap, AnInterruptedMarkerWriteIsFinishedByTheNextBootstrap) {
    for (const std::size_t kept : {std::size_t{0}, std::size_t{30}}) {
        SCOPED_TRACE(kept);
        ActivationRootFixture fixture;
        auto configuration = fixture.configuration();
        configuration.writeCall = [&](int fd, const void* buffer, std::size_t count) -> ssize_t {
            const std::string bytes(static_cast<const char*>(buffer), count);
            // The marker is recognised by its first key, so the state and SLOTTED writes before it
            // go through untouched.
            if (!bytes.starts_with(R"({"authorityIdentity")")) return ::write(fd, buffer, count);
            if (kept > 0) {
                EXPECT_EQ(::write(fd, buffer, kept), static_cast<ssize_t>(kept));
            }
            // Zero is reported even when 30 bytes reached the file, so the store gives up with a
            // partial leaf on disk.
            return 0;
        };
        expectActivationError([&] { bootstrapRoot(*fixture.open(configuration), stateAt(0)); },
                              corruptState("write BOOTSTRAP"));
        EXPECT_FALSE(fs::exists(fixture / "BOOTSTRAP"));

        auto store = fixture.open();
        EXPECT_EQ(bootstrapRoot(*store, stateAt(0)), stateAt(0));
        EXPECT_EQ(test_support::readFile(fixture / "BOOTSTRAP"), bootstrapBytes(stateAt(0)));
        EXPECT_EQ(fixture.names(), (std::vector<std::string>{"BOOTSTRAP", "LOCK", "SLOTTED", "STATE-A"}));
    }
}

}  // namespace
}  // namespace orvel::activation_test::bootstrap_suite
