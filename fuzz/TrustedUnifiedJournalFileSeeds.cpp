// Writes the seed corpus of fuzz_trusted_unified_journal_file: for each case
// (name, named record, declared record, HEAD) the form the store writes of a
// first decision record and a checkpoint after it.
//
//   fuzz_trusted_unified_journal_file_seeds <directory>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityStore/TrustedUnifiedAuthorityStore.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedCanonical.hpp"

namespace {

using namespace orvel::trusted_core_service;

// The selector becomes the file's first byte, which the fuzz target takes modulo its four cases;
// the text follows unchanged, so '\2' leads to declaredRecord.
void write(const std::filesystem::path& directory, const std::string& name, char selector, const std::string& text) {
    // Binary mode keeps newlines untranslated, since the target compares records byte for byte.
    // The temporary stream is flushed and closed at the end of the statement.
    std::ofstream(directory / name, std::ios::binary) << selector << text;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: fuzz_trusted_unified_journal_file_seeds <directory>\n";
        return 2;
    }
    const std::filesystem::path directory = argv[1];
    // An existing directory is accepted, so the seeds can be written again over the same names.
    std::filesystem::create_directories(directory);

    TrustedUnifiedDecision decision;
    decision.decisionID = "d-1";
    // Sixty-four 'd' characters have the shape of a lowercase hexadecimal hash.
    decision.expectedViewHash = std::string(64, 'd');
    const auto first = TrustedUnifiedJournalEnvelope::next(std::nullopt, TrustedUnifiedJournalEvent::decision(decision));
    // The second envelope is built from the first one's sequence and receipt hash, so first must
    // exist before it.
    const auto second = TrustedUnifiedJournalEnvelope::next(
        std::pair{first.sequence, first.receiptHash}, TrustedUnifiedJournalEvent::checkpoint(TrustedUnifiedRecoveredState()));
    int index = 0;
    for (const auto* record : {&first, &second}) {
        // The post-increment gives the decision record suffix 0 and the checkpoint suffix 1.
        const std::string suffix = std::to_string(index++);
        const std::string name = TrustedUnifiedAuthorityStore::recordName(record->sequence, record->receiptHash);
        const std::string bytes = TrustedUnifiedCanonical::data(*record);
        write(directory, "name-" + suffix, '\0', name);
        // The target splits at the first newline, so the name must come before it and contain
        // none.
        write(directory, "named-record-" + suffix, '\1', name + "\n" + bytes);
        write(directory, "declared-record-" + suffix, '\2', bytes);
        write(directory, "head-" + suffix, '\3', TrustedUnifiedCanonical::data(TrustedUnifiedJournalHead::of(*record)));
    }
    return 0;
}
