// Feeds arbitrary bytes to every decoder of the activation receipts, each
// time in place of one document of a valid fixed-seed receipt set: the signed
// manifest, the keyring, one receipt file, the protected binding and an
// existing evidence file. Every refusal must be a TrustedActivationReceiptError;
// anything else escaping (or any sanitizer report) is a finding. Input that
// verifies must have kept the verified facts of the fixture.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>

#include "OrvelSyncModel/TrustedActivationReceipts/TrustedActivationReceiptError.hpp"
#include "OrvelSyncModel/TrustedActivationReceipts/TrustedActivationReceiptSet.hpp"
#include "OrvelSyncModel/TrustedActivationReceipts/TrustedActivationReceiptVerifier.hpp"
#include "OrvelSyncModelTests/Support/TrustedReceiptFixtures.hpp"

namespace {

using orvel::sync_model::TrustedActivationReceiptError;
using orvel::sync_model::TrustedActivationReceiptSet;
using orvel::sync_model::TrustedActivationReceiptVerifier;
using orvel::sync_model::TrustedActivationVerification;
using Bytes = orvel::platform::crypto::Bytes;

struct Fixture {
    orvel::sync_model::receipt_fixtures::ActivationFixture set = orvel::sync_model::receipt_fixtures::makeActivationFixture();
    Bytes signedManifest = set.signedManifestData();
    Bytes keyring = set.keyringData();
    std::map<std::string, Bytes> receipts = set.receipts();
    orvel::sync_model::TrustedActivationExpectedBinding expected = set.expected();
    TrustedActivationVerification verified =
        TrustedActivationReceiptVerifier::verify(signedManifest, keyring, receipts, expected, set.nowMs);
};

const Fixture& fixture() {
    static const Fixture f;
    return f;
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
    const Fixture& f = fixture();
    const std::uint8_t selector = data[0];
    const Bytes input(data + 1, data + size);
    using V = TrustedActivationReceiptVerifier;

    switch (selector % 6) {
        case 0:
            expectTyped([&] {
                const auto v = V::verify(input, f.keyring, f.receipts, f.expected, f.set.nowMs);
                // Anything that verifies is signed by the pinned key over the fixture's facts.
                if (v.activationID != f.verified.activationID || v.keyringDigest != f.verified.keyringDigest) std::abort();
            });
            break;
        case 1:
            expectTyped([&] {
                const auto v = V::verify(f.signedManifest, input, f.receipts, f.expected, f.set.nowMs);
                if (!(v == f.verified)) std::abort();
            });
            break;
        case 2:
            expectTyped([&] {
                if (size < 2) return;
                const auto& names = TrustedActivationReceiptSet::requiredFiles();
                auto name = names.begin();
                std::advance(name, data[1] % names.size());
                const Bytes receipt(data + 2, data + size);
                V::verifyReceipt(*name, receipt, f.set.manifest, f.expected, f.set.nowMs);
            });
            break;
        case 3:
            expectTyped([&] {
                const auto expected = V::expectedBinding(input, f.set.binding.appBuild, f.expected.authorityKeyringDigest);
                // Admitted only in canonical bytes, and carrying the pinned digest.
                const auto parsed = orvel::platform::json::parseStrict(
                    std::string_view(reinterpret_cast<const char*>(input.data()), input.size()));
                const auto binding =
                    orvel::sync_model::TrustedActivationProtectedBinding::decode(orvel::platform::json::JsonView(parsed));
                if (binding.canonicalData() != input || expected.appBuild != f.set.binding.appBuild ||
                    expected.authorityKeyringDigest != f.expected.authorityKeyringDigest) {
                    std::abort();
                }
            });
            break;
        case 4: expectTyped([&] { f.verified.validateLegacyEvidence(input); }); break;
        default:
            expectTyped([&] {
                // The signed manifest with an arbitrary time.
                std::int64_t now = 0;
                for (std::size_t i = 1; i < size && i <= 8; ++i) now = (now << 8) | data[i];
                (void)V::verify(f.signedManifest, f.keyring, f.receipts, f.expected, now);
            });
            break;
    }
    return 0;
}
