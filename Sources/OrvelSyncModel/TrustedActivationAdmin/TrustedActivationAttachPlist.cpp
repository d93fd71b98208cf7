/*
 * Reduces the raw output of the attach command to one device path, going from size to framing to
 * content so that each test can rely on the ones before it.
 */
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAttachPlist.hpp"

#include <algorithm>

#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminError.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationDevicePatterns.hpp"

namespace orvel::sync_model {

std::string TrustedActivationAttachPlist::wholeDisk(const std::vector<std::uint8_t>& standardOutput) {
    // The extra byte is the line feed: 128 bytes of text plus the feed make 129, the largest
    // accepted size.
    if (standardOutput.size() > maximumReportLineBytes + 1)
        throw TrustedActivationAdminError::commandFailed("hdiutil attach returned malformed plist");
    // Must precede the next test, since `back()` on an empty vector is undefined.
    if (standardOutput.empty())
        throw TrustedActivationAdminError::commandFailed("hdiutil attach returned auxiliary or partition entities");
    if (standardOutput.back() != '\n')
        throw TrustedActivationAdminError::commandFailed("hdiutil attach returned malformed plist");
    // The last byte is known to be a line feed, so a count of one proves there is no second line.
    if (std::count(standardOutput.begin(), standardOutput.end(), std::uint8_t{'\n'}) != 1)
        throw TrustedActivationAdminError::commandFailed("hdiutil attach returned auxiliary or partition entities");
    // Drops only the line feed; a carriage return before it stays and reaches the pattern check.
    std::string device(standardOutput.begin(), standardOutput.end() - 1);
    if (!TrustedActivationDevicePatterns::isWholeDisk(device))
        throw TrustedActivationAdminError::commandFailed("hdiutil attach entity is not an unmounted whole disk");
    return device;
}

}  // namespace orvel::sync_model
