// Writes the seed corpus of fuzz_trusted_overlay_event_log: event logs that
// the fuzzer's store reads back whole and applies to its generation (one
// event, and a chain of three that create directories below the root), and
// the empty log, so that the fuzzer starts from lines that decode and chain.
//
//   fuzz_trusted_overlay_event_log_seeds <directory>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "OrvelTrustedCore/TrustedAuthorityIdentity.hpp"
#include "OrvelTrustedCore/TrustedCanonical.hpp"
#include "OrvelTrustedCore/TrustedStoreInternalRecords.hpp"

namespace {

using namespace orvel::trusted_core;
namespace fs = std::filesystem;

// The fuzzer's generation: its root has these values.
const std::string kRoot = TrustedAuthorityIdentity::rootLogicalID("checkout-1");
const TrustedNodeMetadata kRootMetadata{2, 0755, 1000, 2000};

std::string logOf(int count) {
    const std::string rootVersion = TrustedAuthorityIdentity::itemVersion(
        kRoot, std::nullopt, std::nullopt, "", "", TrustedNodeKind::directory, std::nullopt, kRootMetadata);
    std::string log;
    std::optional<std::string> previous;
    for (int sequence = 1; sequence <= count; ++sequence) {
        const std::string name = "d" + std::to_string(sequence);
        const std::string id = TrustedCanonical::hash(std::string_view("seed:" + name));
        const TrustedNodeMetadata metadata{static_cast<std::uint64_t>(10 + sequence), 0755, 1000, 2000};
        internal::OverlayEventIdentity identity;
        identity.sequence = sequence;
        identity.requestID = "request-" + std::to_string(sequence);
        identity.requestHash = TrustedCanonical::hash(std::string_view(identity.requestID));
        identity.operation.kind = TrustedMutationKind::createDirectory;
        identity.operation.logicalID = id;
        identity.operation.parentLogicalID = kRoot;
        identity.operation.name = name;
        identity.operation.metadata = metadata;
        identity.operation.resultingItemVersion = TrustedAuthorityIdentity::itemVersion(
            id, kRoot, rootVersion, name, name, TrustedNodeKind::directory, std::nullopt, metadata);
        identity.previousEventHash = previous;
        const auto event = identity.sealed();
        previous = event.eventHash;
        log += TrustedCanonical::encode(event) + "\n";
    }
    return log;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: fuzz_trusted_overlay_event_log_seeds <directory>\n";
        return 2;
    }
    const fs::path directory = argv[1];
    fs::create_directories(directory);
    std::ofstream(directory / "empty.jsonl", std::ios::binary) << "";
    std::ofstream(directory / "one.jsonl", std::ios::binary) << logOf(1);
    std::ofstream(directory / "chain.jsonl", std::ios::binary) << logOf(3);
    return 0;
}
