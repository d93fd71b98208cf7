// The code identities of the trusted-core test server and its peers: the
// requirement profile of each role, and the processes the server and its
// clients are taken for.

#include "TestSupport/TrustedCoreTestServer/TrustedCoreTestServerInternals.hpp"

namespace orvel::test_support {

trusted_ipc::TrustedCodeRequirementProfile TrustedCoreTestIdentities::profile(TrustedXPCRole role,
                                                                             const std::string& build) {
    switch (role) {
        case TrustedXPCRole::mountAdapter: return ipc::TrustedCodeSigningRequirements::mountAdapter(build);
        case TrustedXPCRole::hostControl: return ipc::TrustedCodeSigningRequirements::hostControl(build);
        case TrustedXPCRole::syncAgent: return ipc::TrustedCodeSigningRequirements::syncAgent(build);
    }
    throw std::invalid_argument("unknown role");
}

FixedCodeIdentity::Process TrustedCoreTestIdentities::roleProcess(TrustedXPCRole role, const std::string& build,
                                                                  std::int32_t pid) {
    const auto roleProfile = profile(role, build);
    return FixedCodeIdentity::signedProcess(pid, std::string(ipc::TrustedXPC::teamIdentifier),
                                            roleProfile.expectedBundleIdentifier, build);
}

FixedCodeIdentity::Process TrustedCoreTestIdentities::trustedCoreProcess(const std::string& build, std::int32_t pid) {
    return FixedCodeIdentity::signedProcess(pid, std::string(ipc::TrustedXPC::teamIdentifier),
                                            ipc::TrustedCodeSigningRequirements::protectedServiceSigningIdentifier(build),
                                            build);
}

FixedCodeIdentity::Process TrustedCoreTestIdentities::foreignProcess(std::int32_t pid) {
    return FixedCodeIdentity::signedProcess(pid, std::string(ipc::TrustedXPC::teamIdentifier),
                                            "com.example.not-a-peer", "1.0");
}

FixedCodeIdentity::Process TrustedCoreTestIdentities::thisProcess(FixedCodeIdentity::Process process) {
    // Code handles of this very process carry its start time, as a real
    // identity service's do, so a connection-bound identity knows them as
    // the process that connected.
    process.code.startTime =
        platform::xpc::XpcPeerProcess::startTime("/proc", process.code.processIdentifier).value_or(0);
    return process;
}

TrustedCoreTestIdentities TrustedCoreTestIdentities::make(TrustedXPCRole role, const std::string& build) {
    const auto realPid = static_cast<std::int32_t>(::getpid());
    TrustedCoreTestIdentities identities;
    identities.client = std::make_shared<FixedCodeIdentity>();
    identities.client->add(roleProcess(role, build, clientSelfPid));
    identities.client->setSelf(clientSelfPid);
    identities.client->add(thisProcess(trustedCoreProcess(build, realPid)));
    identities.server = std::make_shared<FixedCodeIdentity>();
    identities.server->add(thisProcess(roleProcess(role, build, realPid)));
    return identities;
}

}  // namespace orvel::test_support
