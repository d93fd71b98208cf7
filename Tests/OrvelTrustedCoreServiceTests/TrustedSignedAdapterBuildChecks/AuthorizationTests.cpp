// The signed authorization check of the adapter-build authority, as a pure
// function: its lifetime, freshness and signature boundaries, and the field
// each malformed identifier names.

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "OrvelTrustedCoreServiceTests/AdapterBuildAuthorityTestSupport.hpp"

namespace orvel::adapter_build_test {
namespace {

using Checks = TrustedAdapterBuildAuthorityChecks;

// The authorization check with the real verifier, counting its calls.
struct CheckedAuthorization {
    // Stays empty when the check returns normally. Otherwise it holds a copy of the thrown error,
    // so the caller can compare its rendered text afterwards.
    std::optional<TrustedUnifiedActivationError> error;
    // Counts entries into the verifier whatever it answers. With an error set, 0 means the refusal
    // came before any signature was verified, and 1 means the verifier had already been asked.
    int verifierCalls = 0;
};

// Runs the check once under a clock fixed at now and turns a thrown TrustedUnifiedActivationError
// into a value. An exception of any other type is not caught here and leaves the helper.
CheckedAuthorization checkAuthorization(const TrustedAdapterBuildAuthorization& authorization, bool requireFresh,
                                        std::int64_t now) {
    CheckedAuthorization result;
    const auto verifier = signerVerifier();
    try {
        // The verifier and the clock are passed in as callables, so the result does not depend on
        // real time. The first lambda refers to locals of this function and must not be kept after
        // it returns.
        Checks::validateAuthorization(
            authorization, requireFresh,
            [&](std::string_view payload, platform::crypto::ByteView signature) {
                // Counted before the real verifier runs, so a call that ends in an exception is
                // counted too.
                ++result.verifierCalls;
                return verifier(payload, signature);
            },
            [now] { return now; });
    } catch (const TrustedUnifiedActivationError& error) {
        // result is declared outside the try block, so calls counted before the throw are returned
        // together with the error.
        result.error = error;
    }
    return result;
}

// An authorization with its times set and signed again.
TrustedAdapterBuildAuthorization timed(TrustedAdapterBuildAuthorization authorization, std::int64_t issued,
                                       std::int64_t lifetime) {
    authorization.issuedAtMilliseconds = issued;
    // The sum must fit in 64 signed bits, since overflow would be undefined. The largest use below
    // is (latest - 1000) + 1000, which lands exactly on the maximum.
    authorization.expiresAtMilliseconds = issued + lifetime;
    // Signing has to follow both assignments, so that a refused row can be put down to its times
    // and not to a signature made for the old ones.
    signAuthorization(authorization);
    return authorization;
}

// Many rows expect the same signatureRejected error, so the verifier count tells them apart: an
// empty signature is refused after 0 calls, a forged one after 1.
TEST(TrustedSignedAdapterBuildChecks, AuthorizationLifetimeFreshnessAndSignatureBoundaries) {
    const auto rejected = activationError(ErrorCase::signatureRejected);
    const std::int64_t t = kIssuedAt;
    struct Case {
        const char* name;
        TrustedAdapterBuildAuthorization authorization;
        // Decides whether the clock matters: an authorization that expired 1 ms ago is refused
        // when this is true and accepted when it is false.
        bool requireFresh;
        std::int64_t now;
        // No value means that the authorization must be accepted.
        std::optional<TrustedUnifiedActivationError> expected;
        int verifierCalls;
    };
    auto sameBuild = unboundUpdate(7, 8, "same-build");
    // Copies the whole build, so code identity and release sequence both match the source. It is
    // signed again below, which leaves the missing change of build as the only broken rule.
    sameBuild.target = sameBuild.from;
    signAuthorization(sameBuild);
    auto unsigned_ = unboundUpdate(7, 8, "unsigned");
    unsigned_.signature.clear();
    auto forged = unboundUpdate(7, 8, "forged");
    // Flipping one bit keeps the signature non-empty, so this row gets past the emptiness check
    // and reaches the verifier.
    forged.signature[0] ^= 1;
    auto upperStrict = strictUpdate();
    upperStrict.operationID = "4F1C2A9E-0B7D-4E55-9A3C-1D2E3F405162";
    // Signed again after the ID changed, so letter case is the only fault left. The unbound
    // authorization below carries the same ID and is accepted.
    signAuthorization(upperStrict);
    auto upperPlain = unboundUpdate(7, 8, "4F1C2A9E-0B7D-4E55-9A3C-1D2E3F405162");
    // Both bindings: no signing payload, so the verifier is never reached;
    // an empty signature is refused before the payload is built.
    auto bothBindings = strictUpdate();
    bothBindings.releaseBinding = releaseBinding();
    auto bothUnsigned = bothBindings;
    // Differs from bothBindings only in the signature, yet expects signatureRejected and not the
    // error about multiple schemas. That pins the order of the two checks.
    bothUnsigned.signature.clear();
    // A current binding of another schema version still has the strict lifetime.
    auto schema5 = strictUpdate();
    // At 900001 ms the row would still fit the 86400000 ms limit of the other kinds, so its
    // refusal shows that the version number does not relax the limit. timed() signs it after this
    // change.
    schema5.releaseBindingV3->schemaVersion = 5;
    // Issued and expiring at the end of the time range, read by a clock near it.
    constexpr std::int64_t latest = std::numeric_limits<std::int64_t>::max();

    // Limits are inclusive: 900000 ms (15 minutes) passes for strict and 86400000 ms (24 hours)
    // for the rest, while one more is refused. A clock equal to the expiry still passes. Unbound
    // authorizations may be issued up to 300000 ms ahead, strict ones not even 1 ms. In the row
    // with the clock at latest - 500, adding 300000 to the clock would overflow, so the check must
    // compare without that sum.
    const std::vector<Case> cases{
        {"strict lifetime at its limit", timed(strictUpdate(), t, 900000), false, t, std::nullopt, 1},
        {"strict lifetime one past it", timed(strictUpdate(), t, 900001), false, t, rejected, 0},
        {"unbound lifetime at its limit", timed(unboundUpdate(7, 8, "u"), t, 86400000), false, t, std::nullopt, 1},
        {"unbound lifetime one past it", timed(unboundUpdate(7, 8, "u"), t, 86400001), false, t, rejected, 0},
        {"second-schema lifetime at the unbound limit", timed(legacyBoundUpdate(), t, 86400000), false, t,
         std::nullopt, 1},
        {"second-schema lifetime one past it", timed(legacyBoundUpdate(), t, 86400001), false, t, rejected, 0},
        {"no lifetime", timed(unboundUpdate(7, 8, "u"), t, 0), false, t, rejected, 0},
        {"negative issue time", timed(unboundUpdate(7, 8, "u"), -1, 10), false, t, rejected, 0},
        {"unbound issued 300000 ms ahead", timed(unboundUpdate(7, 8, "u"), t + 300000, 1000), true, t, std::nullopt,
         1},
        {"unbound issued 300001 ms ahead", timed(unboundUpdate(7, 8, "u"), t + 300001, 1000), true, t, rejected, 0},
        {"strict issued 1 ms ahead", timed(strictUpdate(), t + 1, 1000), true, t, rejected, 0},
        {"strict issued 1 ms ahead without freshness", timed(strictUpdate(), t + 1, 1000), false, t, std::nullopt,
         1},
        {"expiring exactly now", timed(unboundUpdate(7, 8, "u"), t, 1000), true, t + 1000, std::nullopt, 1},
        {"expired 1 ms ago", timed(unboundUpdate(7, 8, "u"), t, 1000), true, t + 1001, rejected, 0},
        {"expired, without freshness", timed(unboundUpdate(7, 8, "u"), t, 1000), false, t + 1001, std::nullopt, 1},
        {"negative clock", unboundUpdate(7, 8, "u"), true, -1, rejected, 0},
        {"from equal to target", sameBuild, false, t, rejected, 0},
        {"empty signature", unsigned_, false, t, rejected, 0},
        {"forged signature", forged, false, t, rejected, 1},
        {"strict operation UUID in upper case", upperStrict, false, t,
         TrustedUnifiedActivationError::invalidRequest("strict release operation UUID"), 0},
        {"the same ID on an unbound authorization", upperPlain, false, t, std::nullopt, 1},
        {"both bindings", bothBindings, false, t,
         TrustedUnifiedActivationError::invalidRequest("multiple release binding schemas"), 0},
        {"both bindings, empty signature", bothUnsigned, false, t, rejected, 0},
        {"schema 5 binding one past the strict lifetime", timed(schema5, t, 900001), false, t, rejected, 0},
        {"issued at the end of time, fresh by a clock near it", timed(unboundUpdate(7, 8, "u"), latest - 1000, 1000),
         true, latest - 500, std::nullopt, 1},
        {"issued at the end of time, far ahead of the clock", timed(unboundUpdate(7, 8, "u"), latest - 1000, 1000),
         true, t, rejected, 0},
    };
    for (const Case& c : cases) {
        const CheckedAuthorization checked = checkAuthorization(c.authorization, c.requireFresh, c.now);
        EXPECT_EQ(checked.error.has_value(), c.expected.has_value()) << c.name;
        // Both sides must hold a value before they are dereferenced. If only one does, the
        // expectation above has already failed and the loop goes on to the next row.
        if (checked.error && c.expected) {
            EXPECT_EQ(checked.error->rendered(), c.expected->rendered()) << c.name;
        }
        EXPECT_EQ(checked.verifierCalls, c.verifierCalls) << c.name;
    }
}

TEST(TrustedSignedAdapterBuildChecks, AuthorizationIdentifiersNameTheirField) {
    struct Case {
        const char* name;
        // Edits the row's authorization in place and does not sign it again, which works because
        // these refusals must come before the signature is verified.
        std::function<void(TrustedAdapterBuildAuthorization&)> change;
        std::string field;
    };
    // Each row after the first four breaks two rules: the earlier check names its field.
    const auto strict = [](TrustedAdapterBuildAuthorization& a) { a.releaseBindingV3 = releaseBindingV3(); };
    // The paired rows fix this order: source build before target build, target build before nonce,
    // and nonce before issue time. Source and target share field names, so the error does not tell
    // which of the two was malformed.
    const std::vector<Case> cases{
        {"empty operation ID", [](auto& a) { a.operationID.clear(); }, "operationID"},
        {"slash in the source code identity", [](auto& a) { a.from.codeIdentity = "a/b"; }, "codeIdentity"},
        {"target release sequence 0", [](auto& a) { a.target.releaseSequence = 0; }, "releaseSequence"},
        {"backslash in the nonce", [](auto& a) { a.authorizationNonce = "a\\b"; }, "authorizationNonce"},
        {"strict, empty operation ID",
         [&](auto& a) {
             strict(a);
             // An empty ID is not a UUID either, but the general identifier rule runs first and
             // reports operationID.
             a.operationID.clear();
         },
         "operationID"},
        {"strict, operation ID not a UUID and empty nonce",
         [&](auto& a) {
             // Adding the binding is enough to break the UUID rule, because the base operation ID
             // is the plain word identifiers.
             strict(a);
             a.authorizationNonce.clear();
         },
         "strict release operation UUID"},
        {"source release sequence 0 and empty target code identity",
         [](auto& a) {
             a.from.releaseSequence = 0;
             a.target.codeIdentity.clear();
         },
         "releaseSequence"},
        {"empty target code identity and empty nonce",
         [](auto& a) {
             a.target.codeIdentity.clear();
             a.authorizationNonce.clear();
         },
         "codeIdentity"},
        {"empty nonce and a negative issue time",
         [](auto& a) {
             a.authorizationNonce.clear();
             a.issuedAtMilliseconds = -1;
         },
         "authorizationNonce"},
    };
    for (const Case& c : cases) {
        // Built anew for each row, so one row's change cannot leak into the next.
        auto authorization = unboundUpdate(7, 8, "identifiers");
        c.change(authorization);
        const auto checked = checkAuthorization(authorization, false, kStartTime);
        // Stops the whole test if a row is accepted, because the next statement dereferences the
        // error.
        ASSERT_TRUE(checked.error) << c.name;
        EXPECT_EQ(checked.error->rendered(), TrustedUnifiedActivationError::invalidRequest(c.field).rendered())
            << c.name;
        EXPECT_EQ(checked.verifierCalls, 0) << c.name;
    }
}

}  // namespace
}  // namespace orvel::adapter_build_test
