/*
 * Drives the trusted-mode policy, the hex digest check and the bound-node check through tables of
 * inputs and expected refusals. The fixture builds a Mac and a negotiation that pass, each test
 * then spoils some part of them, and refusal() turns the exception thrown by validate into an
 * optional case that can be compared. An empty optional therefore stands for acceptance throughout
 * the policy tests. The tables also fix the order of the checks, because some rows fail several of
 * them at once and expect the case of the earliest. The last two tests call isTrustedHex64 and
 * TrustedBoundNode::validate directly.
 */
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OrvelSyncModel/FSKit/TrustedBoundNode.hpp"
#include "OrvelSyncModel/FSKit/TrustedHex64.hpp"
#include "OrvelSyncModel/FSKit/TrustedMacCapabilityPolicy.hpp"
#include "OrvelSyncModel/FSKit/TrustedModeError.hpp"

namespace orvel::sync_model {
namespace trusted_mac_capability_policy_tests {

class TrustedMacCapabilityPolicyTest : public ::testing::Test {
protected:
    using Capability = TrustedAuthorityCapability;
    using Registration = TrustedServiceRegistrationState;
    using ErrorCase = TrustedModeError::Case;

    // The version sits exactly on the minimum, 15.4.0. A test that varies just the negotiation
    // therefore gets past the checks of system, framework and services, and raising the minimum
    // without changing this value would turn those tests into unsupportedOS.
    static TrustedMacCapabilityEnvironment goodMac() { return {{15, 4, 0}, true, Registration::enabled}; }

    static std::vector<Capability> allTen() {
        return {TrustedAuthorityCapability::allCases.begin(), TrustedAuthorityCapability::allCases.end()};
    }

    // The default list passes the capability check, so a test that leaves it out is about the
    // versions and the mode alone.
    static TrustedAuthorityNegotiation negotiation(std::int64_t version, std::int64_t selected, std::string mode,
                                                   std::vector<Capability> capabilities = allTen()) {
        return {version, selected, std::move(mode), "authority-build-7", std::move(capabilities)};
    }

