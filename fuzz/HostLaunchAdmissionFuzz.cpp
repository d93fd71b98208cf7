// Feeds arbitrary text as the signed release channel to both launch
// admission functions. Only the two exact channel texts admit anything; the
// flags of every result keep their fixed relations.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "OrvelSyncModel/Launch/HostLaunchAdmission.hpp"
#include "OrvelSyncModel/Launch/HostLaunchAdmissionPlanner.hpp"

namespace {

using orvel::sync_model::HostLaunchAdmission;
using orvel::sync_model::HostLaunchAdmissionPlanner;

// Aborts so that the fuzzer keeps the input as a crash. The length goes in through %.*s because
// the view over the fuzzer's bytes has no terminating zero.
[[noreturn]] void admissionFinding(const char* what, std::string_view text) {
    std::fprintf(stderr, "fuzz_host_launch_admission: %s\n%.*s\n", what, static_cast<int>(text.size()), text.data());
    std::abort();
}

// Checks one admission by itself, whichever planner call gave it; `text` serves only the report.
void checkFlags(HostLaunchAdmission admission, std::string_view text) {
    using namespace orvel::sync_model;
    if (shouldRegisterCompatibilityDomain(admission) != permitsCompatibilityRuntime(admission))
        admissionFinding("domain registration differs from the live runtime", text);
    if (permitsCompatibilityRuntime(admission) && permitsTrustedServiceManagement(admission))
        admissionFinding("live runtime and trusted services both permitted", text);
    // The notice must be absent for compatibilityRuntime and present for every other admission.
    // Both sides equal means a break: true and true is a notice on the live runtime, false and
    // false is another result without one.
    if (operatorNotice(admission).has_value() == (admission == HostLaunchAdmission::compatibilityRuntime))
        admissionFinding("notice presence is wrong", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // An empty input stays in play as an empty channel text, which must be refused like any other
    // unknown text.
    const std::string_view channel(reinterpret_cast<const char*>(data), size);
    const bool compatibility = channel == "compatibility";
    const bool trusted = channel == "trusted-preview";
    const auto before = HostLaunchAdmissionPlanner::beforeDomainInspection(channel);
    const auto present = HostLaunchAdmissionPlanner::decide(channel, true);
    const auto absent = HostLaunchAdmissionPlanner::decide(channel, false);
    for (const auto admission : {before, present, absent}) checkFlags(admission, channel);
    // The early decision is made without knowing about the domain, so it must match the answer for
    // a domain that is there. This also lets the checks below leave out `present`.
    if (before != present) admissionFinding("launch decision differs from the decision with the domain present", channel);
    if (compatibility) {
        if (before != HostLaunchAdmission::compatibilityRuntime || absent != HostLaunchAdmission::compatibilityRuntime)
            admissionFinding("compatibility channel not admitted", channel);
    } else if (trusted) {
        // Only on this channel does the domain change the answer: removal is required while it is
        // present, activation once it is absent.
        if (before != HostLaunchAdmission::trustedCompatibilityRemovalRequired ||
            absent != HostLaunchAdmission::trustedActivationRequired)
            admissionFinding("trusted preview channel decided wrongly", channel);
    } else if (before != HostLaunchAdmission::invalidSignedChannel ||
               absent != HostLaunchAdmission::invalidSignedChannel) {
        admissionFinding("an unrecognised channel was admitted", channel);
    }
    // A missing channel is a separate case from an empty one and does not depend on the input.
    if (HostLaunchAdmissionPlanner::beforeDomainInspection(std::nullopt) != HostLaunchAdmission::invalidSignedChannel)
        admissionFinding("no channel was admitted", channel);
    return 0;
}
