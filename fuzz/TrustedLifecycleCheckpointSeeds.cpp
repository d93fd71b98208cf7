// Writes the seed corpora of fuzz_trusted_lifecycle_checkpoint (checkpoints
// built along generated journals, as canonical JSON) and of
// fuzz_trusted_lifecycle_replay (the journal records of those journals).
//
//   fuzz_trusted_lifecycle_checkpoint_seeds <directory> [records]
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>

#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedJournalEnvelope.hpp"
#include "OrvelTrustedCoreTests/ProtectedLifecycleTestSupport.hpp"

int main(int argc, char** argv) {
    using namespace orvel::trusted_core;
    using namespace orvel::trusted_core::lifecycle_testing;
    if (argc < 2 || argc > 3) {
        std::cerr << "usage: fuzz_trusted_lifecycle_checkpoint_seeds <directory> [records]\n";
        return 2;
    }
    const std::filesystem::path directory = argv[1];
    // A second argument other than exactly "records" is not refused; it selects the checkpoint
    // corpus, as leaving it out does.
    const bool records = argc == 3 && std::string(argv[2]) == "records";
    std::filesystem::create_directories(directory);
    int written = 0;
    // Six journals come from generator seeds 0 to 5, each run for 200 steps before its output is
    // taken. The counter `written` runs on across them, so no journal overwrites the files of an
    // earlier one.
    for (std::uint32_t seed = 0; seed < 6; ++seed) {
        LifecycleJournalGenerator generator(seed);
        for (int step = 0; step < 200; ++step) {
            generator.step();
        }
        if (records) {
            // Empty again for each seed, so the first record of each journal is built with no
            // predecessor.
            std::optional<TrustedProtectedJournalHead> head;
            for (const auto& event : generator.events()) {
                const auto record =
                    TrustedProtectedJournalEnvelope::sealing(TrustedProtectedJournalBody::following(head, event));
                head = record.head();
                // The limit counts files over all six journals: names end at record-399. Later
                // events are still sealed and still move the head, but leave no file.
                if (written < 400) {
                    std::ofstream(directory / ("record-" + std::to_string(written++)), std::ios::binary)
                        << lifecycleCanonical(record);
                }
            }
        } else {
            for (const auto& [before, checkpoint] : generator.checkpoints()) {
                std::ofstream(directory / ("checkpoint-" + std::to_string(written++)), std::ios::binary)
                    << lifecycleCanonical(checkpoint);
            }
        }
    }
    return 0;
}
