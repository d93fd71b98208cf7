/*
 * Checks the decisions behind registering the drive as plain values, without a host:
 * configuration, domain, decision, removal plan and error text. A configuration takes its display
 * name from the running bundle, and the planner compares it with what is already registered to
 * choose between registering, leaving alone and registering again. The fixture therefore installs
 * a bundle with a known name first, and tests that need the fallback name put another over it for
 * one block. Expected values are compared whole, so the equality operators are under test as well.
 */
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OrvelSyncModel/FileProviderDomain/DomainConfig.hpp"
#include "OrvelSyncModel/FileProviderDomain/DomainRegistrationDecision.hpp"
#include "OrvelSyncModel/FileProviderDomain/DomainRegistrationError.hpp"
#include "OrvelSyncModel/FileProviderDomain/DomainRegistrationPlanner.hpp"
#include "OrvelSyncModel/FileProviderDomain/DomainReregisterResult.hpp"
#include "OrvelSyncModel/AsyncReadProbe.hpp"
#include "Platform/Bundle/MainBundle.hpp"

namespace orvel::sync_model::domain_registration_planner_tests {
namespace {

using platform::bundle::BundleInfo;
using platform::bundle::ScopedMainBundle;
using platform::json::Json;

class DomainPlanning : public ::testing::Test {
protected:
    // Must be in place before a test body builds a configuration or reads an error text, since
    // both take the product name from it. Without the display name they would say \"Orvel\" and
    // the expected values here would not match.
    ScopedMainBundle bundle{BundleInfo(Json{{"CFBundleDisplayName", "Quillbank"}})};
};

TEST_F(DomainPlanning, DriveConfigurationFactories) {
    EXPECT_EQ(DomainConfig::quillbankWithTeamID("ABCDE12345"),
              (DomainConfig{"com.vorne.orvel.drive", "Quillbank", "ABCDE12345.com.vorne.orvel", false}));
    // An empty team identifier is not rejected: the prefix is simply empty and the separating dot
    // stays in front.
    EXPECT_EQ(DomainConfig::quillbankWithTeamID("").appGroupContainer, ".com.vorne.orvel");
    EXPECT_EQ(DomainConfig::quillbankWithAppGroupContainer("group.x"),
              (DomainConfig{"com.vorne.orvel.drive", "Quillbank", "group.x", false}));
    {
        // A bundle without a display name makes the configuration fall back to \"Orvel\". The
        // block limits this to one check, so the configurations built below are made after the
        // override has ended.
        const ScopedMainBundle bare(BundleInfo(Json::object()));
        EXPECT_EQ(DomainConfig::quillbankWithTeamID("T").displayName, "Orvel");
    }
    auto hidden = DomainConfig::quillbankWithTeamID("T");
    hidden.hidden = true;
    EXPECT_NE(hidden, DomainConfig::quillbankWithTeamID("T")) << "hidden takes part in equality";
}

TEST_F(DomainPlanning, MakeDomainCarriesTheEpochOnlyWhereTheHostKeepsUserInformation) {
    const auto config = DomainConfig::quillbankWithTeamID("T");
    struct Case {
        const char* name;
        std::optional<std::string> epoch;
        bool keeps;
        bool hasUserInfo;
    };
    // User information appears only when there is an epoch and the host keeps it. With an epoch
    // and keeps = false the epoch is dropped, and with no epoch the field stays absent instead of
    // holding an empty map.
    const std::vector<Case> cases = {
        {"epoch, host keeps user information", "0f8fad5b-d9cb-469f-a165-70867728950e", true, true},
        {"epoch, earlier host", "0f8fad5b-d9cb-469f-a165-70867728950e", false, false},
        {"no epoch", std::nullopt, true, false},
    };
    for (const auto& c : cases) {
        const auto domain = config.makeDomain(c.epoch, c.keeps);
        EXPECT_EQ(domain.identifier, "com.vorne.orvel.drive") << c.name;
        EXPECT_EQ(domain.displayName, "Quillbank") << c.name;
        // This assertion is fatal because the optional is dereferenced below.
        ASSERT_EQ(domain.userInfo.has_value(), c.hasUserInfo) << c.name;
        if (c.hasUserInfo) {
            EXPECT_EQ(*domain.userInfo,
                      (platform::file_provider::FileProviderDomain::UserInfo{{"quillbankGenerationEpoch", *c.epoch}}));
        }
    }
}

TEST_F(DomainPlanning, RegistrationDecisions) {
    const auto config = DomainConfig::quillbankWithTeamID("T");
    using Map = std::map<std::string, std::string>;
    struct Case {
        const char* name;
        Map existing;
        DomainRegistrationDecision expected;
    };
    // The map goes from identifier to display name, and the identifier is looked up first. Another
    // domain that happens to be called \"Quillbank\" therefore still leads to a new registration.
    // Once the identifier is found, the names must match exactly: \"quillbank\" against
    // \"Quillbank\" counts as stale, and the decision carries the old name.
    const std::vector<Case> cases = {
        {"nothing registered", {}, DomainRegistrationDecision::register_(config)},
        {"only other domains", {{"other", "Quillbank"}}, DomainRegistrationDecision::register_(config)},
        {"same name", {{"com.vorne.orvel.drive", "Quillbank"}}, DomainRegistrationDecision::alreadyRegistered(config)},
        {"stale Orvel", {{"com.vorne.orvel.drive", "Orvel"}}, DomainRegistrationDecision::reregister(config, "Orvel")},
        {"letter case differs",
         {{"com.vorne.orvel.drive", "quillbank"}},
         DomainRegistrationDecision::reregister(config, "quillbank")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DomainRegistrationPlanner::decideRegistration(config, c.existing), c.expected) << c.name;
    }
    // The stale name takes part in equality, so the table above really checks which name was
    // reported.
    EXPECT_NE(DomainRegistrationDecision::reregister(config, "Orvel"),
              DomainRegistrationDecision::reregister(config, "Other"));
}

TEST_F(DomainPlanning, IdentifierSetsNeverReregisterAndRemovalTakesOnlyTheDrive) {
    const auto config = DomainConfig::quillbankWithTeamID("T");
    // A set holds identifiers without names, so a stale name cannot be noticed; a present
    // identifier gives \"already registered\" whatever the domain is called.
    EXPECT_EQ(DomainRegistrationPlanner::decideRegistration(config, std::set<std::string>{"com.vorne.orvel.drive"}),
              DomainRegistrationDecision::alreadyRegistered(config));
    EXPECT_EQ(DomainRegistrationPlanner::decideRegistration(config, std::set<std::string>{"x"}),
              DomainRegistrationDecision::register_(config));
    // The plan names the drive alone, although \"a\" and \"z\" are registered too, so removal
    // leaves other domains untouched. Without the drive, or with nothing registered, the plan is
    // empty and its flag is false.
    EXPECT_EQ(DomainRegistrationPlanner::removalPlan(config, {"a", "com.vorne.orvel.drive", "z"}),
              (DomainRemovalPlan{true, {"com.vorne.orvel.drive"}}));
    EXPECT_EQ(DomainRegistrationPlanner::removalPlan(config, {"a", "b"}), (DomainRemovalPlan{false, {}}));
    EXPECT_EQ(DomainRegistrationPlanner::removalPlan(config, {}), (DomainRemovalPlan{false, {}}));
}

TEST_F(DomainPlanning, IdentifiersCompareByCanonicalEquivalence) {
    auto config = DomainConfig::quillbankWithTeamID("T");
    // The configured identifier ends in the single code point U+00E9 (bytes C3 A9), while the
    // registered one spells it as \"e\" plus the combining accent U+0301 (bytes CC 81). The bytes
    // differ, so an ordinary map or set lookup would miss the match and the drive would be
    // registered a second time.
    config.identifier = "caf\xC3\xA9";
    const std::map<std::string, std::string> decomposed = {{"cafe\xCC\x81", "Quillbank"}};
    EXPECT_EQ(DomainRegistrationPlanner::decideRegistration(config, decomposed),
              DomainRegistrationDecision::alreadyRegistered(config));
    EXPECT_TRUE(DomainRegistrationPlanner::removalPlan(config, {"cafe\xCC\x81"}).shouldRemove);
}

TEST_F(DomainPlanning, ErrorDescriptionsExactly) {
    struct Case {
        DomainRegistrationError error;
        std::string text;
    };
    // The reason is inserted as given, between fixed words. In the removal case it already names
    // the operation and the identifier, so both appear in the middle of the sentence. The bytes E2
    // 80 94 are the UTF-8 form of the long dash.
    const std::vector<Case> cases = {
        {DomainRegistrationError::queryFailed("busy"),
         "Could not read the registered File Provider domains: busy. Drive registration aborted (not faked) "
         "\xE2\x80\x94 docs/32 M3."},
        {DomainRegistrationError::queryFailed(AsyncDeadlineError::expired().what()),
         "Could not read the registered File Provider domains: expired. Drive registration aborted (not faked) "
         "\xE2\x80\x94 docs/32 M3."},
        {DomainRegistrationError::addFailed("com.vorne.orvel.drive", "quota exceeded"),
         "Failed to register the Quillbank drive domain 'com.vorne.orvel.drive': quota exceeded. The drive is NOT "
         "ready (docs/32 M3 \xE2\x80\x94 never a faked 'drive ready')."},
        {DomainRegistrationError::removeFailed("uninstall remove of 'com.vorne.orvel.drive': denied"),
         "Failed to remove the Quillbank drive domain on uninstall: uninstall remove of 'com.vorne.orvel.drive': "
         "denied (docs/32 M3)."},
        {DomainRegistrationError::invalidTransitionReservation(),
         "The File Provider transition reservation is no longer valid. Drive mutation aborted."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.description(), c.text);
        // The exception text must equal the description, so a handler that knows only
        // std::exception reports the same message.
        EXPECT_EQ(std::string(c.error.what()), c.text);
    }
}

TEST_F(DomainPlanning, ErrorTextsFollowTheRunningBundleAndEqualityComparesPayloads) {
    // Created while the fixture's bundle is current but described under another one below. The
    // text says \"Orvel\", which shows that the name is looked up when the description is asked
    // for and is not stored in the error.
    const auto error = DomainRegistrationError::addFailed("id", "r");
    {
        const ScopedMainBundle other(BundleInfo(Json::object()));
        EXPECT_EQ(error.description(),
                  "Failed to register the Orvel drive domain 'id': r. The drive is NOT ready (docs/32 M3 "
                  "\xE2\x80\x94 never a faked 'drive ready').");
    }
    EXPECT_EQ(error, DomainRegistrationError::addFailed("id", "r"));
    EXPECT_NE(error, DomainRegistrationError::addFailed("id", "s"));
    // The same payload under a different kind of failure is still a different error.
    EXPECT_NE(DomainRegistrationError::queryFailed("x"), DomainRegistrationError::removeFailed("x"));
}

TEST_F(DomainPlanning, ReregisterResultCarriesThePreservedLocation) {
    const auto config = DomainConfig::quillbankWithTeamID("T");
    const DomainReregisterResult result{DomainRegistrationDecision::reregister(config, "Orvel"),
                                        std::filesystem::path("/preserved")};
    // The old display name is reached through the decision, so the result needs to add only the
    // preserved location.
    EXPECT_EQ(result.decision.staleDisplayName(), "Orvel");
    EXPECT_EQ(result.preservedLocation, std::filesystem::path("/preserved"));
}

}  // namespace
}  // namespace orvel::sync_model::domain_registration_planner_tests
