/*
 * Checks the values that configure activation store runs: failpoint names, activation errors and
 * the hooks of a store configuration. Failpoints are driven through text, parser, JSON coding and
 * hash against one hand-written name list, so the four views must agree with each other. Errors
 * are compared by case and payload and then by their rendered text. The configuration is built
 * from four plain arguments, and its hooks are called directly, without a store being opened. The
 * tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <string>

#include "ActivationStoreTestSupport.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedUnifiedActivationFailpoint.hpp"
#include "OrvelTrustedDurability/TrustedCanonicalUUID.hpp"

namespace orvel::activation_test {
namespace {

using trusted_core_service::allCases;
using trusted_core_service::Json;
using trusted_core_service::JsonView;
using trusted_core_service::parseTrustedUnifiedActivationFailpoint;
using trusted_core_service::TrustedUnifiedActivationFailpoint;
using trusted_core_service::TrustedUnifiedCoding;
using trusted_durability::TrustedDescriptorReadPhase;

TEST(TrustedActivationSettings, FailpointsTravelAsTheirNamesInDeclarationOrder) {
    const std::vector<std::string> names{
        "afterSlottedMarkerFileSynced",   "afterSlottedMarkerDirectorySynced",
        "afterStateFileSynced",           "afterStateRenamed",
        "afterSlottedStateDirectorySyncedBeforeLegacyUnlink", "afterDirectorySynced",
        "afterLegacyStateUnlinked",       "afterLegacyStateRemovalSynced",
    };
    const auto& points = allCases<TrustedUnifiedActivationFailpoint>();
    // Fatal on purpose: the loop below indexes both lists with the same i, so a shorter list of
    // points would be read past its end.
    ASSERT_EQ(points.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(trusted_core_service::text(points[i]), names[i]);
        EXPECT_EQ(parseTrustedUnifiedActivationFailpoint(names[i]), points[i]);
        const Json encoded = TrustedUnifiedCoding<TrustedUnifiedActivationFailpoint>::encode(points[i]);
        // The dump includes the JSON quotes, so a failpoint must encode as a bare string and not
        // as a number or an object.
        EXPECT_EQ(encoded.dump(), "\"" + names[i] + "\"");
        EXPECT_EQ(TrustedUnifiedCoding<TrustedUnifiedActivationFailpoint>::decode(JsonView(encoded)), points[i]);
        // The hash must equal that of the name's text, which ties it to the spelling and not to
        // the enum's number.
        EXPECT_EQ(std::hash<TrustedUnifiedActivationFailpoint>{}(points[i]), std::hash<std::string_view>{}(names[i]));
    }
    // Near misses: a capital first letter, a trailing space, the empty text and a name outside the
    // list. The parser answers these with an empty result, while the JSON decoder throws.
    for (const char* other : {"AfterStateRenamed", "afterStateRenamed ", "", "afterCapacityReserved"}) {
        EXPECT_FALSE(parseTrustedUnifiedActivationFailpoint(other)) << other;
        // This is a well-formed JSON string, so the throw below comes from the unknown name and
        // not from a wrong JSON type.
        const Json encoded = other;
        EXPECT_THROW(TrustedUnifiedCoding<TrustedUnifiedActivationFailpoint>::decode(JsonView(encoded)),
                     platform::json::JsonError)
            << other;
    }
}

TEST(TrustedActivationSettings, ErrorsAreEqualByCaseAndPayload) {
    using Error = TrustedUnifiedActivationError;
    EXPECT_EQ(Error::corruptState("lock"), Error::corruptState("lock"));
    EXPECT_NE(Error::corruptState("lock"), Error::insecureLayout("lock"));
    // Payload text is compared with case, so "lock" and "LOCK" are different errors.
    EXPECT_NE(Error::corruptState("lock"), Error::corruptState("LOCK"));
    EXPECT_NE(Error::injectedFailure(TrustedUnifiedActivationFailpoint::afterStateRenamed),
              Error::injectedFailure(TrustedUnifiedActivationFailpoint::afterDirectorySynced));
    EXPECT_EQ(Error::legacyReleaseAuthorityRequiresOperatorRollback(1).schemaVersion(), 1);
    EXPECT_NE(Error::legacyReleaseAuthorityRequiresOperatorRollback(1),
              Error::legacyReleaseAuthorityRequiresOperatorRollback(2));
    EXPECT_EQ(Error::of(Error::Case::conflict), Error::of(Error::Case::conflict));
    EXPECT_NE(Error::of(Error::Case::conflict), Error::of(Error::Case::unprovisioned));
    // These two cases need a payload, a text and a failpoint, so building them through the
    // payload-free factory is refused.
    EXPECT_THROW(Error::of(Error::Case::corruptState), std::invalid_argument);
    EXPECT_THROW(Error::of(Error::Case::injectedFailure), std::invalid_argument);

    // A text payload is rendered in quotes, a failpoint payload as its bare name, and a case
    // without payload has no parentheses.
    EXPECT_EQ(Error::corruptState("STATE-A digest").rendered(), "corruptState(\"STATE-A digest\")");
    EXPECT_EQ(Error::injectedFailure(TrustedUnifiedActivationFailpoint::afterStateRenamed).rendered(),
              "injectedFailure(afterStateRenamed)");
    EXPECT_EQ(Error::of(Error::Case::resourceScopeMismatch).rendered(), "resourceScopeMismatch");
    // The numbers are pinned, so inserting or reordering cases ahead of these two fails here.
    EXPECT_EQ(static_cast<int>(Error::Case::resourceScopeMismatch), 14);
    EXPECT_EQ(static_cast<int>(Error::Case::signatureRejected), 6);
}

TEST(TrustedActivationSettings, ThePublicInitialiserInstallsNeutralHooks) {
    const TrustedUnifiedActivationStoreConfiguration configuration("/Library/x", 0, true, true);
    EXPECT_EQ(configuration.rootURL, fs::path("/Library/x"));
    EXPECT_EQ(configuration.expectedOwnerID, 0u);
    EXPECT_TRUE(configuration.createIfMissing);
    EXPECT_TRUE(configuration.requireProductionRoot);
    // The last context is an arbitrary word, which shows that the default probe answers false
    // without needing a known name.
    for (const char* context :
         {"activation-root-inventory", "activation-state-inventory", "activation-pending-inventory",
          "activation-slotted-recovery-inventory", "activation-slotted-recovery-prepublication", "anything"}) {
        EXPECT_FALSE(configuration.directoryReadProbe(context)) << context;
    }
    for (const auto phase : {TrustedDescriptorReadPhase::afterInitialValidation, TrustedDescriptorReadPhase::afterExactRead,
                             TrustedDescriptorReadPhase::beforePrimitiveReturn}) {
        EXPECT_NO_THROW(configuration.descriptorReadEffect("STATE-A", phase));
    }
    EXPECT_NO_THROW(configuration.stateReadEffect("before STATE rename"));
    EXPECT_EQ(configuration.systemRoot, fs::path("/"));
    // Kept in a variable because the source is called again below, and the two results must
    // differ.
    const std::string uuid = configuration.uuidSource();
    EXPECT_TRUE(trusted_durability::TrustedCanonicalUUID::isExactLowercase(uuid)) << uuid;
    EXPECT_NE(uuid, configuration.uuidSource());
}

}  // namespace
}  // namespace orvel::activation_test
