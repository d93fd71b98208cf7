/*
 * Checks how session authorizers are admitted into a registry, revoked by its invalidation and
 * counted, and how a ledger anchor capability and a peer requirement bundle are built from one
 * service build. The registry tests watch revocation through the authorizer: revoke() gives a
 * session back the first time and nothing afterwards, so a test can tell whether the registry has
 * already revoked it. Admission sits in front of the registry and turns its answer into one of two
 * callbacks. The capability and bundle tests run the same list of malformed builds, and the last
 * test ties registry, capability and bundle to their ledger rows.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "OrvelTrustedCoreService/TrustedGovernedConnectionRegistry.hpp"
#include "OrvelTrustedCoreService/TrustedGovernedLedgerAnchorCapability.hpp"
#include "OrvelTrustedCoreService/TrustedGovernedResourceLedger.hpp"
#include "OrvelTrustedCoreService/TrustedProductionPeerRequirementBundle.hpp"
#include "OrvelTrustedCoreService/TrustedProtectedServiceRuntimeState.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityError.hpp"
#include "OrvelTrustedIPC/TrustedIPCValidationSupport/TrustedIPCSHA256.hpp"
#include "OrvelTrustedIPC/TrustedIPCValidationSupport/TrustedIPCValidationError.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCError.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCNonceSource.hpp"

namespace orvel::trusted_core_service::governed_connection_registry_tests {

namespace ipc = trusted_ipc;
using Decision = TrustedGovernedConnectionAdmission::Decision;
using XPCCase = ipc::TrustedXPCError::Case;

// Authorizers, capability and bundle are built from this one value, and expected values are
// computed from it too, so changing it keeps most checks consistent. The malformed builds further
// down are written out by hand and do not follow it.
const std::string kRegistryBuild = "2026.1.0";

// An authorizer of the mount-adapter profile with a negotiated session, so a
// revocation shows as the session it gives back (and then no more).
std::shared_ptr<ipc::TrustedXPCSessionAuthorizer> negotiatedAuthorizer() {
    // The profile supplies both the build identity given to the authorizer and the clientBuild of
    // the request below, so the two sides of the negotiation agree.
    auto profile = ipc::TrustedCodeSigningRequirements::mountAdapter(kRegistryBuild);
    auto authorizer = std::make_shared<ipc::TrustedXPCSessionAuthorizer>(
        profile, profile.authenticatedBuildIdentity(), kRegistryBuild, ipc::TrustedXPCPeerFacts{7, 501, 20, 4242},
        std::make_shared<ipc::TrustedFixedNonceSource>(platform::crypto::Bytes(32, 0x5a)));
    // The request repeats the protocol version, role and build of the profile. Its nonce bytes
    // differ from those of the authorizer's fixed source, and both are constant, so each run
    // negotiates with the same input.
    ipc::TrustedXPCNegotiationRequest request;
    request.protocolVersion = ipc::TrustedXPC::protocolVersion;
    request.role = "mount-adapter";
    request.clientBuild = profile.authenticatedBuildIdentity();
    request.clientNonce = platform::crypto::Bytes(32, 0x11);
    // The result is dropped because only the session left in the authorizer matters. If
    // negotiation throws, the exception leaves this helper and fails the calling test, so no test
    // goes on with an authorizer that has no session.
    authorizer->negotiate(request);
    return authorizer;
}

// Invalidation is final for the registry: it empties the entries and turns later registrations
// away. The two counters are separate, so one admission before and one refusal after give 1 and 1,
// while the registered count stays 0.
TEST(TrustedGovernedConnectionRegistry, RegistrationAfterInvalidationIsRefusedAndCounted) {
    TrustedGovernedConnectionRegistry registry;
    const auto first = negotiatedAuthorizer();
    ASSERT_TRUE(registry.register_(first));
    registry.invalidate();
    EXPECT_TRUE(registry.isInvalidated());
    EXPECT_EQ(registry.registeredCount(), 0);

    // A fresh authorizer is used here because the first one was revoked by the invalidation. Its
    // session must still be there at the end, which shows that cleaning up after a refusal is left
    // to the caller.
    const auto late = negotiatedAuthorizer();
    EXPECT_FALSE(registry.register_(late));
    EXPECT_EQ(registry.registeredCount(), 0);
    EXPECT_EQ(registry.refusedConnectionCount(), 1);
    EXPECT_EQ(registry.admittedConnectionCount(), 1);  // never goes down
    // A refused authorizer is not revoked by the registry itself.
    EXPECT_TRUE(late->revoke().has_value());
}

// Three entries make sure that invalidation walks the whole set and does not stop at the first
// one.
TEST(TrustedGovernedConnectionRegistry, InvalidationRevokesEveryRegisteredAuthorizerOnce) {
    TrustedGovernedConnectionRegistry registry;
    std::vector<std::shared_ptr<ipc::TrustedXPCSessionAuthorizer>> authorizers;
    for (int i = 0; i < 3; ++i) {
        authorizers.push_back(negotiatedAuthorizer());
        ASSERT_TRUE(registry.register_(authorizers.back()));
    }
    EXPECT_EQ(registry.registeredCount(), 3);
    registry.invalidate();
    EXPECT_EQ(registry.registeredCount(), 0);
    for (const auto& authorizer : authorizers) {
        // Revoked: the session is gone, and later requests are refused.
        EXPECT_FALSE(authorizer->revoke().has_value());
        // Asking for the peer context after revocation must throw and not return old facts, so a
        // holder that kept its pointer cannot go on using the former session.
        EXPECT_THROW(authorizer->peerAuthorityContext(), ipc::TrustedXPCError);
    }
    // Both calls come after the entries are gone. Unregistering an absent authorizer and
    // invalidating a second time must change neither count: admissions stay at 3 and refusals at
    // 0.
    registry.unregister(*authorizers[1]);
    registry.invalidate();
    EXPECT_EQ(registry.registeredCount(), 0);
    EXPECT_EQ(registry.admittedConnectionCount(), 3);
    EXPECT_EQ(registry.refusedConnectionCount(), 0);
}

// Entries are kept by authorizer, admissions are counted by call. Registering one authorizer twice
// therefore gives 1 entry and 2 admissions, and a single unregister removes it completely; there
// is no count of registrations to work off.
TEST(TrustedGovernedConnectionRegistry, TheSameAuthorizerTwiceKeepsOneEntryAndCountsTwoAdmissions) {
    TrustedGovernedConnectionRegistry registry;
    const auto authorizer = negotiatedAuthorizer();
    EXPECT_TRUE(registry.register_(authorizer));
    EXPECT_TRUE(registry.register_(authorizer));
    EXPECT_EQ(registry.registeredCount(), 1);
    EXPECT_EQ(registry.admittedConnectionCount(), 2);
    registry.unregister(*authorizer);
    EXPECT_EQ(registry.registeredCount(), 0);
    registry.unregister(*authorizer);  // absent: nothing happens
    EXPECT_EQ(registry.registeredCount(), 0);
    // An unregistered authorizer keeps its session: only invalidation revokes.
    registry.invalidate();
    // A session is still given back here, so the invalidation above did not reach an authorizer
    // that had left the registry before.
    EXPECT_TRUE(authorizer->revoke().has_value());
}

// Unlike a bare register_, which leaves a refused authorizer alone, admission also revokes it.
// That is why the refused row expects no session to be left.
TEST(TrustedGovernedConnectionAdmission, AdmitsThroughTheRegistryOrRevokesAndRefuses) {
    // One row of expectations. The field sessionLeft says whether revoke() still finds a session
    // after admission has returned.
    struct Case {
        bool invalidatedFirst;
        Decision decision;
        int accepts;
        int refusals;
        bool sessionLeft;
    };
    // In the first row the registry is open: accept runs once and the session stays. In the second
    // it was invalidated beforehand: refuse runs once, accept not at all, and the session is gone.
    for (const Case c : {Case{false, Decision::accepted, 1, 0, true},
                         Case{true, Decision::refusedUnregistrable, 0, 1, false}}) {
        TrustedGovernedConnectionRegistry registry;
        if (c.invalidatedFirst) registry.invalidate();
        const auto authorizer = negotiatedAuthorizer();
        int accepts = 0;
        int refusals = 0;
        // The callbacks only count, so the test sees that exactly one of them runs, and runs once,
        // for either decision.
        const auto decision = TrustedGovernedConnectionAdmission::admit(
            authorizer, registry, [&] { ++accepts; }, [&] { ++refusals; });
        EXPECT_EQ(decision, c.decision);
        EXPECT_EQ(accepts, c.accepts);
        EXPECT_EQ(refusals, c.refusals);
        // This check has to come after the others, since revoke() itself ends a session that is
        // still there.
        EXPECT_EQ(authorizer->revoke().has_value(), c.sessionLeft);
    }
}

// Parsing compares the whole text. A shortened text, a trailing line feed, other letter case or an
// empty string gives no value and is not mapped to the nearest decision.
TEST(TrustedGovernedConnectionAdmission, DecisionAndRuntimeStateTextsParseOnlyExactly) {
    EXPECT_EQ(text(Decision::accepted), "connection-accepted");
    EXPECT_EQ(text(Decision::refusedUnregistrable), "connection-refused-unregistrable");
    struct Case {
        std::string text;
        std::optional<Decision> decision;
    };
    for (const auto& c : {Case{"connection-accepted", Decision::accepted},
                          Case{"connection-refused-unregistrable", Decision::refusedUnregistrable},
                          Case{"connection-refused", std::nullopt}, Case{"connection-accepted\n", std::nullopt},
                          Case{"Connection-Accepted", std::nullopt}, Case{"", std::nullopt}}) {
        EXPECT_EQ(parseTrustedGovernedConnectionAdmissionDecision(c.text), c.decision) << c.text;
    }
    struct StateCase {
        std::string text;
        std::optional<TrustedProtectedServiceRuntimeState> state;
    };
    for (const auto& c : {StateCase{"runtime-composed", TrustedProtectedServiceRuntimeState::composed},
                          StateCase{"runtime-active", TrustedProtectedServiceRuntimeState::active},
                          StateCase{"runtime-invalidated", TrustedProtectedServiceRuntimeState::invalidated},
                          StateCase{"runtime-active\n", std::nullopt}, StateCase{"active", std::nullopt}}) {
        EXPECT_EQ(parseTrustedProtectedServiceRuntimeState(c.text), c.state) << c.text;
        // Only rows that parse have a value to turn back into text. For those, text() must give
        // the exact input again, so writing and parsing stay inverse to each other.
        if (c.state) {
            EXPECT_EQ(text(*c.state), c.text);
        }
    }
}

TEST(TrustedGovernedLedgerAnchorCapability, ResolvesTheBuildsAccountAndRequirement) {
    const auto capability = TrustedGovernedLedgerAnchorCapability::resolve(kRegistryBuild);
    EXPECT_EQ(capability.serviceName(), "com.vorne.quillbank.trusted-system-domain");
    const std::string prefix = "com.vorne.orvel.trusted-core.build.";
    // Searching backwards from position 0 can match only at the start, so a result of 0 means the
    // account begins with the prefix. It is an ASSERT because the substr below cuts at the prefix
    // length and would yield a meaningless digest otherwise.
    ASSERT_EQ(capability.account().rfind(prefix, 0), 0u);
    const std::string digest = capability.account().substr(prefix.size());
    EXPECT_EQ(digest.size(), 64u);
    // Finding no other character means the digest is written in lowercase hex. A SHA-256 value has
    // 32 bytes, hence the 64 digits checked above.
    EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(digest, ipc::TrustedIPCSHA256::hex(platform::crypto::bytesOf(kRegistryBuild)));
    EXPECT_EQ(capability.designatedRequirement(), ipc::TrustedCodeSigningRequirements::protectedService(kRegistryBuild));
    // Resolving the same build twice gives equal capabilities, so equality goes by content and not
    // by object.
    EXPECT_EQ(capability, TrustedGovernedLedgerAnchorCapability::resolve(kRegistryBuild));
}

// Builds that are no release build, whole text: a trailing line feed never passes.
const std::vector<std::string>& notReleaseBuilds() {
    // The entries cover an empty build, line breaks at either end, a space, a slash, a semicolon,
    // an at sign, non-ASCII bytes and 65 characters, one more than the longest accepted. The
    // vector is static, so the returned reference stays valid.
    static const std::vector<std::string> builds{
        "",         "2026.1.0\n", "2026 1.0", "2026/1.0", "2026.1.0;", "bu\xC3\xAFld", std::string(65, '1'),
        "2026.1.0\r", "\n2026.1.0", "2026@1"};
    return builds;
}

TEST(TrustedGovernedLedgerAnchorCapability, RefusesWhatIsNoReleaseBuildNamingServiceBuild) {
    for (const auto& build : notReleaseBuilds()) {
        // A try block is used in place of EXPECT_THROW because the error's value is compared as
        // well. ADD_FAILURE reports a build that was accepted, and the loop goes on with the next
        // one.
        try {
            (void)TrustedGovernedLedgerAnchorCapability::resolve(build);
            ADD_FAILURE() << "accepted " << build;
        } catch (const ipc::TrustedXPCError& error) {
            EXPECT_EQ(error, ipc::TrustedXPCError::invalidRequest("serviceBuild")) << build;
            EXPECT_EQ(error.wireCode(), "invalid-request");
        }
    }
    // 64 characters is the upper limit and must pass, while the list above holds the same text
    // with 65.
    EXPECT_NO_THROW((void)TrustedGovernedLedgerAnchorCapability::resolve(std::string(64, '1')));
}

TEST(TrustedProductionPeerRequirementBundle, TheProductionBundleHoldsTheThreeRolesInOrder) {
    const auto bundle = TrustedProductionPeerRequirementBundle::validated(kRegistryBuild);
    EXPECT_EQ(bundle.serviceBuild(), kRegistryBuild);
    EXPECT_EQ(bundle.daemonBuildIdentity(),
              ipc::TrustedCodeSigningRequirements::protectedServiceSigningIdentifier(kRegistryBuild));
    ASSERT_EQ(bundle.profiles().size(), 3u);
    EXPECT_EQ(bundle.profiles(), ipc::TrustedCodeSigningRequirements::productionProfiles(kRegistryBuild));
    // Written out by hand in role order, so reordering the roles or renaming a service shows up
    // here even if the helper compared above changes along with the bundle.
    const std::vector<std::string> services{"com.vorne.orvel.trusted-core.mount",
                                            "com.vorne.orvel.trusted-core.control",
                                            "com.vorne.orvel.trusted-core.sync-agent"};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(bundle.profiles()[i].role, ipc::allTrustedXPCRoles[i]);
        EXPECT_EQ(bundle.profiles()[i].machServiceName, services[i]);
    }
    // The bundle applies the same build rule as the capability and names the same field,
    // serviceBuild, in its error.
    for (const auto& build : notReleaseBuilds()) {
        try {
            (void)TrustedProductionPeerRequirementBundle::validated(build);
            ADD_FAILURE() << "accepted " << build;
        } catch (const ipc::TrustedXPCError& error) {
            EXPECT_EQ(error, ipc::TrustedXPCError::invalidRequest("serviceBuild")) << build;
        }
    }
}

TEST(TrustedProductionPeerRequirementBundle, RefusesMalformedProfileLists) {
    using Profiles = std::vector<ipc::TrustedCodeRequirementProfile>;
    const Profiles production = ipc::TrustedCodeSigningRequirements::productionProfiles(kRegistryBuild);
    // Each case damages one thing in a good list. The flag conjunctionError tells which of two
    // error types must come out: false for a malformed list, true for a requirement text that is
    // no plain conjunction.
    struct Case {
        std::string name;
        std::function<void(Profiles&)> change;
        bool conjunctionError = false;
    };
    // The profiles have indexes 0 to 2, and the changes are spread over them so that a check
    // looking only at the first profile would fail. The duplicate cases copy a value from profile
    // 0 into a later one.
    const std::vector<Case> cases{
        {"no profiles", [](Profiles& p) { p.clear(); }},
        {"a profile of another build", [](Profiles& p) { p[1].expectedBuild = "2026.1.1"; }},
        {"a build with a line feed", [](Profiles& p) { p[2].expectedBuild = kRegistryBuild + "\n"; }},
        {"an empty service name", [](Profiles& p) { p[0].machServiceName.clear(); }},
        {"an empty requirement", [](Profiles& p) { p[2].requirement.clear(); }},
        {"a role twice", [](Profiles& p) { p[2].role = p[0].role; }},
        {"a service name twice", [](Profiles& p) { p[1].machServiceName = p[0].machServiceName; }},
        {"a disjunction", [](Profiles& p) { p[1].requirement += " or identifier \"x\""; }, true},
        {"a second statement", [](Profiles& p) { p[0].requirement += ";"; }, true},
    };
    for (const auto& c : cases) {
        Profiles profiles = production;
        c.change(profiles);
        // The second argument takes the place of the built-in source of profiles. It ignores the
        // build it is handed and returns the damaged copy, so the validation of the list is what
        // gets tested.
        try {
            (void)TrustedProductionPeerRequirementBundle::validated(kRegistryBuild,
                                                                    [&](std::string_view) { return profiles; });
            ADD_FAILURE() << "accepted " << c.name;
        } catch (const ipc::TrustedXPCError& error) {
            // Each handler checks the flag, so an error of the wrong type fails the case even
            // though something was thrown.
            EXPECT_FALSE(c.conjunctionError) << c.name;
            EXPECT_EQ(error.errorCase(), XPCCase::unavailable) << c.name;
            EXPECT_EQ(error.wireCode(), "trusted-activation-unavailable");
        } catch (const ipc::TrustedIPCValidationError&) {
            EXPECT_TRUE(c.conjunctionError) << c.name;
        }
    }
    // The unchanged list passes through the same checks.
    EXPECT_EQ(TrustedProductionPeerRequirementBundle::validated(kRegistryBuild,
                                                                [&](std::string_view) { return production; }),
              TrustedProductionPeerRequirementBundle::validated(kRegistryBuild));
}

// The registry, the capability and the bundle are held in governed rows 18,
// 7 and 19 under their own type names, with their addresses as handles.
TEST(TrustedGovernedConnectionRegistry, TheCustodyObjectsNameTheirRowsByTheirTypeNames) {
    using Row = TrustedGovernedResourceRow;
    using Identity = TrustedGovernedProductIdentity;
    // These objects live until the end of the test. The identities hold only their addresses as
    // numbers, so they neither keep an object alive nor follow it if it is moved.
    const TrustedGovernedConnectionRegistry registry;
    const auto capability = TrustedGovernedLedgerAnchorCapability::resolve(kRegistryBuild);
    const auto bundle = TrustedProductionPeerRequirementBundle::validated(kRegistryBuild);
    struct Case {
        Identity identity;
        Row row;
        std::string kind;
        const void* object;
    };
    // No name is passed to Identity::object, so the kind must come from the type itself. The
    // expected names are literals here, and renaming a type's governed name has to show up in this
    // test.
    for (const auto& c : {Case{Identity::object(Row::sessionAuthorizationState, registry),
                               Row::sessionAuthorizationState, "TrustedGovernedConnectionRegistry", &registry},
                          Case{Identity::object(Row::keychainLedgerAnchorItemStore, capability),
                               Row::keychainLedgerAnchorItemStore, "TrustedGovernedLedgerAnchorCapability", &capability},
                          Case{Identity::object(Row::productionPeerIdentityRequirementBundle, bundle),
                               Row::productionPeerIdentityRequirementBundle, "TrustedProductionPeerRequirementBundle",
                               &bundle}}) {
        EXPECT_EQ(c.identity.row, c.row);
        EXPECT_EQ(c.identity.kind, c.kind);
        EXPECT_EQ(c.identity.handle, reinterpret_cast<std::uintptr_t>(c.object));
    }
}

}  // namespace orvel::trusted_core_service::governed_connection_registry_tests
