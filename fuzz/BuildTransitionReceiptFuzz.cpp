// Feeds arbitrary bytes to every decoder of the build-transition receipts,
// each time in place of one document of a valid fixed-seed receipt set: the
// signed transition, the keyring, one receipt file, the protected binding and
// an existing evidence file. Every refusal must be a
// TrustedActivationReceiptError; anything else escaping (or any sanitizer
// report) is a finding.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>

#include "OrvelSyncModel/TrustedActivationReceipts/TrustedActivationReceiptError.hpp"
#include "OrvelSyncModel/TrustedBuildTransitionReceipts/TrustedBuildTransitionReceiptSet.hpp"
#include "OrvelSyncModel/TrustedBuildTransitionReceipts/TrustedBuildTransitionReceiptVerifier.hpp"
#include "OrvelSyncModelTests/Support/TrustedReceiptFixtures.hpp"

namespace {

using orvel::sync_model::TrustedActivationReceiptError;
using orvel::sync_model::TrustedBuildTransitionOperation;
using orvel::sync_model::TrustedBuildTransitionReceiptSet;
using orvel::sync_model::TrustedBuildTransitionReceiptVerifier;
using orvel::sync_model::TrustedBuildTransitionVerification;
using Bytes = orvel::platform::crypto::Bytes;

// Runs the receipt verifier on a valid document set in which one part is replaced by fuzz bytes.
// The two sets, one per operation, are built and verified once and then shared unchanged by later
// inputs; the stored result is what an accepted manifest or keyring is compared with. The first
// byte picks the set and the part to replace, and expectTyped wraps the call so that only the
// typed refusal is absorbed. A mismatch aborts the process.
struct Fixture {
    explicit Fixture(TrustedBuildTransitionOperation operation)
        : set(orvel::sync_model::receipt_fixtures::makeTransitionFixture(operation)) {}
    orvel::sync_model::receipt_fixtures::TransitionFixture set;
    Bytes signedManifest = set.signedManifestData();
    Bytes keyring = set.keyringData();
    std::map<std::string, Bytes> receipts = set.receipts();
    // Must stay the last member: members are initialized in declaration order, and this call reads
    // the ones above.
    TrustedBuildTransitionVerification verified =
        TrustedBuildTransitionReceiptVerifier::verify(signedManifest, keyring, receipts, set.binding, set.nowMs);
};

// Both sets are built on the first call, whichever is asked for. The call is made outside
// expectTyped, so a refusal of the unaltered set escapes and ends the run.
const Fixture& fixture(bool rollback) {
    static const Fixture update(TrustedBuildTransitionOperation::update);
    static const Fixture back(TrustedBuildTransitionOperation::rollback);
    return rollback ? back : update;
}

template <class Body>
void expectTyped(Body body) {
    try {
        body();
    } catch (const TrustedActivationReceiptError& e) {
        (void)e.description();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The top bit picks the rollback set, the low seven bits the case: 0x83 gives rollback and 3 %
    // 6 = 3, the protected binding.
    const std::uint8_t selector = data[0];
    const Fixture& f = fixture((selector & 0x80) != 0);
    const Bytes input(data + 1, data + size);
    using V = TrustedBuildTransitionReceiptVerifier;

    switch ((selector & 0x7f) % 6) {
        case 0:
            expectTyped([&] {
                const auto v = V::verify(input, f.keyring, f.receipts, f.set.binding, f.set.nowMs);
                // Only these two fields are compared here, while the keyring case below demands
                // that the whole result be equal.
                if (v.transitionID != f.verified.transitionID ||
                    v.authorityKeyringDigest != f.verified.authorityKeyringDigest) {
                    std::abort();
                }
            });
            break;
        case 1:
            expectTyped([&] {
                const auto v = V::verify(f.signedManifest, input, f.receipts, f.set.binding, f.set.nowMs);
                if (!(v == f.verified)) std::abort();
            });
            break;
        case 2:
            expectTyped([&] {
                // data[1] is read below, so a lone selector byte is left out; with exactly two
                // bytes the receipt is empty.
                if (size < 2) return;
                const auto& names = TrustedBuildTransitionReceiptSet::requiredFiles();
                auto name = names.begin();
                std::advance(name, data[1] % names.size());
                const Bytes receipt(data + 2, data + size);
                V::verifyReceipt(*name, receipt, f.set.manifest);
            });
            break;
        case 3:
            expectTyped([&] {
                const auto binding = V::protectedBinding(input, f.set.installedAppBuild, f.set.candidateAppBuild);
                if (binding.canonicalData() != input) std::abort();  // admitted only in canonical bytes
            });
            break;
        case 4: expectTyped([&] { f.verified.validateLegacyEvidence(input); }); break;
        default:
            expectTyped([&] {
                std::int64_t now = 0;
                // Reads up to eight bytes, most significant first: 01 02 gives 258, and no bytes
                // leave the clock at 0.
                for (std::size_t i = 1; i < size && i <= 8; ++i) now = (now << 8) | data[i];
                (void)V::verify(f.signedManifest, f.keyring, f.receipts, f.set.binding, now);
            });
            break;
    }
    return 0;
}
