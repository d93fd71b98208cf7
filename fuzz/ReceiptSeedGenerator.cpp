// Writes the seed inputs of fuzz_activation_receipts and
// fuzz_build_transition_receipts: one file per decoder and document of the
// fixed-seed receipt sets, each prefixed with the selector byte that routes it.
//
//   fuzz_receipt_seeds <path to fuzz/seeds>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "OrvelSyncModel/TrustedActivationReceipts/TrustedActivationReceiptVerifier.hpp"
#include "OrvelSyncModel/TrustedBuildTransitionReceipts/TrustedBuildTransitionReceiptVerifier.hpp"
#include "OrvelSyncModelTests/Support/TrustedReceiptFixtures.hpp"

namespace {

using Bytes = orvel::platform::crypto::Bytes;
namespace fixtures = orvel::sync_model::receipt_fixtures;

// Lays a seed out as the selector byte, then one more byte when extra is zero or above, then the
// body unchanged. The default of -1 means no extra byte, so 0 stays usable as a real index. A file
// of the same name is truncated, so a second run replaces the seeds instead of adding to them.
void write(const std::filesystem::path& folder, const std::string& name, std::uint8_t selector, const Bytes& body,
           int extra = -1) {
    std::filesystem::create_directories(folder);
    std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
    out.put(static_cast<char>(selector));
    if (extra >= 0) out.put(static_cast<char>(extra));
    out.write(reinterpret_cast<const char*>(body.data()), static_cast<std::streamsize>(body.size()));
}

// Fills the eight bytes from the last to the first, taking the low byte of value each time and
// shifting it out. For 258 (0x0102), byte 7 becomes 2, byte 6 becomes 1 and the other six are 0.
// The length is 8 for every value.
Bytes bigEndian(std::int64_t value) {
    Bytes bytes(8);
    for (int i = 7; i >= 0; --i) {
        bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value & 0xff);
        value >>= 8;
    }
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_receipt_seeds <fuzz/seeds folder>\n");
        return 2;
    }
    const std::filesystem::path root(argv[1]);

    const std::filesystem::path activation = root / "fuzz_activation_receipts";
    for (const bool present : {true, false}) {
        const auto f = fixtures::makeActivationFixture(present);
        // The tag goes into each file name, so the second pass does not overwrite the seeds of the
        // first.
        const std::string tag = present ? "present" : "absent";
        // The fixture has to verify first, because the evidence seed is made from the verified
        // result. Verification, evidence and the time seed all use the fixture's own nowMs, not
        // the system clock.
        const auto verified = orvel::sync_model::TrustedActivationReceiptVerifier::verify(
            f.signedManifestData(), f.keyringData(), f.receipts(), f.expected(), f.nowMs);
        write(activation, "manifest-" + tag, 0, f.signedManifestData());
        write(activation, "keyring-" + tag, 1, f.keyringData());
        // Receipt seeds carry their position as a second byte, counted from 0 in the iteration
        // order of receipts(). The first one therefore starts with the bytes 2, 0 and the next
        // with 2, 1.
        int index = 0;
        for (const auto& [name, bytes] : f.receipts()) write(activation, "receipt-" + tag + "-" + name, 2, bytes, index++);
        write(activation, "binding-" + tag, 3, f.bindingData());
        write(activation, "evidence-" + tag, 4, verified.legacyEvidenceJSON(f.nowMs));
        write(activation, "now-" + tag, 5, bigEndian(f.nowMs));
    }

    const std::filesystem::path transition = root / "fuzz_build_transition_receipts";
    for (const auto operation :
         {orvel::sync_model::TrustedBuildTransitionOperation::update, orvel::sync_model::TrustedBuildTransitionOperation::rollback}) {
        const auto f = fixtures::makeTransitionFixture(operation);
        const bool rollback = operation == orvel::sync_model::TrustedBuildTransitionOperation::rollback;
        // The top bit of the selector carries the operation and the low bits the document number,
        // 0 to 5. A receipt is 0x02 for an update and 0x80 | 2 = 0x82 for a rollback.
        const std::uint8_t high = rollback ? 0x80 : 0x00;
        const std::string tag = rollback ? "rollback" : "update";
        const auto verified = orvel::sync_model::TrustedBuildTransitionReceiptVerifier::verify(
            f.signedManifestData(), f.keyringData(), f.receipts(), f.binding, f.nowMs);
        write(transition, "manifest-" + tag, high | 0, f.signedManifestData());
        write(transition, "keyring-" + tag, high | 1, f.keyringData());
        int index = 0;
        for (const auto& [name, bytes] : f.receipts()) write(transition, "receipt-" + tag + "-" + name, high | 2, bytes, index++);
        write(transition, "binding-" + tag, high | 3, f.bindingData());
        write(transition, "evidence-" + tag, high | 4, verified.legacyEvidenceJSON(f.nowMs));
        write(transition, "now-" + tag, high | 5, bigEndian(f.nowMs));
    }
    return 0;
}
