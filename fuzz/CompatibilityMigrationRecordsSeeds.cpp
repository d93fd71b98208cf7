// Writes one seed per record of fuzz_compatibility_migration_records: its
// selector byte followed by the canonical bytes of a small, full record.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilityFrozenCaptureReceipt.hpp"
#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilityMigrationCanonical.hpp"
#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilityMigrationRelationshipBasis.hpp"
#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilitySourceSnapshot.hpp"
#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedSignedCompatibilityMigrationRelationshipV2.hpp"
#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedSignedCompatibilitySourceProfileV2.hpp"

namespace ts = orvel::trusted_core_service;
using Canonical = ts::TrustedCompatibilityMigrationCanonical;

// Turns one small set of linked records into corpus files. Inventory, snapshot, profile, basis and
// receipts are built from shared values, encoded through Canonical::data into an array, and
// written out in array order. The array index becomes the first byte of the file, so the order
// must follow the switch in the fuzz target. The exit status is 2 for a wrong argument count, 1
// when a file cannot be written and 0 otherwise.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <directory>\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    const std::string h(64, 'a');
    ts::TrustedCompatibilitySourceInventory inventory{7, 1, h, 1, h, 1, h, 0, 3, 4096, 0, 5, 6, 0, 0,
                                                      ts::TrustedCompatibilitySourceInventory::emptyPrivateCleanupDigest(),
                                                      0, h, h, h};
    ts::TrustedCompatibilitySourceSnapshot snapshot{4, inventory, {}, {}, {"item:old"}};
    // The bytes C3 A9 are one UTF-8 character, so the seed carries text beyond ASCII. The slash
    // after them also ends the hex escape, which would otherwise swallow following hex digits.
    snapshot.records.push_back({1, "caf\xC3\xA9/a-b", "item:" + h, "root", orvel::trusted_core::TrustedNodeKind::file, 3, h});
    // Uses the same path as the record above; change both together.
    snapshot.metadataByPath.insert("caf\xC3\xA9/a-b", ts::TrustedCompatibilitySourceMetadata::make(0644, 1000, 900));
    const ts::TrustedCompatibilitySourceProfileV2 profile{3,   "txn", 501, "acct", "profile", h, "repo", "ref", 1, "commit",
                                                          inventory, "auth", "acct-t", "checkout", "ns",
                                                          ts::TrustedCompatibilityFreezeKind::immutableAPFSSnapshot, 1, 2};
    // UINT64_MAX puts the largest unsigned 64-bit number into the JSON, a value that neither a
    // signed 64-bit integer nor a double holds exactly.
    const ts::TrustedCompatibilityMigrationRelationshipBasis basis{h, h, profile, h, {h, "gen", h}, {1, 1, h}, {1, 1, h},
                                                                   UINT64_MAX, h};
    const ts::TrustedCompatibilityOfflineFreezeReceipt freeze{1, "txn", "boot", 4294967295u, h,
                                                              ts::TrustedCompatibilityFreezeKind::offlineNextBoot, h, h};
    const ts::TrustedCompatibilityFrozenCaptureReceipt capture{3, h, freeze, inventory, h, h, 0, h, 3, 4096, 0, 1, h, h};
    // Index 0 is the inventory and index 6 the capture, which the target reaches through its
    // default case. A new record needs an entry here, a case there, and a new value for both the
    // modulus and the loop bound.
    const std::string seeds[] = {
        Canonical::data(inventory),
        Canonical::data(snapshot),
        Canonical::data(ts::TrustedSignedCompatibilitySourceProfileV2{profile, "key", {1, 2, 3}}),
        Canonical::data(basis.targetEnrollment(h)),
        Canonical::data(ts::TrustedSignedCompatibilityMigrationRelationshipV2{basis.relationship(h), "key", {}}),
        Canonical::data(freeze),
        Canonical::data(capture),
    };
    std::filesystem::create_directories(dir);
    for (int i = 0; i < 7; ++i) {
        // Binary mode keeps the canonical bytes untouched, and an existing seed of the same name
        // is replaced.
        std::ofstream out(dir + "/seed-" + std::to_string(i), std::ios::binary);
        out.put(static_cast<char>(i));
        out << seeds[i];
        // A failed open or write leaves the stream in a failed state, so this one test after the
        // flush catches both.
        if (!out.flush()) {
            std::fprintf(stderr, "%s: cannot write %s/seed-%d\n", argv[0], dir.c_str(), i);
            return 1;
        }
    }
    return 0;
}
