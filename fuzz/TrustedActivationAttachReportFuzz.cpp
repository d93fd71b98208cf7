// Feeds arbitrary bytes to the attach report reader of the activation
// administrator. Every input is either refused with commandFailed and one of
// the report texts, or accepted as exactly one whole loop device line: the
// input is the returned device followed by one line feed.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminError.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAttachPlist.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationDevicePatterns.hpp"

namespace {

using orvel::sync_model::TrustedActivationAdminError;
using orvel::sync_model::TrustedActivationAttachPlist;
using orvel::sync_model::TrustedActivationDevicePatterns;

[[noreturn]] void attachReportFinding(const char* what) {
    std::fprintf(stderr, "fuzz_trusted_activation_attach_report: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::uint8_t> report(data, data + size);
    try {
        const std::string device = TrustedActivationAttachPlist::wholeDisk(report);
        if (!TrustedActivationDevicePatterns::isWholeDisk(device)) attachReportFinding("accepted a non-whole disk");
        if (device.size() > TrustedActivationAttachPlist::maximumReportLineBytes)
            attachReportFinding("accepted a line past the bound");
        if (std::string(report.begin(), report.end()) != device + "\n")
            attachReportFinding("the report is not the device and one line feed");
    } catch (const TrustedActivationAdminError& error) {
        if (error.errorCase() != TrustedActivationAdminError::Case::commandFailed)
            attachReportFinding("refused with another case");
        const std::string& text = error.text();
        if (text != "hdiutil attach returned malformed plist" &&
            text != "hdiutil attach returned auxiliary or partition entities" &&
            text != "hdiutil attach entity is not an unmounted whole disk")
            attachReportFinding("refused with another text");
    }
    return 0;
}
