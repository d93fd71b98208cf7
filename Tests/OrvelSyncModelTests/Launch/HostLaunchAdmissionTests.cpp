/*
 * Checks how a release channel string becomes a launch admission, and what each admission then
 * allows. The planner is asked twice: once before anything is known about the domain, and once
 * with a flag saying whether the domain is present. The resulting admission feeds the permission
 * predicates and the operator notice. The two tests are table driven and share no state, so a new
 * channel or admission needs a row in the matching table.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OrvelSyncModel/Launch/HostLaunchAdmission.hpp"
#include "OrvelSyncModel/Launch/HostLaunchAdmissionPlanner.hpp"

namespace orvel::sync_model {
namespace {

class HostLaunchAdmissionPlanning : public ::testing::Test {
protected:
    using Admission = HostLaunchAdmission;
    using Planner = HostLaunchAdmissionPlanner;
};

TEST_F(HostLaunchAdmissionPlanning, ChannelTableForBothPlannerFunctions) {
    // The three admissions are the answers for one channel: before inspection, with the domain
    // present and with it absent. Only "trusted-preview" tells them apart. It starts at removal
    // required, stays there while the domain exists, and moves to activation required once decide
    // receives false.
    struct Case {
        const char* name;
        std::optional<std::string> channel;
        Admission beforeInspection;
        Admission domainPresent;
        Admission domainAbsent;
    };
    const auto invalid = Admission::invalidSignedChannel;
    // Matching is exact: case, blanks, line feeds and prefixes all lead to the invalid admission.
    // The embedded NUL row passes an explicit length of 14, the 13 letters plus the NUL, because
    // construction from a plain literal would stop at the NUL and yield the accepted name.
    const std::vector<Case> cases = {
        {"compatibility", "compatibility", Admission::compatibilityRuntime, Admission::compatibilityRuntime,
         Admission::compatibilityRuntime},
        {"trusted preview", "trusted-preview", Admission::trustedCompatibilityRemovalRequired,
         Admission::trustedCompatibilityRemovalRequired, Admission::trustedActivationRequired},
        {"no channel", std::nullopt, invalid, invalid, invalid},
        {"empty text", "", invalid, invalid, invalid},
        {"capital first letter", "Compatibility", invalid, invalid, invalid},
        {"upper case", "COMPATIBILITY", invalid, invalid, invalid},
        {"leading blank", " compatibility", invalid, invalid, invalid},
        {"trailing blank", "compatibility ", invalid, invalid, invalid},
        {"trailing line feed", "compatibility\n", invalid, invalid, invalid},
        {"trusted preview, trailing line feed", "trusted-preview\n", invalid, invalid, invalid},
        {"trusted preview, upper case", "TRUSTED-PREVIEW", invalid, invalid, invalid},
        {"underscore for the hyphen", "trusted_preview", invalid, invalid, invalid},
        {"embedded NUL", std::string("compatibility\0", 14), invalid, invalid, invalid},
        {"prefix only", "compat", invalid, invalid, invalid},
        {"another channel", "stable", invalid, invalid, invalid},
    };
    for (const auto& c : cases) {
        // The view borrows the string held by the case, which outlives the calls below. A missing
        // channel stays nullopt, so it is tested separately from empty text.
        const std::optional<std::string_view> channel =
            c.channel ? std::optional<std::string_view>(*c.channel) : std::nullopt;
        EXPECT_EQ(Planner::beforeDomainInspection(channel), c.beforeInspection) << c.name;
        EXPECT_EQ(Planner::decide(channel, true), c.domainPresent) << c.name;
        EXPECT_EQ(Planner::decide(channel, false), c.domainAbsent) << c.name;
    }
}

TEST_F(HostLaunchAdmissionPlanning, FlagsAndNoticesOfEveryCase) {
    struct Case {
        Admission admission;
        bool compatibilityRuntime;
        bool trustedServiceManagement;
        std::optional<std::string> notice;
    };
    const std::vector<Case> cases = {
        {Admission::compatibilityRuntime, true, false, std::nullopt},
        {Admission::trustedCompatibilityRemovalRequired, false, true,
         "Trusted preview is waiting for the explicit Compatibility-domain removal and migration receipt. "
         "Compatibility sync and enrollment are disabled; this build will not remove or recreate the domain "
         "automatically."},
        {Admission::trustedActivationRequired, false, true,
         "Compatibility is excluded. Trusted drive activation remains blocked until the signed, receipt-gated "
         "activator is available and explicitly approved."},
        {Admission::invalidSignedChannel, false, false,
         "This app has an invalid signed release channel. Drive, daemon, and enrollment admission are disabled. "
         "Reinstall a verified Quillbank build."},
    };
    for (const auto& c : cases) {
        const auto name = static_cast<int>(c.admission);
        EXPECT_EQ(permitsCompatibilityRuntime(c.admission), c.compatibilityRuntime) << name;
        // Registration is held to the same column as the runtime permission, so the two predicates
        // must agree for every admission listed.
        EXPECT_EQ(shouldRegisterCompatibilityDomain(c.admission), c.compatibilityRuntime) << name;
        EXPECT_EQ(permitsTrustedServiceManagement(c.admission), c.trustedServiceManagement) << name;
        const auto notice = operatorNotice(c.admission);
        // A fatal assertion, because the comparison below dereferences the expected notice and
        // must not run when only one side has a value.
        ASSERT_EQ(notice.has_value(), c.notice.has_value()) << name;
        if (notice) {
            EXPECT_EQ(std::string(*notice), *c.notice) << name;
        }
    }
}

}  // namespace
}  // namespace orvel::sync_model
