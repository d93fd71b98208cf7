// The installed-state receipt validator over arbitrary bytes: a refusal is
// always its one error, and an accepted receipt is exactly the canonical
// encoding of what it decodes to, with a projection of that receipt.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "OrvelTrustedCoreService/TrustedUnifiedCanonical.hpp"
#include "Platform/Crypto/Sha256.hpp"
#include "Platform/Json/JsonReader.hpp"
#include "orvel-trusted-core/TrustedRootDaemonInstalledReceiptValidator.hpp"

using namespace orvel;
using orvel_trusted_core::TrustedRootDaemonBuildReceiptError;
using orvel_trusted_core::TrustedRootDaemonInstalledReceiptValidator;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    bool hookRan = false;
    orvel_trusted_core::TrustedRootDaemonInstalledReceiptProjection projection;
    try {
        projection = TrustedRootDaemonInstalledReceiptValidator::validate(
            platform::crypto::ByteView(data, size), "5RVD8K2LQT", "com.vorne.orvel", "/Applications/Quillbank.app",
            "com.vorne.orvel.trusted-core.build.", [&] { hookRan = true; });
    } catch (const TrustedRootDaemonBuildReceiptError&) {
        if (hookRan) std::abort();  // the hook runs only once every check passed
        return 0;
    }
    if (!hookRan) std::abort();
    // Accepted: the bytes are their own canonical re-encoding.
    const auto value = platform::json::parseStrict(text);
    if (trusted_core_service::TrustedUnifiedCanonical::encodeJson(value) != text) std::abort();
    const auto& artifact = value.at("evidence").at("artifact");
    if (projection.build != std::to_string(artifact.at("build").get<std::uint64_t>()) ||
        projection.helperIdentifier != artifact.at("helperCodeIdentity").get<std::string>() ||
        projection.helperCodeDirectoryHash != artifact.at("helperCodeDirectoryHash").get<std::string>()) {
        std::abort();
    }
    if (projection.helperIdentifier.size() != 99 || projection.helperCodeDirectoryHash.size() != 40) std::abort();
    return 0;
}
