/*
 * Feeds a table of device paths to isWholeDisk, which must accept only "/dev/loop" followed by one
 * or more ASCII digits and nothing else.
 */
#include <gtest/gtest.h>

#include <string>

#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationDevicePatterns.hpp"

namespace orvel::sync_model {

TEST(TrustedActivationDevicePatternsTest, WholeDiskIsLoopFollowedByDigitsOnly) {
    struct Case { std::string path; bool accepted; };
    // The explicit length 11 keeps the NUL after the ten characters of "/dev/loop1"; without it
    // the string would end there and pass.
    const Case cases[] = {
        {"/dev/loop0", true},        {"/dev/loop12", true},      {"/dev/loop", false},
        {"/dev/loop0\n", false},     {"/dev/loop0p1", false},    {"/dev/loopa", false},
        {" /dev/loop0", false},      {"/dev/disk2", false},      {"/dev/loop-1", false},
        {"/dev/loop\xd9\xa1", false}, // an Arabic-Indic digit one
        {std::string("/dev/loop1\0", 11), false}, {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TrustedActivationDevicePatterns::isWholeDisk(c.path), c.accepted) << c.path;
    // Also pins that the check is usable in a constant expression.
    static_assert(TrustedActivationDevicePatterns::isWholeDisk("/dev/loop7"));
}

}  // namespace orvel::sync_model
