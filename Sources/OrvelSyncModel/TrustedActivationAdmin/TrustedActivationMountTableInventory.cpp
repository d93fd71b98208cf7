#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationMountTableInventory.hpp"

#include <string>

#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminError.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationMountTableDecoding.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationProcMountTableReader.hpp"

namespace orvel::sync_model {

std::vector<TrustedActivationMountSnapshot> boundedMountTableInventory(TrustedActivationMountTableReading& reader) {
    constexpr int attempts = 3;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        const std::string first = reader.readMountTable();
        const std::string second = reader.readMountTable();
        if (first == second) return TrustedActivationMountTableDecoding::decodeTable(first);
    }
    throw TrustedActivationAdminError::commandFailed("mount table remained unstable");
}

std::vector<TrustedActivationMountSnapshot> boundedMountTableInventory(const std::filesystem::path& procRoot) {
    TrustedActivationProcMountTableReader reader(procRoot);
    return boundedMountTableInventory(reader);
}

}  // namespace orvel::sync_model
