// Writes the seed corpus of fuzz_trusted_bounded_xpc_peer_handler (the one
// the daemon suites also replay at a running daemon): one file per input,
// "seed-NNN".
//
//   fuzz_trusted_bounded_xpc_peer_handler_seeds <directory>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "TrustedBoundedXPCPeerHandlerFuzzMessages.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: fuzz_trusted_bounded_xpc_peer_handler_seeds <directory>\n";
        return 2;
    }
    const std::filesystem::path directory = argv[1];
    std::filesystem::create_directories(directory);
    const auto corpus = orvel::fuzz_support::bounded_peer_messages::seedCorpus();
    for (std::size_t i = 0; i < corpus.size(); ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "seed-%03zu", i);
        std::ofstream(directory / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(corpus[i].data()), static_cast<std::streamsize>(corpus[i].size()));
    }
    return 0;
}