    // The case the policy refuses with, or none when it accepts.
    static std::optional<ErrorCase> refusal(const TrustedMacCapabilityEnvironment& environment,
                                            const TrustedAuthorityNegotiation& answer) {
        // Only the policy's own error type becomes a value. Another exception leaves this function
        // and fails the running test, so it cannot pass for a refusal.
        try {
            TrustedMacCapabilityPolicy::validate(environment, answer);
        } catch (const TrustedModeError& error) {
            return error.errorCase();
        }
        return std::nullopt;
    }
};

TEST_F(TrustedMacCapabilityPolicyTest, OperatingSystemVersionsCompareNumberByNumber) {
    struct Case {
        OperatingSystemVersion version;
        std::optional<ErrorCase> expected;
    };
    // The rows separate a comparison by number from one by text or by a single part. 15.10.0 must
    // pass although "10" sorts before "4" as text, 15.3.100 must fail although its patch is large,
    // and 14.99.99 must fail although both later parts exceed those of 15.4.0.
    const std::vector<Case> table = {
        {{15, 3, 9}, ErrorCase::unsupportedOS},
        {{15, 3, 100}, ErrorCase::unsupportedOS},
        {{14, 99, 99}, ErrorCase::unsupportedOS},
        {{0, 0, 0}, ErrorCase::unsupportedOS},
        {{15, 4, 0}, std::nullopt},
        {{15, 4, 1}, std::nullopt},
        {{15, 10, 0}, std::nullopt},
        {{16, 0, 0}, std::nullopt},
    };
    for (const auto& row : table) {
        auto environment = goodMac();
        environment.osVersion = row.version;
        EXPECT_EQ(refusal(environment, negotiation(2, 2, "trusted")), row.expected)
            << row.version.major << "." << row.version.minor << "." << row.version.patch;
    }
    EXPECT_EQ(TrustedMacCapabilityPolicy::minimumOS, (OperatingSystemVersion{15, 4, 0}));
}

TEST_F(TrustedMacCapabilityPolicyTest, TheFirstFailingCheckDecides) {
    struct Case {
        TrustedMacCapabilityEnvironment environment;
        TrustedAuthorityNegotiation answer;
        ErrorCase expected;
    };
    // Where a row breaks several checks, the expected case names the earliest one. The first row
    // has a system that is too old, no framework, no service and a bad negotiation, and still
    // expects unsupportedOS. The rows for requiresApproval and notRegistered carry a good
    // negotiation, which shows that the service state is enough to refuse.
    const std::vector<Case> table = {
        // The version is tested before the framework, the framework before
        // the services, the services before the negotiation.
        {{{15, 3, 9}, false, Registration::notFound}, negotiation(1, 1, "compatibility", {}), ErrorCase::unsupportedOS},
        {{{15, 4, 0}, false, Registration::notFound}, negotiation(1, 1, "compatibility", {}),
         ErrorCase::fsKitUnavailable},
        {{{15, 4, 0}, true, Registration::requiresApproval}, negotiation(2, 2, "trusted"),
         ErrorCase::protectedServiceUnavailable},
        {{{15, 4, 0}, true, Registration::notRegistered}, negotiation(2, 2, "trusted"),
         ErrorCase::protectedServiceUnavailable},
        {{{15, 4, 0}, true, Registration::notFound}, negotiation(1, 1, "compatibility", {}),
         ErrorCase::protectedServiceUnavailable},
        {goodMac(), negotiation(2, 1, "compatibility", {}), ErrorCase::compatibilityForbidden},
        // The protocol is tested before the capabilities.
        {goodMac(), negotiation(2, 3, "trusted", {}), ErrorCase::protocolMismatch},
    };
    for (std::size_t i = 0; i < table.size(); ++i) {
        EXPECT_EQ(refusal(table[i].environment, table[i].answer), table[i].expected) << "row " << i;
    }
}

TEST_F(TrustedMacCapabilityPolicyTest, NegotiationsOtherThanTrustedVersionTwo) {
    struct Case {
        std::int64_t version;
        std::int64_t selected;
        std::string mode;
        std::optional<ErrorCase> expected;
    };
    // The mode "compatibility" is reported ahead of a wrong version: {2, 1, "compatibility"} gives
    // compatibilityForbidden, not protocolMismatch. The text is compared exactly, so another
    // letter case or a trailing space makes it an unknown mode, which is a protocolMismatch. Both
    // version numbers must be 2, as the rows {1, 2} and {2, 3} show.
    const std::vector<Case> table = {
        {2, 2, "trusted", std::nullopt},
        {2, 1, "compatibility", ErrorCase::compatibilityForbidden},
        {2, 3, "trusted", ErrorCase::protocolMismatch},
        {2, 2, "compatibility", ErrorCase::compatibilityForbidden},
        {1, 2, "trusted", ErrorCase::protocolMismatch},
        {3, 3, "trusted", ErrorCase::protocolMismatch},
        {2, 2, "Trusted", ErrorCase::protocolMismatch},
        {2, 2, "Compatibility", ErrorCase::protocolMismatch},
        {2, 2, "compatibility ", ErrorCase::protocolMismatch},
        {2, 2, "", ErrorCase::protocolMismatch},
    };
    for (const auto& row : table) {
        EXPECT_EQ(refusal(goodMac(), negotiation(row.version, row.selected, row.mode)), row.expected)
            << row.version << "/" << row.selected << "/" << row.mode;
    }
}

TEST_F(TrustedMacCapabilityPolicyTest, EveryCapabilityIsRequiredRepeatsAndOrderDoNotMatter) {
    std::vector<Capability> twiceReversed = allTen();
    twiceReversed.insert(twiceReversed.end(), twiceReversed.begin(), twiceReversed.begin() + 4);
    std::reverse(twiceReversed.begin(), twiceReversed.end());
    EXPECT_EQ(refusal(goodMac(), negotiation(2, 2, "trusted", twiceReversed)), std::nullopt);

    // Leaves out one capability per pass, so a capability that the policy forgot to require would
    // be named in the failure message.
    for (const Capability missing : TrustedAuthorityCapability::allCases) {
        std::vector<Capability> nine;
        for (const Capability c : TrustedAuthorityCapability::allCases) {
            if (c != missing) nine.push_back(c);
        }
        // Nine distinct values plus a repeat bring the list back to ten entries. A policy that
        // counted entries instead of looking for each required value would accept this list.
        nine.push_back(nine.front());  // ten entries, one of them a repeat
        EXPECT_EQ(refusal(goodMac(), negotiation(2, 2, "trusted", nine)), ErrorCase::capabilityUnavailable)
            << missing.rawValue();
    }
    EXPECT_EQ(refusal(goodMac(), negotiation(2, 2, "trusted", {})), ErrorCase::capabilityUnavailable);
}

TEST_F(TrustedMacCapabilityPolicyTest, RequiredCapabilitiesAreAllTenBuiltOnce) {
    const auto& required = TrustedMacCapabilityPolicy::requiredCapabilities();
    EXPECT_EQ(required.size(), 10U);
    for (const Capability c : TrustedAuthorityCapability::allCases) EXPECT_EQ(required.count(c), 1U);
    // Equal addresses mean that both calls hand out the same set object and that no new one is
    // built per call.
    EXPECT_EQ(&required, &TrustedMacCapabilityPolicy::requiredCapabilities());
}

TEST_F(TrustedMacCapabilityPolicyTest, Hex64IsExactlySixtyFourAsciiLowercaseHexBytes) {
    const std::string good = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    auto repeated = [](const std::string& unit, std::size_t times) {
        std::string text;
        for (std::size_t i = 0; i < times; ++i) text += unit;
        return text;
    };
    struct Case {
        std::string text;
        bool accepted;
        const char* what;
    };
    // The rows beyond ASCII tell bytes, characters and digits apart. Two-byte digits repeated 64
    // times make 64 characters but 128 bytes, while 32 of them make exactly 64 bytes, and both
    // must fail. The row with the NUL byte builds it with std::string(1, '\0'), because appending
    // the literal "\0" would add nothing and leave 63 characters.
    const std::vector<Case> table = {
        {good, true, "lowercase hex"},
        {std::string(64, '0'), true, "all zero"},
        {"0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef", false, "uppercase"},
        {good.substr(0, 63), false, "63 characters"},
        {good + "0", false, "65 characters"},
        {"", false, "empty"},
        {repeated("\xD9\xA0", 64), false, "Arabic-Indic digit zero x64"},
        {repeated("\xD9\xA3", 32), false, "Arabic-Indic digit three x32 (64 bytes)"},
        {good.substr(0, 63) + "\xC2\xBD", false, "vulgar fraction one half"},
        {good.substr(0, 63) + "\xE2\x85\xAB", false, "roman numeral twelve"},
        {repeated("0\xCC\x81", 64), false, "digit with a combining acute x64"},
        {repeated("\xEF\xBC\x90", 64), false, "fullwidth digit zero x64"},
        {good.substr(0, 62) + "g0", false, "a letter beyond f"},
        {good.substr(0, 63) + std::string(1, '\0'), false, "a NUL byte"},
        {good.substr(0, 63) + " ", false, "a space"},
    };
    for (const auto& row : table) EXPECT_EQ(isTrustedHex64(row.text), row.accepted) << row.what;
}

TEST_F(TrustedMacCapabilityPolicyTest, BoundNodeValidationChecksInOrder) {
    const std::string hexA(64, 'a');
    const TrustedViewReceipt receipt{1, "checkout-1", "generation-1", {"overlay-1", "generation-0", 1, 2, "d"},
                                     std::nullopt, "view-hash-1"};
    // Shares "view-hash-1" and "generation-1" with the receipt above. The first two rows of the
    // table below break one of these matches each.
    const TrustedNodeHandle handle{hexA, "lease-1", "view-hash-1", "generation-1", hexA, std::nullopt,
                                   "",   "directory", 0,       std::nullopt,   hexA};
    // The mount ID is not looked at.
    EXPECT_NO_THROW((TrustedBoundNode{"", handle}.validate(receipt)));
    EXPECT_NO_THROW((TrustedBoundNode{"not hex", handle}.validate(receipt)));

    struct Case {
        const char* what;
        // A plain function pointer is enough, since the lambdas in the table capture nothing.
        void (*spoil)(TrustedNodeHandle&);
    };
    const std::vector<Case> table = {
        {"view hash", [](TrustedNodeHandle& h) { h.viewHash = "view-hash-2"; }},
        {"generation", [](TrustedNodeHandle& h) { h.generationID = "generation-2"; }},
        {"empty lease", [](TrustedNodeHandle& h) { h.leaseID.clear(); }},
        {"handle id uppercase", [](TrustedNodeHandle& h) { h.handleID = std::string(64, 'A'); }},
        {"node id short", [](TrustedNodeHandle& h) { h.nodeID = std::string(63, 'a'); }},
        {"item version Arabic-Indic",
         [](TrustedNodeHandle& h) {
             // Thirty-two two-byte characters give 64 bytes, so the text has the right length and
             // can be refused only for what its bytes are.
             h.itemVersion.clear();
             for (int i = 0; i < 32; ++i) h.itemVersion += "\xD9\xA1";
         }},
    };
    for (const auto& row : table) {
        // A new copy per row keeps one row's damage out of the next.
        TrustedNodeHandle spoiled = handle;
        row.spoil(spoiled);
        try {
            TrustedBoundNode{"mount", spoiled}.validate(receipt);
            // Reached only when validate returns, since a throw jumps to the handler below.
            ADD_FAILURE() << row.what << " accepted";
        } catch (const TrustedModeError& error) {
            EXPECT_EQ(error.errorCase(), ErrorCase::invalidBinding) << row.what;
        }
    }
}

}  // namespace trusted_mac_capability_policy_tests
}  // namespace orvel::sync_model
