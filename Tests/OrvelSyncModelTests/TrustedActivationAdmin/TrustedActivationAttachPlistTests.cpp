#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAttachPlist.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminError.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationDeviceClassification.hpp"

namespace orvel::sync_model {
namespace {

struct AttachReportCase {
    std::string report;
    // Empty when the device is returned.
    std::string refusal;
};

class TrustedActivationAttachPlistTest : public ::testing::TestWithParam<AttachReportCase> {};

TEST_P(TrustedActivationAttachPlistTest, AcceptsOnlyOneWholeLoopDeviceLine) {
    const auto& attach = GetParam();
    const std::vector<std::uint8_t> bytes(attach.report.begin(), attach.report.end());
    if (attach.refusal.empty()) {
        EXPECT_EQ(TrustedActivationAttachPlist::wholeDisk(bytes), attach.report.substr(0, attach.report.size() - 1));
        return;
    }
    try {
        TrustedActivationAttachPlist::wholeDisk(bytes);
        ADD_FAILURE() << "accepted";
    } catch (const TrustedActivationAdminError& error) {
        EXPECT_EQ(error, TrustedActivationAdminError::commandFailed(attach.refusal));
    }
}

const std::string attachMalformed = "hdiutil attach returned malformed plist";
const std::string attachEntities = "hdiutil attach returned auxiliary or partition entities";
const std::string attachNotWhole = "hdiutil attach entity is not an unmounted whole disk";

INSTANTIATE_TEST_SUITE_P(
    Reports, TrustedActivationAttachPlistTest,
    ::testing::Values(
        AttachReportCase{"/dev/loop0\n", ""}, AttachReportCase{"/dev/loop17\n", ""},
        // 128 bytes before the line feed are accepted, 129 are not.
        AttachReportCase{"/dev/loop" + std::string(119, '7') + "\n", ""},
        AttachReportCase{"/dev/loop" + std::string(120, '7') + "\n", attachMalformed},
        AttachReportCase{"/dev/loop0", attachMalformed}, AttachReportCase{"", attachEntities},
        AttachReportCase{"\n", attachNotWhole}, AttachReportCase{"/dev/loop0\n/dev/loop1\n", attachEntities},
        AttachReportCase{"/dev/loop0\n\n", attachEntities}, AttachReportCase{"/dev/loop0p1\n", attachNotWhole},
        AttachReportCase{"/dev/loop\n", attachNotWhole}, AttachReportCase{"/dev/disk4\n", attachNotWhole},
        AttachReportCase{"/dev/loop0\r\n", attachNotWhole}, AttachReportCase{" /dev/loop0\n", attachNotWhole},
        AttachReportCase{std::string("/dev/loop0\0\n", 12), attachNotWhole},
        AttachReportCase{"losetup: cannot find an unused loop device\n", attachNotWhole}));

TEST(TrustedActivationDeviceClassification, ExactVerdictsAreEqualOnlyWithEqualProbes) {
    TrustedActivationDeviceProbe probe;
    probe.bsdWholeDisk = "/dev/loop3";
    probe.byteCount = 1048576;
    TrustedActivationDeviceProbe other = probe;
    other.byteCount = 2097152;
    using Classification = TrustedActivationDeviceClassification;
    EXPECT_EQ(Classification::exact(probe), Classification::exact(probe));
    EXPECT_NE(Classification::exact(probe), Classification::exact(other));
    EXPECT_NE(Classification::exact(probe), Classification::corruptedIntendedCartridge());
    EXPECT_EQ(Classification::unrelated(), Classification::unrelated());
    EXPECT_NE(Classification::unrelated(), Classification::corruptedIntendedCartridge());
}

}  // namespace
}  // namespace orvel::sync_model
