// Decodes arbitrary bytes as one of the trusted-authority records or a
// metadata value, chosen by the first byte; the rest is the JSON text. Every
// refusal must be a platform::json::JsonError. A decoded value must write
// itself, read back as an equal value and write the same text again.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "OrvelSyncModel/TrustedAuthority/TrustedAuthorityJSONCoder.hpp"
#include "OrvelSyncModel/TrustedAuthority/TrustedAuthorityNegotiation.hpp"
#include "OrvelSyncModel/TrustedAuthority/TrustedIntegrityAttestation.hpp"
#include "OrvelSyncModel/TrustedAuthority/TrustedLogicalMutation.hpp"
#include "OrvelSyncModel/TrustedAuthority/TrustedLogicalMutationReceipt.hpp"
#include "OrvelSyncModel/TrustedAuthority/TrustedLogicalMutationRequest.hpp"
#include "OrvelSyncModel/TrustedAuthority/TrustedMetadataValue.hpp"
#include "OrvelSyncModel/TrustedAuthority/TrustedMountBinding.hpp"
#include "OrvelSyncModel/TrustedAuthority/TrustedMountRebindReceipt.hpp"
#include "OrvelSyncModel/TrustedAuthority/TrustedMountRebindRequest.hpp"
#include "OrvelSyncModel/TrustedAuthority/TrustedMountRequest.hpp"
#include "OrvelSyncModel/TrustedAuthority/TrustedNodeHandle.hpp"
#include "OrvelSyncModel/TrustedAuthority/TrustedOverlayCheckpoint.hpp"
#include "OrvelSyncModel/TrustedAuthority/TrustedPublicationRecovery.hpp"
#include "OrvelSyncModel/TrustedAuthority/TrustedPublicationStatus.hpp"
#include "OrvelSyncModel/TrustedAuthority/TrustedViewBinding.hpp"
#include "OrvelSyncModel/TrustedAuthority/TrustedViewReceipt.hpp"
#include "Platform/Json/JsonError.hpp"

namespace {

using namespace orvel::sync_model;
using Coder = TrustedAuthorityJSONCoder;

// The input is a view without a terminating zero, so its length is passed as the precision of the
// format. Printing still stops at the first zero byte, and the message may then show less than the
// whole input.
[[noreturn]] void finding(const char* what, std::string_view input) {
    std::fprintf(stderr, "fuzz_trusted_authority_records: %s: %.*s\n", what, static_cast<int>(input.size()),
                 input.data());
    std::abort();
}

// The type needs decode and encode support in the coder and an equality operator. Only the first
// decode may refuse; once it has accepted the text, each later step has to succeed.
template <typename T>
void roundTrip(std::string_view text) {
    // Building the value inside a lambda means the record type needs no default constructor. A
    // JsonError is passed on to the entry point as an ordinary refusal. Running out of memory is
    // passed on as well, so it is not reported as a refusal of the wrong type, but the entry point
    // does not catch it.
    T value = [&] {
        try {
            return Coder::decode<T>(text);
        } catch (const orvel::platform::json::JsonError&) {
            throw;
        } catch (const std::bad_alloc&) {
            throw;
        } catch (...) {
            finding("refusal that is no JsonError", text);
        }
    }();
    // Decoded text is valid UTF-8 and every number finite: writing succeeds.
    std::string written;
    // Everything is caught here, JsonError included. Left alone, a JsonError from writing would
    // reach the entry point and be counted as a refusal of the input, hiding the failure.
    try {
        written = Coder::encode(value);
    } catch (...) {
        finding("a decoded value does not write", text);
    }
    // The same care applies to reading back: a refusal of the coder's own text is a finding and
    // must not reach the entry point's handler.
    T again = [&] {
        try {
            return Coder::decode<T>(written);
        } catch (...) {
            finding("written text does not read back", written);
        }
    }();
    if (!(again == value)) finding("read-back value differs", written);
    // Comparing the texts as well catches a difference in writing that the type's equality does
    // not see.
    if (Coder::encode(again) != written) finding("second writing differs", written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Without a first byte there is no selector to read, and size - 1 would wrap around to a huge
    // length.
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    try {
        // The remainder spreads the 256 byte values evenly, sixteen to each record. A first byte
        // of 41 gives 9, the metadata value. Saved inputs depend on these numbers, so reordering
        // the cases changes what they test.
        switch (data[0] % 16) {
            case 0: roundTrip<TrustedAuthorityNegotiation>(text); break;
            case 1: roundTrip<TrustedMountRequest>(text); break;
            case 2: roundTrip<TrustedMountBinding>(text); break;
            case 3: roundTrip<TrustedMountRebindRequest>(text); break;
            case 4: roundTrip<TrustedMountRebindReceipt>(text); break;
            case 5: roundTrip<TrustedOverlayCheckpoint>(text); break;
            case 6: roundTrip<TrustedViewReceipt>(text); break;
            case 7: roundTrip<TrustedNodeHandle>(text); break;
            case 8: roundTrip<TrustedViewBinding>(text); break;
            case 9: roundTrip<TrustedMetadataValue>(text); break;
            case 10: roundTrip<TrustedLogicalMutation>(text); break;
            case 11: roundTrip<TrustedLogicalMutationRequest>(text); break;
            case 12: roundTrip<TrustedLogicalMutationReceipt>(text); break;
            case 13: roundTrip<TrustedPublicationStatus>(text); break;
            case 14: roundTrip<TrustedPublicationRecovery>(text); break;
            // Reached only for remainder 15, since the cases above cover 0 to 14.
            default: roundTrip<TrustedIntegrityAttestation>(text); break;
        }
    } catch (const orvel::platform::json::JsonError&) {
    }
    return 0;
}
