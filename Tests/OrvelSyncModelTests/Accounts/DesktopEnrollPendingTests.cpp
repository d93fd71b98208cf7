/*
 * Checks the short-lived record that ties a sign-in callback to the sign-in this machine started.
 * Arming writes a time and a random nonce to a settings store and returns the nonce; consuming
 * compares it with the state that came back, checks the age and clears both values whatever the
 * outcome. The fixture's manual clock and seeded random source make ages exact and runs
 * repeatable. Wrapper stores around an in-memory one add failing writes, removals or reads, or let
 * a second consume start in the middle of the first. Tests look at the inner store to see what was
 * really left behind.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include "OrvelSyncModel/Accounts/DesktopEnrollCallback.hpp"
#include "OrvelSyncModel/Accounts/DesktopEnrollPending.hpp"
#include "OrvelSyncModelTests/Support/TempDirectory.hpp"
#include "Platform/Crypto/RandomSource.hpp"
#include "Platform/Settings/SettingsStore.hpp"
#include "Platform/System/Clock.hpp"

namespace orvel::sync_model {
namespace {

class DesktopEnrollPendingTest : public ::testing::Test {
protected:
    using Pending = DesktopEnrollPending;
    using SettingValue = platform::settings::SettingValue;
    using SettingsError = platform::settings::SettingsError;

    // A store whose writes of one key, or whose removals, fail.
    class FailingSettingsStore final : public platform::settings::SettingsStore {
    public:
        // Only writes of this one key throw; the other key is still written, which lets a test
        // break an arming halfway. Set it after a first successful arming if an earlier sign-in
        // has to exist.
        std::string failingSetKey;
        bool failRemove = false;
        // Public so that a test can inspect or change the stored values without going through the
        // failures.
        platform::settings::InMemorySettingsStore inner;

        std::optional<SettingValue> value(std::string_view key) const override { return inner.value(key); }
        void set(std::string_view key, SettingValue value) override {
            // Thrown before the inner store is touched, so the value stored earlier stays there,
            // as with a write that never took place.
            if (key == failingSetKey) throw SettingsError(SettingsError::Case::writeFailed, "disk full");
            inner.set(key, std::move(value));
        }
        void remove(std::string_view key) override {
            if (failRemove) throw SettingsError(SettingsError::Case::writeFailed, "disk full");
            inner.remove(key);
        }
    };

    // A store that runs `onFirstRead` inside its first read.
    class InterleavingSettingsStore final : public platform::settings::SettingsStore {
    public:
        std::function<void()> onFirstRead;
        // Mutable because value is const, and atomic because two threads read through this store
        // at once in the concurrency test.
        mutable std::atomic<int> reads{0};
        platform::settings::InMemorySettingsStore inner;

        std::optional<SettingValue> value(std::string_view key) const override {
            // fetch_add returns the count before the increase, so exactly one read sees 0 and runs
            // the hook. Reads made while the hook runs already count from 2, so they cannot start
            // it again.
            if (reads.fetch_add(1) == 0 && onFirstRead) onFirstRead();
            return inner.value(key);
        }
        void set(std::string_view key, SettingValue value) override { inner.set(key, std::move(value)); }
        void remove(std::string_view key) override { inner.remove(key); }
    };

    // A store whose reads of one key fail.
    class UnreadableSettingsStore final : public platform::settings::SettingsStore {
    public:
        std::string failingReadKey;
        platform::settings::InMemorySettingsStore inner;

        std::optional<SettingValue> value(std::string_view key) const override {
            // Writes and removals keep working, so a consume that cannot read is still able to
            // clear, and the tests require that it does.
            if (key == failingReadKey) throw SettingsError(SettingsError::Case::unreadable, "cannot read");
            return inner.value(key);
        }
        void set(std::string_view key, SettingValue value) override { inner.set(key, std::move(value)); }
        void remove(std::string_view key) override { inner.remove(key); }
    };

    // Milliseconds since the Unix epoch. The odd 123 ms at the end show whether the fraction of a
    // second survives being stored.
    static constexpr std::int64_t armedAtMillis = 1'700'000'000'123;

    platform::settings::InMemorySettingsStore defaults;
    platform::system::ManualClock clock{armedAtMillis};
    platform::crypto::SeededRandomSource random{17};

    bool isIdle(const platform::settings::SettingsStore& store) const {
        // Both keys must be gone; a nonce without a time, or a time without a nonce, does not
        // count as idle.
        return !store.value(Pending::defaultsKey) && !store.value(Pending::nonceKey);
    }
    bool consumeAt(std::int64_t nowMillis, const std::string& state) {
        // Sets an absolute time instead of advancing, so a test can also go back before the
        // arming. The clock stays there afterwards, and a loop has to reset it before arming
        // again. It works on the default store only; tests with their own store call consume
        // themselves.
        clock.setWallMillis(nowMillis);
        return Pending::consume(state, defaults, clock);
    }
};

TEST_F(DesktopEnrollPendingTest, ArmStoresTheTimeAndA64DigitLowercaseNonce) {
    // The literal key names are pinned because one process may arm and another consume through the
    // same settings file; both must look under the same names.
    EXPECT_EQ(Pending::defaultsKey, "orvel.desktopEnroll.armedAt");
    EXPECT_EQ(Pending::nonceKey, "orvel.desktopEnroll.nonce");
    EXPECT_EQ(Pending::maxAge, 900.0);

    platform::crypto::SystemRandomSource system;
    const std::string nonce = Pending::arm(defaults, clock, system);
    ASSERT_EQ(nonce.size(), 64u);
    for (const char c : nonce) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << nonce;
    // The nonce comes back as the callback's state, so it has to satisfy that grammar: 64
    // hexadecimal digits lie within the 16 to 128 characters allowed.
    EXPECT_TRUE(DesktopEnrollCallback::isValidState(nonce));
    EXPECT_EQ(defaults.string(Pending::nonceKey), nonce);
    const auto armedAt = defaults.value(Pending::defaultsKey);
    ASSERT_TRUE(armedAt);
    // The time is stored as a double of seconds, 1'700'000'000'123 ms becoming 1'700'000'000.123.
    // Without this check std::get below would throw on another type instead of giving a readable
    // failure.
    ASSERT_TRUE(std::holds_alternative<double>(*armedAt));
    EXPECT_DOUBLE_EQ(std::get<double>(*armedAt), 1'700'000'000.123);
    EXPECT_NE(Pending::arm(defaults, clock, system), nonce);
}

TEST_F(DesktopEnrollPendingTest, ConsumeAcceptsWithinMaxAgeBothBoundsInclusive) {
    struct Case {
        const char* name;
        std::int64_t offsetMillis;
        bool accepted;
    };
    // The limit of 900 s is 900'000 ms and still counts; one millisecond more does not. A negative
    // age, which appears when the clock is set back, is refused even at 1 ms.
    const Case cases[] = {
        {"at once", 0, true},
        {"after 10 s", 10'000, true},
        {"exactly 900 s", 900'000, true},
        {"900.001 s", 900'001, false},
        {"a day", 86'400'000, false},
        {"1 s before arming", -1'000, false},
        {"1 ms before arming", -1, false},
    };
    for (const auto& c : cases) {
        clock.setWallMillis(armedAtMillis);
        const std::string nonce = Pending::arm(defaults, clock, random);
        EXPECT_EQ(consumeAt(armedAtMillis + c.offsetMillis, nonce), c.accepted) << c.name;
        // Checked for refused cases too: an expired or too early attempt uses the sign-in up just
        // as a successful one does.
        EXPECT_TRUE(isIdle(defaults)) << c.name;
    }
}

TEST_F(DesktopEnrollPendingTest, AnotherMaxAgeIsHonoured) {
    const std::string nonce = Pending::arm(defaults, clock, random);
    clock.advance(std::chrono::milliseconds(60'001));
    // The last argument is in seconds, so 60 allows 60'000 ms. The clock stands at 60'001 ms here,
    // and the second arming starts from that moment.
    EXPECT_FALSE(Pending::consume(nonce, defaults, clock, 60));
    const std::string again = Pending::arm(defaults, clock, random);
    clock.advance(std::chrono::milliseconds(60'000));
    EXPECT_TRUE(Pending::consume(again, defaults, clock, 60));
}

TEST_F(DesktopEnrollPendingTest, APendingSignInIsTriedExactlyOnce) {
    EXPECT_FALSE(consumeAt(armedAtMillis, "0123456789abcdef"));
    EXPECT_TRUE(isIdle(defaults));

    const std::string nonce = Pending::arm(defaults, clock, random);
    EXPECT_TRUE(consumeAt(armedAtMillis + 5'000, nonce));
    // Six seconds are far below the limit and the nonce is right, so the only reason to refuse is
    // that the first consume cleared the record.
    EXPECT_FALSE(consumeAt(armedAtMillis + 6'000, nonce));

    // A wrong state also uses the pending sign-in up.
    const std::string next = Pending::arm(defaults, clock, random);
    // Changes just the last digit, to 1 if it was 0 and to 0 otherwise. The state keeps its length
    // and alphabet, so it fails by comparison and not by grammar.
    EXPECT_FALSE(consumeAt(armedAtMillis, next.substr(0, 63) + (next.back() == '0' ? "1" : "0")));
    EXPECT_FALSE(consumeAt(armedAtMillis, next));
}

TEST_F(DesktopEnrollPendingTest, OnlyTheNewestArmingCounts) {
    const std::string first = Pending::arm(defaults, clock, random);
    const std::string second = Pending::arm(defaults, clock, random);
    ASSERT_NE(first, second);
    // Trying the first nonce also uses up the second arming, which is why a new pair is armed
    // below for the accepted case.
    EXPECT_FALSE(consumeAt(armedAtMillis, first));

    const std::string third = Pending::arm(defaults, clock, random);
    const std::string fourth = Pending::arm(defaults, clock, random);
    EXPECT_TRUE(consumeAt(armedAtMillis, fourth));
    (void)third;
}

TEST_F(DesktopEnrollPendingTest, MalformedPendingValuesAreRefusedAndCleared) {
    struct Case {
        const char* name;
        std::optional<SettingValue> armedAt;
        std::optional<SettingValue> nonce;
        std::string state;
        bool accepted;
    };
    // 16 characters, including both "_" and "-", so it is a valid state of the shortest length and
    // differences in letter case can be tested with it.
    const std::string state16 = "abcdefghij_-KLMN";
    const double armedSeconds = 1'700'000'000.123;
    // In the rows named "same text" nonce and state are equal, so only the state grammar can
    // refuse them. A whole-second integer is accepted: 1'700'000'000 consumed at 1'700'000'001.123
    // is 1.123 s old. The value 1e300 is far beyond what a 64-bit count of milliseconds can hold
    // and must lead to a plain refusal.
    const Case cases[] = {
        {"matching", SettingValue{armedSeconds}, SettingValue{state16}, state16, true},
        {"whole seconds as an integer", SettingValue{std::int64_t{1'700'000'000}}, SettingValue{state16}, state16,
         true},
        {"no arming time", std::nullopt, SettingValue{state16}, state16, false},
        {"arming time as text", SettingValue{std::string("1700000000")}, SettingValue{state16}, state16, false},
        {"arming time out of range", SettingValue{1e300}, SettingValue{state16}, state16, false},
        {"arming time far in the past", SettingValue{-1e300}, SettingValue{state16}, state16, false},
        {"no nonce", SettingValue{armedSeconds}, std::nullopt, state16, false},
        {"nonce as a number", SettingValue{armedSeconds}, SettingValue{std::int64_t{42}}, "42", false},
        {"case differs", SettingValue{armedSeconds}, SettingValue{state16}, "ABCDEFGHIJ_-KLMN", false},
        {"same text with a plus", SettingValue{armedSeconds}, SettingValue{std::string("abcdefghij+-KLMN")},
         "abcdefghij+-KLMN", false},
        {"same text with an equals sign", SettingValue{armedSeconds}, SettingValue{std::string("abcdefghij=-KLMN")},
         "abcdefghij=-KLMN", false},
        {"same text, 15 characters", SettingValue{armedSeconds}, SettingValue{std::string(15, 'a')},
         std::string(15, 'a'), false},
        {"same text, 129 characters", SettingValue{armedSeconds}, SettingValue{std::string(129, 'a')},
         std::string(129, 'a'), false},
        {"same text, 128 characters", SettingValue{armedSeconds}, SettingValue{std::string(128, 'a')},
         std::string(128, 'a'), true},
        {"empty state", SettingValue{armedSeconds}, SettingValue{state16}, "", false},
    };
    for (const auto& c : cases) {
        // An absent value is simply not written, which relies on the previous round having left
        // the store idle; the check at the end of each round guards that.
        if (c.armedAt) defaults.set(Pending::defaultsKey, *c.armedAt);
        if (c.nonce) defaults.set(Pending::nonceKey, *c.nonce);
        EXPECT_EQ(consumeAt(armedAtMillis + 1'000, c.state), c.accepted) << c.name;
        EXPECT_TRUE(isIdle(defaults)) << c.name;
    }
}

TEST_F(DesktopEnrollPendingTest, AStoreThatCannotClearNeverAccepts) {
    FailingSettingsStore store;
    const std::string nonce = Pending::arm(store, clock, random);
    // Switched on only after arming, so that just the clearing fails. Nonce and age are right, yet
    // accepting would leave a record that could be used a second time.
    store.failRemove = true;
    EXPECT_FALSE(Pending::consume(nonce, store, clock));
}

TEST_F(DesktopEnrollPendingTest, AFailedArmingThrowsAndLeavesNoEarlierNonceBehind) {
    FailingSettingsStore store;
    const std::string earlier = Pending::arm(store, clock, random);
    store.failingSetKey = std::string(Pending::defaultsKey);
    // One hour is beyond the 900 s limit, so the earlier sign-in has expired. Had its nonce stayed
    // beside a newly written time, it would have come back to life.
    clock.advance(std::chrono::hours(1));
    EXPECT_THROW(Pending::arm(store, clock, random), SettingsError);
    // The earlier nonce must not pair with a fresh arming time.
    EXPECT_FALSE(store.value(Pending::nonceKey));
    EXPECT_FALSE(Pending::consume(earlier, store, clock));
}

TEST_F(DesktopEnrollPendingTest, AFailedWriteOfEitherValueLeavesNoPendingSignInBehind) {
    for (const std::string_view failingKey : {Pending::nonceKey, Pending::defaultsKey}) {
        FailingSettingsStore store;
        // The previous round moved the clock forward, so it is put back to the time that is
        // written by hand further down.
        clock.setWallMillis(armedAtMillis);
        const std::string earlier = Pending::arm(store, clock, random);
        store.failingSetKey = std::string(failingKey);
        // After one minute the earlier sign-in would still be young enough, so its later refusal
        // cannot be explained by age.
        clock.advance(std::chrono::minutes(1));
        EXPECT_THROW(Pending::arm(store, clock, random), SettingsError) << failingKey;
        // Neither the earlier sign-in nor half of the new one stays armed.
        EXPECT_TRUE(isIdle(store.inner)) << failingKey;
        store.failingSetKey.clear();
        // Puts back a valid time, 60 s old by the clock, with writes working again. If the earlier
        // nonce had survived the failed arming, the consume below would accept it.
        store.inner.set(Pending::defaultsKey, SettingValue{static_cast<double>(armedAtMillis) / 1000.0});
        EXPECT_FALSE(Pending::consume(earlier, store, clock)) << failingKey;
    }
}

TEST_F(DesktopEnrollPendingTest, AStoreThatCannotBeReadNeverAcceptsAndIsStillCleared) {
    for (const std::string_view failingKey : {Pending::defaultsKey, Pending::nonceKey}) {
        UnreadableSettingsStore store;
        clock.setWallMillis(armedAtMillis);
        const std::string nonce = Pending::arm(store, clock, random);
        store.failingReadKey = std::string(failingKey);
        EXPECT_FALSE(Pending::consume(nonce, store, clock)) << failingKey;
        // Looks at the inner store, because reading the failing key through the wrapper would
        // throw here.
        EXPECT_TRUE(isIdle(store.inner)) << failingKey;
    }

    // A settings file that is no JSON object can be neither read nor
    // cleared: the sign-in is refused, nothing is thrown.
    testing::TempDirectory folder;
    const auto file = folder / "settings.json";
    platform::settings::JsonFileSettingsStore corrupt(file);
    const std::string nonce = Pending::arm(corrupt, clock, random);
    // The temporary stream is closed at the end of this statement, so the broken text is in the
    // file before consume runs.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << "{\"orvel.desktopEnroll.nonce\": ";
    EXPECT_FALSE(Pending::consume(nonce, corrupt, clock));
}

TEST_F(DesktopEnrollPendingTest, TheSettingsFileKeepsTheArmingTimeToTheMillisecond) {
    testing::TempDirectory folder;
    const auto file = folder / "settings.json";
    // Two store objects on one file stand for two processes; nothing but the file connects them.
    platform::settings::JsonFileSettingsStore armingProcess(file);
    // The callback may arrive in another process reading the same file.
    platform::settings::JsonFileSettingsStore consumingProcess(file);
    // Some of these arming times give an age a little above 900 when both
    // times are taken as doubles of seconds and subtracted.
    for (const std::int64_t armedAt : {std::int64_t{1'700'000'000'123}, std::int64_t{536'870'177'501},
                                       std::int64_t{2'096'855'683}, std::int64_t{16'252'505},
                                       std::int64_t{4'102'444'800'001}, std::int64_t{1}}) {
        // Only these three offsets matter: exactly at the limit, one millisecond past it and one
        // before the arming. Each is tried for every arming time, so a rounding error of a single
        // millisecond shows up. Armed at 1 ms, the offset -1 sets the clock to 0.
        for (const auto& [offset, accepted] : {std::pair{std::int64_t{900'000}, true},
                                               std::pair{std::int64_t{900'001}, false},
                                               std::pair{std::int64_t{-1}, false}}) {
            clock.setWallMillis(armedAt);
            const std::string nonce = Pending::arm(armingProcess, clock, random);
            clock.setWallMillis(armedAt + offset);
            EXPECT_EQ(Pending::consume(nonce, consumingProcess, clock), accepted) << armedAt << " + " << offset;
            // Asked through the arming store although the other one cleared, so the removal must
            // have gone through the file.
            EXPECT_TRUE(isIdle(armingProcess)) << armedAt << " + " << offset;
        }
    }
}

TEST_F(DesktopEnrollPendingTest, TwoConcurrentConsumesAcceptAtMostOnce) {
    InterleavingSettingsStore store;
    const std::string nonce = Pending::arm(store, clock, random);
    // Declared outside the hook so that it outlives it and can be joined by the test.
    std::thread second;
    std::atomic<bool> secondAccepted{false};
    store.onFirstRead = [&] {
        // A second callback with the same state arrives while the first is
        // reading; give it every chance to read both pending values too
        // (its two reads make three in all).
        second = std::thread([&] { secondAccepted = Pending::consume(nonce, store, clock); });
        // The wait is bounded at 50 times 10 ms. If consumes exclude each other, the second one
        // cannot read until the first is done, the count stays below 3, and an endless wait would
        // hang the test.
        for (int i = 0; i < 50 && store.reads.load() < 3; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    };
    const bool firstAccepted = Pending::consume(nonce, store, clock);
    // Joined before the result is read and before the store goes out of scope, since the second
    // thread uses both by reference.
    second.join();
    // The first consume is already under way when the second starts, so the one acceptance has to
    // be its own.
    EXPECT_TRUE(firstAccepted);
    EXPECT_FALSE(secondAccepted.load());
    EXPECT_TRUE(isIdle(store.inner));
}

}  // namespace
}  // namespace orvel::sync_model
