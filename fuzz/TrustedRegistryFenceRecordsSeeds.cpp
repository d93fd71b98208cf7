// Writes the seed corpus of the release fence records target: one
// selector-prefixed seed per record (a held, a released and an abandoned
// fence, a released-fence proof, an abandoned-fence receipt).

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "OrvelTrustedCoreServiceTests/RegistryFenceTestSupport.hpp"

namespace ts = orvel::trusted_core_service;
namespace rf = orvel::registry_fence_test;
using Canonical = ts::TrustedActivationCanonical;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <directory>\n", argv[0]);
        return 2;
    }
    const auto fence = rf::heldFence();
    const std::vector<std::string> texts{
        std::string(1, '\0') + Canonical::data(fence),
        std::string(1, '\0') + Canonical::data(rf::withFlags(fence, true, false)),
        std::string(1, '\0') + Canonical::data(rf::withFlags(fence, false, true)),
        std::string(1, '\1') + Canonical::data(rf::releasedFenceProof(fence)),
        std::string(1, '\2') + Canonical::data(rf::abandonedFenceReceipt(fence)),
    };
    std::filesystem::create_directories(argv[1]);
    for (std::size_t i = 0; i < texts.size(); ++i) {
        std::ofstream out(std::string(argv[1]) + "/seed-" + std::to_string(i), std::ios::binary);
        out << texts[i];
    }
    return 0;
}
