// Writes the seed corpus of fuzz_trusted_generation_manifest: the manifests
// of two generations prepared by a store of the checkout the fuzzer reads
// with (a small tree with files, and a chain of directories), so that the
// fuzzer starts from manifests that pass decoding and the tree rules.
//
//   fuzz_trusted_generation_manifest_seeds <directory>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "OrvelTrustedCore/TrustedAuthorityIdentity.hpp"
#include "OrvelTrustedCore/TrustedCanonical.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"

namespace {

using namespace orvel::trusted_core;
namespace fs = std::filesystem;

// The ID depends on the label alone, so idOf("docs") gives the directory's own ID and, in the
// entry for a.txt, the matching parent ID. The same labels yield the same IDs on every run.
std::string idOf(const std::string& label) { return TrustedCanonical::hash(std::string_view("seed:" + label)); }

TrustedNodeMetadata meta(std::uint64_t inode) { return {inode, 0755, 1000, 2000}; }

// Takes the manifest from the generation directory named by the receipt's ID. Both streams are
// binary, so the seed holds the manifest's bytes without newline translation.
void copyManifest(const fs::path& storeRoot, const TrustedGenerationReceipt& receipt, const fs::path& to) {
    std::ifstream in(storeRoot / "generations" / receipt.generationID / "manifest.json", std::ios::binary);
    std::ofstream(to, std::ios::binary) << std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: fuzz_trusted_generation_manifest_seeds <directory>\n";
        return 2;
    }
    const fs::path directory = argv[1];
    fs::create_directories(directory);
    // mkdtemp replaces the trailing XXXXXX in place, which is why this is a mutable string; from
    // then on pattern holds the real directory path used for the store and the cleanup.
    std::string pattern = (fs::temp_directory_path() / "orvel-generation-seeds-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return 1;
    const fs::path root = fs::path(pattern) / "store";
    fs::create_directory(root);
    ::chmod(pattern.c_str(), 0700);
    ::chmod(root.c_str(), 0700);
    {
        // The enclosing block destroys the store before the cleanup below deletes the directory it
        // works in.
        const TrustedProtectedViewStore store(root, "checkout-1");
        const std::string rootID = store.authoritativeRootLogicalID();
        TrustedGenerationInput input;
        input.sourceRef = "refs/heads/main";
        input.sourceEpoch = 1;
        input.semanticCommitID = idOf("commit");
        // Each entry names its parent by ID, and the root is the one entry with no parent and an
        // empty name. The file b has no content, so the seed also covers an empty file.
        input.entries = {
            TrustedGenerationEntryInput::directory(rootID, std::nullopt, "", meta(2)),
            TrustedGenerationEntryInput::directory(idOf("docs"), rootID, "docs", meta(3)),
            TrustedGenerationEntryInput::file(idOf("a"), idOf("docs"), "a.txt", Bytes{'h', 'i'}, meta(4)),
            TrustedGenerationEntryInput::file(idOf("b"), rootID, "b", Bytes{}, meta(5)),
        };
        copyManifest(root, store.prepareGeneration(input), directory / "tree.json");

        // Keeps just the root entry; the source ref, epoch and commit ID carry over to the second
        // generation.
        input.entries.resize(1);
        std::string parent = rootID;
        // Builds d/d/d and so on, eight deep: the names repeat but the IDs differ by level. Inodes
        // run from 3 at level 1 to 10 at level 8, clear of the root's 2.
        for (int level = 1; level <= 8; ++level) {
            const std::string id = idOf("level" + std::to_string(level));
            input.entries.push_back(TrustedGenerationEntryInput::directory(id, parent, "d", meta(2 + level)));
            parent = id;
        }
        copyManifest(root, store.prepareGeneration(input), directory / "chain.json");
    }
    std::error_code ignored;
    // Removing an entry needs write permission on its directory, so owner rights are added first.
    // The iterator yields a directory before descending into it, so the rights are in place when
    // increment opens it. Errors are ignored because the seeds are already written.
    for (auto it = fs::recursive_directory_iterator(pattern, ignored); it != fs::recursive_directory_iterator();
         it.increment(ignored)) {
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    fs::remove_all(pattern, ignored);
    return 0;
}
