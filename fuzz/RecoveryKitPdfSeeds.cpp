// Writes seed PDFs for fuzz_recovery_kit_pdf into the directory given as the
// only argument: kits made by RecoveryKitPDF::make (one page, two pages, the
// code moved to page two). Not a fuzzer.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "OrvelSyncModel/Recovery/RecoveryKitPDF.hpp"

// fontconfig leaks a few blocks once per process while it parses its
// configuration; the seed writer must still exit 0.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <seed directory>\n", argv[0]);
        return 2;
    }
    std::filesystem::create_directories(argv[1]);
    using orvel::sync_model::RecoveryKitDocument;
    using orvel::sync_model::RecoveryKitPDF;
    const std::string ten = "able acid acorn actor adapt agent agree aisle alarm album";
    std::string longKit, longPhrase;
    for (int i = 0; i < 14; ++i) longKit += "KITLINE" + std::to_string(i) + "\n";
    for (int i = 0; i < 30; ++i) longPhrase += "word" + std::to_string(i) + " ";
    const std::vector<RecoveryKitDocument> documents = {
        {"Quillbank", "ada@example.com", std::chrono::system_clock::time_point{}, ten, "QBK1-seed-kit"},
        {"Quillbank", "ada@example.com", std::chrono::system_clock::time_point{}, ten, longKit},
        {"Quillbank", "ada@example.com", std::chrono::system_clock::time_point{}, longPhrase, "QBK1-moved"},
    };
    for (std::size_t i = 0; i < documents.size(); ++i) {
        const std::vector<std::uint8_t> pdf = RecoveryKitPDF::make(documents[i], "UTC");
        std::ofstream out(std::string(argv[1]) + "/kit-" + std::to_string(i) + ".pdf", std::ios::binary);
        out.write(reinterpret_cast<const char*>(pdf.data()), static_cast<std::streamsize>(pdf.size()));
        if (!out) return 1;
    }
    return 0;
}
