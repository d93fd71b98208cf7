// Writes the seed corpus of the release fence records target: one
// selector-prefixed seed per record, as the target's registry records them
// (a held, a released and an abandoned fence, a released-fence proof, an
// abandoned-fence receipt), so the seeds pass the registry's checks.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "TrustedRegistryFenceFuzzSupport.hpp"

namespace ts = orvel::trusted_core_service;
using Canonical = ts::TrustedActivationCanonical;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <directory>\n", argv[0]);
        return 2;
    }
    const orvel::registry_fence_fuzz::FencedRegistry fenced;
    const std::vector<std::string> texts{
        std::string(1, '\0') + Canonical::data(fenced.held),
        std::string(1, '\0') + Canonical::data(fenced.released.proof.fence),
        std::string(1, '\0') + Canonical::data(fenced.abandoned.fence),
        std::string(1, '\1') + Canonical::data(fenced.released.proof),
        std::string(1, '\2') + Canonical::data(fenced.abandoned),
    };
    std::filesystem::create_directories(argv[1]);
    for (std::size_t i = 0; i < texts.size(); ++i) {
        std::ofstream out(std::string(argv[1]) + "/seed-" + std::to_string(i), std::ios::binary);
        out << texts[i];
    }
    return 0;
}
