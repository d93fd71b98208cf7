/*
 * Follows a freshness grant through its life: a nonce is drawn, the issuer binds it to a request,
 * a scope and a time window, the ledger registers it, and consuming it works once. The grant
 * checks its own scope, digest and window, while the ledger knows which nonces are in use and
 * which grants were spent. Both issuer and ledger work in milliseconds, and a manual clock lets
 * the tests stand exactly on a boundary. The ledger forgets a nonce when its grant expires, so its
 * record stays small without opening a gap for replays.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "OrvelTrustedIPC/TrustedWireAuthorityGrants/TrustedCoordinatorNonceIssuer.hpp"
#include "OrvelTrustedIPC/TrustedWireAuthorityGrants/TrustedProcessLocalFreshnessLedger.hpp"
#include "OrvelTrustedIPC/TrustedWireAuthorityIdentity/TrustedWireGrammar.hpp"
#include "Platform/Crypto/Sha256.hpp"
#include "Platform/System/Clock.hpp"
#include "TrustedIPCTestSupport.hpp"
#include "TrustedWireAuthorityTestSupport.hpp"

namespace orvel::trusted_ipc::trusted_freshness_grant_tests {
namespace {

using platform::system::ManualClock;
using testing::hashOf;
using testing::identityErrorOf;
using testing::malformed;
using testing::replayed;
using testing::stale;
using testing::unbound;

constexpr std::int64_t startMillis = 1'700'000'000'000;
// A grant issued at the start therefore expires at 1,700,000,030,000.
constexpr std::int64_t lifetime = 30'000;

// Distinct 32-byte draws: the counter in the last byte; counts its draws.
class CountingNonceSource final : public TrustedXPCNonceSource {
public:
    // A width other than 32 produces nonces that must be refused. Another fill byte lets two
    // sources that are at the same draw count return different bytes.
    explicit CountingNonceSource(std::size_t width = 32, std::uint8_t fill = 0x5a) : width_(width), fill_(fill) {}
    Bytes nonce() override {
        Bytes bytes(width_, fill_);
        // back() on an empty vector is undefined, so a width of 0 skips the counter and such draws
        // are not counted. The counter is cut to eight bits, so the bytes would repeat after 256
        // draws from one source.
        if (!bytes.empty()) bytes.back() = static_cast<std::uint8_t>(++draws);
        return bytes;
    }
    int draws = 0;

private:
    std::size_t width_;
    std::uint8_t fill_;
};

// Throws instead of returning bytes, to show what happens to an error that starts in the source.
class FailingNonceSource final : public TrustedXPCNonceSource {
public:
    Bytes nonce() override { throw TrustedXPCError(TrustedXPCError::Case::sessionDenied); }
};

// Builds an equal scope on each call, so a grant issued with one copy has to validate against
// another.
TrustedFreshnessScope scope() { return TrustedFreshnessScope("restore.read", hashOf('5')); }

// Wires one issuer to one ledger and a shared clock. Members are initialised in the order they are
// declared, whatever the constructor lists: the ledger needs the clock, and the issuer needs the
// source and the ledger, so those must stay above it.
struct Fixture {
    explicit Fixture(std::uint8_t nonceFill = 0x5a) : source(std::make_shared<CountingNonceSource>(32, nonceFill)) {}

    // The ledger holds this same clock, so moving it in a test also moves the time at which the
    // ledger forgets nonces.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(startMillis);
    std::shared_ptr<TrustedProcessLocalFreshnessLedger> ledger =
        std::make_shared<TrustedProcessLocalFreshnessLedger>(clock);
    std::shared_ptr<CountingNonceSource> source;
    TrustedCoordinatorNonceIssuer issuer{source, ledger, lifetime};
    // Minted at the clock's starting time, which makes that time the earliest at which a grant can
    // be issued for it.
    TrustedWireRequestID request = TrustedWireRequestID::minted(startMillis, "request-seed");

    // The issue time is passed in as an argument, so tests can also call the issuer directly with
    // a time the clock does not show.
    TrustedFreshnessGrant issueNow() { return issuer.issue(request, scope(), clock->wallMillis()); }
};

// ---- scope and nonce ----

TEST(TrustedFreshnessScope, ValidatesPurposeThenSubject) {
    const TrustedFreshnessScope s("restore.read", hashOf('5'));
    EXPECT_EQ(s.purpose(), "restore.read");
    EXPECT_EQ(s.subjectDigest(), hashOf('5'));
    // The digest covers the purpose first and the subject second, under a label of its own.
    // Changing the order or the label would change the digests that grants are bound to.
    EXPECT_EQ(s.digest(), TrustedWireGrammar::canonicalDigest("quillbank-trusted-freshness-scope-v1",
                                                              {"restore.read", hashOf('5')}));
    // Both arguments are invalid and the purpose is reported, as a TrustedXPCError; a bad subject
    // alone gives an identity error instead.
    EXPECT_EQ(testing::xpcErrorOf([] { TrustedFreshnessScope("a..b", "bad"); }),
              TrustedXPCError::invalidRequest("freshnessScope.purpose"));
    EXPECT_EQ(testing::xpcErrorOf([] { TrustedFreshnessScope(std::string(256, 'a'), hashOf('5')); }),
              TrustedXPCError::invalidRequest("freshnessScope.purpose"));
    EXPECT_EQ(identityErrorOf([] { TrustedFreshnessScope("restore", std::string(64, 'A')); }),
              malformed("freshnessScope.subjectDigest"));
}

TEST(TrustedCoordinatorNonce, IsTheDigestOfExactly32Bytes) {
    CountingNonceSource source;
    const auto nonce = TrustedCoordinatorNonce::drawn(source);
    // The first draw is 31 fill bytes followed by the counter value 1. The nonce keeps only the
    // SHA-256 of those bytes in hex, not the bytes themselves.
    Bytes expected(32, 0x5a);
    expected.back() = 1;
    EXPECT_EQ(nonce.rawValue(), platform::crypto::Sha256::hex(ByteView(expected.data(), expected.size())));
    EXPECT_EQ(nonce.description(), nonce.rawValue());
    // Empty, half as long, and one byte to either side of 32. Neither padding nor cutting is
    // applied.
    for (std::size_t width : {0u, 16u, 31u, 33u}) {
        CountingNonceSource wrong(width);
        EXPECT_EQ(identityErrorOf([&] { TrustedCoordinatorNonce::drawn(wrong); }), malformed("coordinatorNonce.width"))
            << width;
    }
    // The source's own error passes through unchanged and is not reported as a bad width.
    FailingNonceSource failing;
    EXPECT_EQ(testing::xpcErrorOf([&] { TrustedCoordinatorNonce::drawn(failing); }),
              TrustedXPCError(TrustedXPCError::Case::sessionDenied));
}

// ---- issue and validate ----

TEST(TrustedFreshnessGrant, IssuedGrantBindsRequestScopeAndWindow) {
    Fixture f;
    const auto grant = f.issueNow();
    EXPECT_EQ(grant.requestID(), f.request);
    EXPECT_EQ(grant.scopeDigest(), scope().digest());
    EXPECT_EQ(grant.issuedAtMilliseconds(), startMillis);
    EXPECT_EQ(grant.expiresAtMilliseconds(), startMillis + lifetime);
    // Nonce, request, scope digest and both times go into the digest, the times as decimal text.
    // Altering one of them afterwards is caught by recomputing it.
    EXPECT_EQ(grant.grantDigest(),
              TrustedWireGrammar::canonicalDigest(
                  "quillbank-trusted-freshness-grant-v2",
                  {grant.nonce().rawValue(), f.request.rawValue(), scope().digest(), std::to_string(startMillis),
                   std::to_string(startMillis + lifetime)}));
    // Issuing has already registered the nonce; the caller has no second step to remember.
    EXPECT_EQ(f.ledger->retainedNonceCount(), 1u);
    EXPECT_EQ(f.ledger->durability(), TrustedConsumeDurability::volatileProcessLocal);
    // The issuer keeps its three fields as given.
    EXPECT_EQ(f.issuer.source(), f.source);
    EXPECT_EQ(f.issuer.consumeAuthority(), f.ledger);
    EXPECT_EQ(f.issuer.lifetimeMilliseconds(), lifetime);
}

TEST(TrustedFreshnessGrant, ValidatesExactlyInsideItsWindow) {
    Fixture f;
    const auto grant = f.issueNow();
    const std::int64_t issued = grant.issuedAtMilliseconds();
    const std::int64_t expires = grant.expiresAtMilliseconds();
    struct Case {
        std::int64_t at;
        bool valid;
    };
    // The window includes its start and excludes its end: with a lifetime of 30,000 the offsets 0
    // to 29,999 are valid and 30,000 is stale.
    for (const auto& c : std::vector<Case>{{issued - 1, false},
                                           {issued, true},
                                           {issued + 1, true},
                                           {expires - 1, true},
                                           {expires, false},
                                           {expires + 1, false}}) {
        if (c.valid) {
            EXPECT_EQ(grant.validated(scope(), c.at), grant) << c.at;
        } else {
            EXPECT_EQ(identityErrorOf([&] { grant.validated(scope(), c.at); }), stale("freshnessGrant")) << c.at;
        }
    }
}

TEST(TrustedFreshnessGrant, IssueTimeAndLifetimeBoundaries) {
    Fixture f;
    // At exactly the request's time, and one millisecond earlier.
    EXPECT_NO_THROW(f.issuer.issue(f.request, scope(), f.request.milliseconds()));
    // The clock is not moved, so it is the time passed in that is compared with the request's
    // time.
    EXPECT_EQ(identityErrorOf([&] { f.issuer.issue(f.request, scope(), f.request.milliseconds() - 1); }),
              stale("freshnessGrant.issuedAt"));

    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    // A request minted at time 0 keeps the request-time check out of the way, so that only the end
    // of the window is tested.
    const auto fromZero = TrustedWireRequestID::minted(0, "zero");
    // Here the expiry lands exactly on the 64-bit maximum. One millisecond later the sum would
    // overflow, which is undefined for signed integers, so the limit has to be tested before the
    // addition.
    EXPECT_EQ(f.issuer.issue(fromZero, scope(), max - lifetime).expiresAtMilliseconds(), max);
    EXPECT_EQ(identityErrorOf([&] { f.issuer.issue(fromZero, scope(), max - lifetime + 1); }),
              malformed("freshnessGrant.lifetime"));
    EXPECT_EQ(identityErrorOf([&] { f.issuer.issue(fromZero, scope(), max); }), malformed("freshnessGrant.lifetime"));

    for (std::int64_t badLifetime : {std::int64_t{0}, std::int64_t{-1}, std::numeric_limits<std::int64_t>::min()}) {
        // The constructor accepts a lifetime of zero or less; the refusal comes when a grant is
        // issued.
        TrustedCoordinatorNonceIssuer issuer(f.source, f.ledger, badLifetime);
        EXPECT_EQ(identityErrorOf([&] { issuer.issue(f.request, scope(), startMillis); }),
                  malformed("freshnessGrant.lifetime"))
            << badLifetime;
    }
    // One millisecond is the shortest lifetime that works, and such a grant is valid for a single
    // tick.
    TrustedCoordinatorNonceIssuer oneTick(f.source, f.ledger, 1);
    EXPECT_EQ(oneTick.issue(f.request, scope(), startMillis).expiresAtMilliseconds(), startMillis + 1);
}

TEST(TrustedFreshnessGrant, RefusedIssueStillDrawsAndRegistersNothing) {
    Fixture f;
    EXPECT_THROW(f.issuer.issue(f.request, scope(), startMillis - 1), TrustedWireIdentityError);
    // The draw comes before the time check, so a refused attempt still uses up random bytes.
    // Registration has to stay behind the checks, or failed attempts would fill the ledger with
    // nonces no grant carries.
    EXPECT_EQ(f.source->draws, 1);
    EXPECT_EQ(f.ledger->retainedNonceCount(), 0u);
}

TEST(TrustedFreshnessGrant, RepeatedNonceIsRefusedByTheLedger) {
    Fixture f;
    Bytes same(32, 0x11);
    // This source hands out the same bytes on each draw. The second grant is issued 5 ms later and
    // so has another window and digest, which shows that the ledger refuses by nonce alone.
    TrustedCoordinatorNonceIssuer issuer(std::make_shared<TrustedFixedNonceSource>(same), f.ledger, lifetime);
    const auto first = issuer.issue(f.request, scope(), startMillis);
    EXPECT_EQ(identityErrorOf([&] { issuer.issue(f.request, scope(), startMillis + 5); }),
              replayed("freshnessIssuance"));
    EXPECT_EQ(f.ledger->retainedNonceCount(), 1u);
    // The first grant is still the one the ledger holds.
    EXPECT_NO_THROW(f.ledger->consume(first, scope(), startMillis));
}

TEST(TrustedFreshnessGrant, IntegrityChecksComeBeforeTheWindow) {
    Fixture f;
    const auto grant = f.issueNow();
    // The time is well past expiry and the purpose is wrong. The scope is reported, so a grant
    // made for another use is not described as merely late.
    const TrustedFreshnessScope otherPurpose("restore.write", hashOf('5'));
    EXPECT_EQ(identityErrorOf([&] { grant.validated(otherPurpose, grant.expiresAtMilliseconds() + 10); }),
              unbound("freshnessGrant.scope"));
    // The expiry is moved out by 60,000 ms under the old digest. The time used lies inside both
    // windows, so nothing but the recomputed digest can refuse it.
    const auto stretched = TrustedFreshnessGrant::unverified(
        grant.nonce().rawValue(), grant.requestID(), grant.scopeDigest(), grant.issuedAtMilliseconds(),
        grant.expiresAtMilliseconds() + 60'000, grant.grantDigest());
    EXPECT_EQ(identityErrorOf([&] { stretched.validated(scope(), grant.issuedAtMilliseconds()); }),
              unbound("freshnessGrant.digest"));
}

// Every refusal of the freshness family, in table order.
TEST(TrustedFreshnessGrant, RefusalTable) {
    // The rows share one issuer and ledger. Their refusals register nothing, so they do not
    // disturb each other.
    Fixture f;
    const auto grant = f.issueNow();
    CountingNonceSource narrow(16);
    struct Case {
        std::string name;
        std::function<void()> action;
        TrustedWireIdentityError error;
    };
    const std::vector<Case> cases{
        {"scope subject", [] { TrustedFreshnessScope("p", "x"); }, malformed("freshnessScope.subjectDigest")},
        {"nonce width", [&] { TrustedCoordinatorNonce::drawn(narrow); }, malformed("coordinatorNonce.width")},
        {"issue before the request", [&] { f.issuer.issue(f.request, scope(), startMillis - 1); },
         stale("freshnessGrant.issuedAt")},
        {"issue lifetime",
         [&] { TrustedCoordinatorNonceIssuer(f.source, f.ledger, 0).issue(f.request, scope(), startMillis); },
         malformed("freshnessGrant.lifetime")},
        {"grant scope", [&] { grant.validated(TrustedFreshnessScope("other", hashOf('5')), startMillis); },
         unbound("freshnessGrant.scope")},
        {"grant digest",
         [&] {
             // The start is moved back by one millisecond and the digest kept. The tested time is
             // still inside the window, which leaves the digest as the only reason to refuse.
             TrustedFreshnessGrant::unverified(grant.nonce().rawValue(), grant.requestID(), grant.scopeDigest(),
                                               grant.issuedAtMilliseconds() - 1, grant.expiresAtMilliseconds(),
                                               grant.grantDigest())
                 .validated(scope(), startMillis);
         },
         unbound("freshnessGrant.digest")},
        {"grant window", [&] { grant.validated(scope(), grant.expiresAtMilliseconds()); }, stale("freshnessGrant")},
        {"ledger register",
         [&] {
             // issueNow() has already registered this very issuance, so offering it again is a
             // replay even though no field differs.
             f.ledger->registerIssuance(TrustedFreshnessIssuance{grant.nonce(), grant.scopeDigest(),
                                                                 grant.grantDigest(), grant.expiresAtMilliseconds()});
         },
         replayed("freshnessIssuance")},
    };
    for (const auto& c : cases) EXPECT_EQ(identityErrorOf(c.action), c.error) << c.name;
    // An empty purpose is refused with a TrustedXPCError, as is a failing source, so these two
    // cannot sit in a table that expects identity errors.
    EXPECT_EQ(testing::xpcErrorOf([] { TrustedFreshnessScope("", hashOf('5')); }),
              TrustedXPCError::invalidRequest("freshnessScope.purpose"));
    FailingNonceSource failing;
    EXPECT_EQ(testing::xpcErrorOf([&] {
                  TrustedCoordinatorNonceIssuer(std::make_shared<FailingNonceSource>(), f.ledger, lifetime)
                      .issue(f.request, scope(), startMillis);
              }),
              TrustedXPCError(TrustedXPCError::Case::sessionDenied));
}

// ---- the ledger: consume once, forget after expiry ----

TEST(TrustedProcessLocalFreshnessLedger, ConsumesEachGrantOnce) {
    Fixture f;
    const auto grant = f.issueNow();
    f.ledger->consume(grant, scope(), startMillis);
    // One millisecond later the grant is still inside its window, so only the memory of the first
    // use can refuse it.
    EXPECT_EQ(identityErrorOf([&] { f.ledger->consume(grant, scope(), startMillis + 1); }), replayed("freshnessGrant"));
    // A second grant is independent.
    const auto second = f.issueNow();
    EXPECT_NO_THROW(f.ledger->consume(second, scope(), startMillis));
    // Consuming does not remove a nonce. Both grants are spent and both are still counted, because
    // the ledger must recognise a repeat until they expire.
    EXPECT_EQ(f.ledger->retainedNonceCount(), 2u);
}

TEST(TrustedProcessLocalFreshnessLedger, ConsumeRefusals) {
    Fixture f;
    const auto grant = f.issueNow();
    // A grant another ledger issued (from other random bytes) is unknown here.
    Fixture other(0x77);
    // Both sources are at their first draw and end in 1. With the same fill byte the nonces would
    // be equal and this grant would no longer count as unregistered.
    const auto foreign = other.issueNow();
    // Same nonce as a registered grant, but another (self-consistent) window.
    const std::int64_t longer = grant.expiresAtMilliseconds() + 1;
    // The digest is recomputed for the longer window, so the grant passes its own checks. Only a
    // comparison with the issuance registered under the nonce shows that this window was never
    // granted.
    const auto rewindowed = TrustedFreshnessGrant::unverified(
        grant.nonce().rawValue(), grant.requestID(), grant.scopeDigest(), grant.issuedAtMilliseconds(), longer,
        TrustedFreshnessGrant::digestOf(grant.nonce().rawValue(), grant.requestID(), grant.scopeDigest(),
                                        grant.issuedAtMilliseconds(), longer));
    struct Case {
        std::string name;
        std::function<void()> action;
        TrustedWireIdentityError error;
    };
    // The first two refusals carry the same labels as validated() on the grant itself; the last
    // two depend on what the ledger holds. A stale result follows from the time passed in, since
    // the clock still stands at the start.
    const std::vector<Case> cases{
        {"another scope", [&] { f.ledger->consume(grant, TrustedFreshnessScope("x", hashOf('5')), startMillis); },
         unbound("freshnessGrant.scope")},
        {"outside its window", [&] { f.ledger->consume(grant, scope(), startMillis - 1); }, stale("freshnessGrant")},
        {"unregistered", [&] { f.ledger->consume(foreign, scope(), startMillis); },
         unbound("freshnessGrant.unregistered")},
        {"not the registered issuance", [&] { f.ledger->consume(rewindowed, scope(), startMillis); },
         unbound("freshnessGrant.issuance")},
    };
    for (const auto& c : cases) EXPECT_EQ(identityErrorOf(c.action), c.error) << c.name;
    // None of the refusals consumed the grant.
    EXPECT_NO_THROW(f.ledger->consume(grant, scope(), startMillis));
}

TEST(TrustedProcessLocalFreshnessLedger, KeepsAReplayRefusedUntilTheGrantExpiresThenForgets) {
    Fixture f;
    Bytes same(32, 0x22);
    // Repeating the same bytes lets one nonce be offered before and after expiry, which a counting
    // source could not do.
    TrustedCoordinatorNonceIssuer issuer(std::make_shared<TrustedFixedNonceSource>(same), f.ledger, lifetime);
    const auto grant = issuer.issue(f.request, scope(), startMillis);
    const std::int64_t expires = grant.expiresAtMilliseconds();

    // One tick before expiry: the nonce is held, a repeat registration and a
    // repeat consumption are both refused.
    f.ledger->consume(grant, scope(), startMillis);
    f.clock->setWallMillis(expires - 1);
    EXPECT_EQ(f.ledger->retainedNonceCount(), 1u);
    // The new grant would have a window of its own, but the nonce is still held for the old one,
    // so it cannot be registered again yet.
    EXPECT_EQ(identityErrorOf([&] { issuer.issue(f.request, scope(), expires - 1); }), replayed("freshnessIssuance"));
    EXPECT_EQ(identityErrorOf([&] { f.ledger->consume(grant, scope(), expires - 1); }), replayed("freshnessGrant"));

    // At expiry the grant can no longer validate: the nonce is forgotten.
    f.clock->setWallMillis(expires);
    // The count drops as soon as the clock reaches the expiry, with no issue or consume call in
    // between.
    EXPECT_EQ(f.ledger->retainedNonceCount(), 0u);
    // The time passed in is one tick before expiry, yet the grant is stale because the ledger's
    // clock stands at expiry. Without that check, a caller with an old time could present a spent
    // grant after its nonce was forgotten.
    EXPECT_EQ(identityErrorOf([&] { f.ledger->consume(grant, scope(), expires - 1); }), stale("freshnessGrant"));
    // The same nonce now starts a new window, from the old expiry to 30,000 ms after it.
    const auto reissued = issuer.issue(f.request, scope(), expires);
    EXPECT_EQ(reissued.nonce(), grant.nonce());
    EXPECT_EQ(f.ledger->retainedNonceCount(), 1u);
    // The old grant is not the one now registered under that nonce.
    EXPECT_EQ(identityErrorOf([&] { f.ledger->consume(grant, scope(), expires - 1); }), stale("freshnessGrant"));
    // The refused attempt with the old grant did not use up the new one, although both carry the
    // same nonce.
    EXPECT_NO_THROW(f.ledger->consume(reissued, scope(), expires));

    // One tick after the new expiry, everything is gone.
    f.clock->setWallMillis(reissued.expiresAtMilliseconds() + 1);
    EXPECT_EQ(f.ledger->retainedNonceCount(), 0u);
}

// The forgetting boundary, one tick either side of the grant's expiry: a
// repeat of the nonce is refused while the grant could still validate, and
// accepted once it no longer can.
TEST(TrustedProcessLocalFreshnessLedger, ForgettingBoundaryAroundExpiry) {
    struct Case {
        std::int64_t offsetFromExpiry;
        std::size_t retained;
        bool repeatAccepted;
    };
    for (const auto& c : std::vector<Case>{{-1, 1, false}, {0, 0, true}, {1, 0, true}}) {
        Fixture f;
        const auto grant = f.issueNow();
        // An exact copy of what issuing registered, so that the only thing that varies between
        // rows is the clock.
        const TrustedFreshnessIssuance repeat{grant.nonce(), grant.scopeDigest(), grant.grantDigest(),
                                              grant.expiresAtMilliseconds()};
        f.clock->setWallMillis(grant.expiresAtMilliseconds() + c.offsetFromExpiry);
        EXPECT_EQ(f.ledger->retainedNonceCount(), c.retained) << c.offsetFromExpiry;
        if (c.repeatAccepted) {
            // The copy is accepted although its own expiry has been reached: what stops a
            // registration in this test is a held nonce, not a window that has ended.
            EXPECT_NO_THROW(f.ledger->registerIssuance(repeat)) << c.offsetFromExpiry;
        } else {
            EXPECT_EQ(identityErrorOf([&] { f.ledger->registerIssuance(repeat); }), replayed("freshnessIssuance"))
                << c.offsetFromExpiry;
        }
    }
}

TEST(TrustedProcessLocalFreshnessLedger, StaysAsSmallAsItsLiveGrants) {
    Fixture f;
    // Advancing by one full lifetime puts the clock exactly on the expiry of the 20 grants just
    // issued. They are gone before the next round, so the count stays at 20 and does not climb to
    // 40, 60 and on.
    for (int round = 0; round < 5; ++round) {
        for (int i = 0; i < 20; ++i) f.issueNow();
        EXPECT_EQ(f.ledger->retainedNonceCount(), 20u);
        f.clock->advance(std::chrono::milliseconds(lifetime));
    }
    EXPECT_EQ(f.ledger->retainedNonceCount(), 0u);
    // Five rounds of 20 make 100 draws, below the 256 at which the counting source would repeat
    // itself and cause false replays.
    EXPECT_EQ(f.source->draws, 100);
}

TEST(TrustedProcessLocalFreshnessLedger, ConcurrentRegistrationsOfOneNonceExactlyOneWins) {
    Fixture f;
    const auto grant = f.issueNow();
    // A ledger of its own is needed because the fixture's ledger already holds this nonce from
    // issueNow() and would refuse all eight threads.
    TrustedProcessLocalFreshnessLedger ledger(f.clock);
    const TrustedFreshnessIssuance issuance{grant.nonce(), grant.scopeDigest(), grant.grantDigest(),
                                            grant.expiresAtMilliseconds()};
    // Atomic, because several threads could raise it at once if the ledger let more than one
    // through; a plain int would be a data race just when the test should fail.
    std::atomic<int> accepted{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            try {
                // The counter is raised only after the registration has returned. Looking up the
                // nonce and storing it must be one indivisible step in the ledger, or two threads
                // could both find it free.
                ledger.registerIssuance(issuance);
                ++accepted;
            } catch (const TrustedWireIdentityError&) {
            }
        });
    }
    // The threads use local variables by reference, so they must finish before the results are
    // read and before those variables go out of scope.
    for (auto& t : threads) t.join();
    EXPECT_EQ(accepted.load(), 1);
    EXPECT_EQ(ledger.retainedNonceCount(), 1u);
}

}  // namespace
}  // namespace orvel::trusted_ipc::trusted_freshness_grant_tests
