#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedUnifiedActivationStoreConfiguration.hpp"

#include <unistd.h>

#include <chrono>
#include <thread>

#include "Platform/Files/FileSystemCalls.hpp"

namespace orvel::trusted_core_service {

TrustedUnifiedActivationStoreConfiguration::TrustedUnifiedActivationStoreConfiguration(std::filesystem::path root,
                                                                                       std::uint32_t owner,
                                                                                       bool create,
                                                                                       bool production)
    : rootURL(std::move(root)),
      expectedOwnerID(owner),
      createIfMissing(create),
      requireProductionRoot(production),
      directoryReadProbe(neutralDirectoryReadProbe()),
      descriptorReadEffect(neutralDescriptorReadEffect()),
      stateReadEffect(neutralStateReadEffect()),
      durabilityBarrier(trusted_durability::TrustedDurabilityBarrier::system()),
      monotonicClock(systemMonotonicClock()),
      lockRetryPause([] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }),
      writeCall([](int fd, const void* buffer, std::size_t count) { return ::write(fd, buffer, count); }),
      uuidSource([] { return platform::files::randomLowercaseUuid(); }) {}

TrustedUnifiedActivationStoreConfiguration::DirectoryReadProbe
TrustedUnifiedActivationStoreConfiguration::neutralDirectoryReadProbe() {
    return [](const std::string&) -> std::optional<int> { return std::nullopt; };
}

TrustedUnifiedActivationStoreConfiguration::DescriptorReadEffect
TrustedUnifiedActivationStoreConfiguration::neutralDescriptorReadEffect() {
    return [](const std::string&, trusted_durability::TrustedDescriptorReadPhase) {};
}

TrustedUnifiedActivationStoreConfiguration::StateReadEffect
TrustedUnifiedActivationStoreConfiguration::neutralStateReadEffect() {
    return [](const std::string&) {};
}

TrustedUnifiedActivationStoreConfiguration::MonotonicClock
TrustedUnifiedActivationStoreConfiguration::systemMonotonicClock() {
    return [] {
        return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::steady_clock::now().time_since_epoch())
                                             .count());
    };
}

}  // namespace orvel::trusted_core_service
