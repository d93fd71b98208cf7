// Feeds arbitrary bytes to the activation journal store's decoders of a
// stored journal and a stored active receipt. Every refusal must be the
// administrator's error or a JSON error; anything else escaping (or any
// sanitizer report) is a finding. A record is accepted exactly when the bytes
// are the store's own encoding of the decoded value, and that value survives
// a second round trip unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminError.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationStoreCoding.hpp"
#include "Platform/Json/JsonError.hpp"
#include "Platform/Json/JsonReader.hpp"

namespace {

using orvel::sync_model::TrustedActivationAdminError;
using orvel::sync_model::TrustedActivationStoreCoding;
namespace json = orvel::platform::json;

template <class Record, class DecodeStored>
void checkRecord(std::string_view input, DecodeStored decodeStored) {
    // The record as a plain decode sees it, when it is one at all.
    std::string canonical;
    bool decodable = false;
    try {
        const json::Json document = json::parseStrict(input);
        const Record record = Record::decode(json::JsonView(document));
        canonical = TrustedActivationStoreCoding::encode(record.encode());
        decodable = true;
    } catch (const json::JsonError&) {
    } catch (const TrustedActivationAdminError&) {
    }
    try {
        const Record stored = decodeStored(input);
        if (!decodable || canonical != input) std::abort();  // accepted non-canonical bytes
        const std::string again = TrustedActivationStoreCoding::encode(stored.encode());
        if (again != input || !(decodeStored(again) == stored)) std::abort();
    } catch (const json::JsonError&) {
        if (decodable) std::abort();
    } catch (const TrustedActivationAdminError& error) {
        if (error.errorCase() != TrustedActivationAdminError::Case::poisoned) std::abort();
        if (decodable && canonical == input) std::abort();  // refused its own encoding
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
    if (data[0] % 2 == 0) {
        checkRecord<orvel::sync_model::TrustedActivationAdminJournal>(
            input, [](std::string_view bytes) { return TrustedActivationStoreCoding::decodeCanonicalJournal(bytes); });
    } else {
        // The plan digest the stored receipt is asked for is its own, so that
        // acceptance depends on the bytes alone.
        checkRecord<orvel::sync_model::TrustedActivationMountReceipt>(input, [](std::string_view bytes) {
            std::string planDigest;
            try {
                const json::Json document = json::parseStrict(bytes);
                planDigest = orvel::sync_model::TrustedActivationMountReceipt::decode(json::JsonView(document)).planDigest;
            } catch (const json::JsonError&) {
            }
            return TrustedActivationStoreCoding::decodeCanonicalActiveReceipt(bytes, planDigest);
        });
    }
    return 0;
}
