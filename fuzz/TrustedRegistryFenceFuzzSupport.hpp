#pragma once

// A registry on a private temporary root that holds one fence of each
// lifecycle, for the release fence records target and its seed writer:
// authority "A" of (acct, main) active at epoch 1, the fence of release
// operation 1 released, of 2 abandoned and of 3 held. Built through the
// registry's own operations, so the same steps give the same state (and
// the same chained receipts) in every process.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedRootMultiAuthorityRegistry.hpp"
#include "OrvelTrustedCoreServiceTests/RegistryFenceTestSupport.hpp"

namespace orvel::registry_fence_fuzz {

namespace service = trusted_core_service;

struct FencedRegistry {
    std::filesystem::path directory;
    std::unique_ptr<service::TrustedRootMultiAuthorityRegistry> registry;
    service::TrustedUnifiedRegistryReleasedFenceCapability released;
    service::TrustedUnifiedRegistryAbandonedFenceReceipt abandoned;
    service::TrustedUnifiedRegistryReleaseFence held;

    FencedRegistry() {
        std::string pattern = (std::filesystem::temp_directory_path() / "orvel-fence-fuzz-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        directory = pattern;
        registry = std::make_unique<service::TrustedRootMultiAuthorityRegistry>(
            service::TrustedUnifiedActivationStoreConfiguration(directory / "registry",
                                                                static_cast<std::uint32_t>(::geteuid()), true, false),
            service::TrustedRootMultiAuthorityRegistry::RegistrationSignatureVerifier{},
            [](const service::TrustedUnifiedAuthorityTargetPreflight&) {}, [] { return std::int64_t{1700000000000}; });
        registry->registerAuthority(service::TrustedUnifiedAuthorityDescriptor{"A", "acct", "main", "A-root",
                                                                                "com.vorne.orvel.adapter"},
                                    "reg-A");
        const service::TrustedUnifiedAuthorityTargetPreflight preflight{
            "A", std::string(64, '1'), std::string(64, '2'), std::string(64, '3'), std::string(64, '4'), 1,
            "com.vorne.orvel.adapter"};
        registry->stageAuthoritySwitch("acct", "main", std::nullopt, "A", preflight, "stage-A");
        registry->commitAuthoritySwitch(
            "acct", "main",
            service::TrustedUnifiedAuthorityCutoverEvidence{"stage-A", "A", preflight.digest(), std::string(64, '5'),
                                                            std::string(64, '6'), std::string(64, '7'), {}},
            "commit-A");
        const auto handle = registry->activeAuthority("acct", "main");
        const auto envelope = registry_fence_test::fenceEnvelopeDigest();
        const auto first = registry->acquireReleaseFence(handle, registry_fence_test::fenceReleaseOperationID(1), envelope);
        released = registry->releaseReleaseFence(first, registry_fence_test::activatedCapability(first));
        const auto second = registry->acquireReleaseFence(handle, registry_fence_test::fenceReleaseOperationID(2), envelope);
        abandoned = registry->abandonReleaseFence(second, registry_fence_test::abortedReceipt(second));
        held = registry->acquireReleaseFence(handle, registry_fence_test::fenceReleaseOperationID(3), envelope);
    }
    ~FencedRegistry() {
        registry.reset();
        std::error_code ignored;
        std::filesystem::remove_all(directory, ignored);
    }
    FencedRegistry(const FencedRegistry&) = delete;
    FencedRegistry& operator=(const FencedRegistry&) = delete;
};

}  // namespace orvel::registry_fence_fuzz
