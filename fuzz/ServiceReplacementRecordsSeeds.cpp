// Writes the seed corpus of fuzz_service_replacement_records: a valid record
// of every kind behind its selector byte (the exact team and bundle
// identifiers, 64-digit hashes), and intent-observation pairs for the proof
// checks.
//
//   fuzz_service_replacement_records_seeds <directory>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "OrvelSyncModelServiceReplacementTests/ServiceReplacementFixtures.hpp"

namespace {

using namespace orvel::sync_model;
using namespace orvel::sync_model::replacement_fixtures;
using State = TrustedServicePeerProcessState;
using Phase = TrustedServiceReplacementIntentPhase;
using Operation = TrustedServiceRegistrationOperation;
using Effect = TrustedServiceExternalEffect;

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: fuzz_service_replacement_records_seeds <directory>\n";
        return 2;
    }
    const std::filesystem::path directory(argv[1]);
    // Has to run before the loop, since opening an output stream does not create missing
    // directories. A directory that already exists is accepted.
    std::filesystem::create_directories(directory);

    const auto armed = replacement(Phase::registerArmed);
    // The two capabilities cover both forms of the record: replacing an existing service carries a
    // hash, an initial registration carries none.
    const auto owner = capability(Operation::replaceExisting, Effect::register_, hashOf('u'), 'c');
    const auto firstOwner = capability(Operation::initialRegistration, Effect::register_, std::nullopt, 'c');
    // Given its own build, "2.0.0" with 'f', where the other observed peers use the default. The
    // proof check compares the active peer's build with the one the intent expects.
    const auto successor = observed(6, State::aliveExact, 'b', identity("2.0.0", 'f'));
    // The number becomes the first byte of the seed, which the fuzz target takes modulo 8 to
    // choose a decoder. For 7 the target cuts at the first line feed, so the intent must come
    // first and contain no line feed itself; the observation is whatever follows.
    const std::vector<std::pair<std::uint8_t, std::string>> seeds = {
        {0, identity().encoded()},
        {1, peer(5, 105).encoded()},
        {2, observation(5, 5).encoded()},
        {2, observation(7, 4, {observed(5, State::gone), observed(7)}, State::gone).encoded()},
        {3, replacement().encoded()},
        {3, initial().encoded()},
        {3, armed.encoded()},
        {4, owner.encoded()},
        {4, firstOwner.encoded()},
        {5, TrustedServiceEffectClaim(armed, Effect::register_, owner).encoded()},
        {5, TrustedServiceEffectClaim(replacement(), Effect::unregister, std::nullopt).encoded()},
        {6, observed(5).toJson().dump()},
        {6, observed(7, State::identityMismatch).toJson().dump()},
        {7, armed.encoded() + "\n" + observation(6, 5, {successor}, State::gone).encoded()},
        {7, armed.encoded() + "\n" + observation(5, 4, {observed(5)}).encoded()},
        {7, initial(Phase::registerArmed).encoded() + "\n" + observation(6, 5, {successor}).encoded()},
    };
    int index = 0;
    for (const auto& [selector, text] : seeds) {
        // The index runs across all selectors, giving seed-0 to seed-15 for the sixteen entries,
        // so a name does not tell the record kind. Running again into the same directory
        // overwrites these files.
        std::ofstream out(directory / ("seed-" + std::to_string(index++)), std::ios::binary);
        // Written as one raw byte with nothing between it and the text, because the target reads
        // the record from its second byte on. The first seed is thus a zero byte followed directly
        // by the identity's JSON.
        out.put(static_cast<char>(selector));
        out << text;
    }
    return 0;
}
