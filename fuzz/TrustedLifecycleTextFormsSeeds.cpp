// Writes the seed corpus of fuzz_trusted_lifecycle_text_forms: one text of
// each form the journal admits (identifier, hash, request identifier, host
// version, journal record name), and each with a trailing line feed.
//
//   fuzz_trusted_lifecycle_text_forms_seeds <directory>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedFilesystem.hpp"
#include "OrvelTrustedCoreTests/ProtectedLifecycleTestSupport.hpp"

int main(int argc, char** argv) {
    using namespace orvel::trusted_core;
    using namespace orvel::trusted_core::lifecycle_testing;
    if (argc != 2) {
        std::cerr << "usage: fuzz_trusted_lifecycle_text_forms_seeds <directory>\n";
        return 2;
    }
    const std::filesystem::path directory = argv[1];
    std::filesystem::create_directories(directory);
    const std::vector<std::string> texts = {
        "account-1.b_c:d@e+f",
        lifecycleHash('a'),
        lifecycleRequestID(kLifecycleNow),
        "15.4.1",
        "26.0",
        TrustedProtectedFilesystem::journalRecordName(1, lifecycleHash('b')),
    };
    int index = 0;
    for (const auto& text : texts) {
        std::ofstream(directory / ("form-" + std::to_string(index)), std::ios::binary) << text;
        std::ofstream(directory / ("form-" + std::to_string(index) + "-lf"), std::ios::binary) << text << '\n';
        ++index;
    }
    return 0;
}
