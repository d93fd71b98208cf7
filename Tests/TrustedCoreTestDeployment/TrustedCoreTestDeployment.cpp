/*
 * Turns environment variables into the deployment that the test daemon's main hands to the
 * daemon's run. The root folder and gate name are checked before the deployment is filled in, and
 * a bad kill setting throws while it is being filled, so a caller gets either a complete
 * deployment or std::invalid_argument. The gate is stored as a callable that mints its authority
 * when called, from a fresh backend and replay ledger and the keys derived here from fixed seeds.
 */
#include "TrustedCoreTestDeployment/TrustedCoreTestDeployment.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <set>
#include <stdexcept>

#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityError.hpp"
#include "OrvelTrustedIPC/TrustedSyncAgent/TrustedSyncAgentReplayLedger.hpp"
#include "OrvelTrustedIPC/TrustedSyncAgent/TrustedSyncAgentTrustPolicy.hpp"
#include "Platform/Crypto/Ed25519.hpp"
#include "Platform/Crypto/Sha256.hpp"
#include "Platform/Encoding/Base64.hpp"
#include "Platform/System/HostPlatformVersion.hpp"

namespace orvel::trusted_core_test_deployment {

namespace {

using platform::crypto::Bytes;
using trusted_ipc::TrustedSyncVerificationKey;
using trusted_ipc::TrustedSyncVerificationKeyPurpose;

// Repeating one byte over the whole seed makes the key pair, and so the key ID, the same in every
// run.
TrustedSyncVerificationKey pinnedKey(std::uint8_t seedByte, TrustedSyncVerificationKeyPurpose purpose) {
    platform::crypto::ed25519::PrivateKey seed{};
    seed.fill(seedByte);
    const auto publicKey = platform::crypto::ed25519::publicKeyFor(seed);
    // The RFC 8410 SubjectPublicKeyInfo header of an Ed25519 key, then the key.
    Bytes spki{0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
    spki.insert(spki.end(), publicKey.begin(), publicKey.end());
    // Computed before the return moves spki away; by then it holds 12 header bytes and the 32 key
    // bytes, 44 in all.
    const std::string keyID = platform::crypto::Sha256::hex(platform::encoding::base64Encode(spki)).substr(0, 32);
    return TrustedSyncVerificationKey(keyID, purpose, std::move(spki));
}

// Kills the process the `hit`-th time the store passes `failpoint`.
trusted_core_service::TrustedUnifiedAuthorityStore::FaultInjector killAt(std::string_view setting) {
    const std::size_t colon = setting.find(':');
    // Without a colon the position is npos, so substr takes the whole setting as the name.
    auto failpoint = trusted_core_service::parseTrustedUnifiedAuthorityFailpoint(setting.substr(0, colon));
    std::uint64_t hit = 1;
    if (colon != std::string_view::npos) {
        const std::string_view count = setting.substr(colon + 1);
        const auto [end, error] = std::from_chars(count.data(), count.data() + count.size(), hit);
        // The end check refuses trailing text such as "3x"; an empty or overflowing count sets the
        // error. Zero is refused because the count of passes starts at 1 and would never equal it.
        // Clearing the failpoint sends these cases to the same throw as an unknown name.
        if (error != std::errc{} || end != count.data() + count.size() || hit == 0) failpoint.reset();
    }
    if (!failpoint) {
        throw std::invalid_argument(std::string(TrustedCoreTestDeployment::killAtFailpointVariable) +
                                    " must be a failpoint name, optionally with \":<count from 1>\"");
    }
    // Shared, so that copies of the returned closure advance one count.
    auto passes = std::make_shared<std::atomic<std::uint64_t>>(0);
    return [target = *failpoint, hit, passes](trusted_core_service::TrustedUnifiedAuthorityFailpoint at) {
        // Passes of other failpoints are not counted, as the comparison comes first. With hit 3,
        // the third pass gets 2 from fetch_add, and 2 + 1 matches.
        if (at == target && passes->fetch_add(1) + 1 == hit) ::kill(::getpid(), SIGKILL);
    };
}

}  // namespace

std::vector<TrustedSyncVerificationKey> TrustedCoreTestDeployment::pinnedKeys() {
    return {pinnedKey(evidenceSeedByte, TrustedSyncVerificationKeyPurpose::remoteGenerationEvidence),
            pinnedKey(receiptSeedByte, TrustedSyncVerificationKeyPurpose::remoteAuthorityReceipt)};
}

std::shared_ptr<const trusted_core_service::TrustedValidatedSyncAgentActivationAuthority>
TrustedCoreTestDeployment::mintAuthority() {
    auto policy = std::make_shared<const trusted_ipc::TrustedPinnedSyncAgentTrustPolicy>(pinnedKeys(),
                                                                                        std::set<std::string>{}, 1);
    return trusted_core_service::TrustedValidatedSyncAgentActivationAuthority::mint(
        std::make_shared<TrustedTestSyncAgentBackend>(), std::move(policy),
        std::make_shared<trusted_ipc::TrustedSyncAgentReplayLedger>());
}

orvel_trusted_core::TrustedCoreDaemonDeployment TrustedCoreTestDeployment::fromEnvironment(
    const platform::system::Environment& environment) {
    const auto root = environment.nonEmpty(systemRootVariable);
    if (!root || !std::filesystem::path(*root).is_absolute()) {
        throw std::invalid_argument(std::string(systemRootVariable) + " must name an absolute folder");
    }
    const std::string gate = environment.get(gateVariable).value_or("test");
    if (gate != "test" && gate != "unavailable") {
        throw std::invalid_argument(std::string(gateVariable) + " must be \"test\" or \"unavailable\"");
    }

    orvel_trusted_core::TrustedCoreDaemonDeployment deployment;
    std::filesystem::path systemRoot = std::filesystem::path(*root).lexically_normal();
    // Normalizing "/tmp/root/" keeps the trailing slash, which leaves an empty filename;
    // parent_path then gives "/tmp/root". A bare "/" has no relative path and stays as it is.
    if (!systemRoot.has_filename() && systemRoot.has_relative_path()) systemRoot = systemRoot.parent_path();
    deployment.systemRoot = systemRoot;
    deployment.backendMachine.environment = environment;
    // The machine of a test runs no service manager as its init; the
    // deployment stands for one that does.
    deployment.backendMachine.hostPlatformVersion = std::make_shared<platform::system::FixedHostPlatformVersion>(
        platform::system::HostPlatformVersion::serviceManagerRelease);
    if (const auto setting = environment.get(killAtFailpointVariable)) {
        deployment.backendMachine.storeFaultInjector = killAt(*setting);
    }
    // For "unavailable" the gate keeps the value the deployment was constructed with.
    if (gate == "test") {
        deployment.gate = [] { return trusted_core_service::TrustedSyncAgentRuntimeActivationGate{mintAuthority()}; };
    }
    return deployment;
}

}  // namespace orvel::trusted_core_test_deployment
