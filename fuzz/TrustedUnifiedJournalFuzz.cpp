// Reads arbitrary bytes as a journal envelope or a HEAD through the strict
// journal reader, or as a journal event through its decoder, chosen by the
// first byte; the rest is the text. The strict reader refuses only with the
// unified authority's corrupt-store error and accepts only bytes that are
// exactly the canonical encoding of what it read, at schema version and
// protocol floor 2, with an envelope's receipt hash over its body. The event
// decoder refuses only with a JsonError and accepts only values that
// re-encode stably.

#include <array>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string_view>

#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityError.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedJournal/TrustedUnifiedJournalReader.hpp"
#include "TrustedUnifiedRecordFuzzSupport.hpp"

namespace {

using namespace orvel::trusted_core_service;
using unified_record_fuzz::finding;
using unified_record_fuzz::roundTrip;

constexpr const char* kTarget = "fuzz_trusted_unified_journal";

template <typename Record, Record (*read)(std::string_view)>
void strict(std::string_view text) {
    Record record;
    try {
        record = read(text);
    } catch (const TrustedUnifiedAuthorityError& error) {
        if (!(error == TrustedUnifiedAuthorityError::corruptStore("journal record bytes"))) {
            finding(kTarget, "refusal with another error", text);
        }
        return;
    } catch (const std::bad_alloc&) {
        return;
    } catch (...) {
        finding(kTarget, "refusal that is no unified authority error", text);
    }
    if (TrustedUnifiedCanonical::data(record) != text) finding(kTarget, "accepted non-canonical bytes", text);
    if (record.schemaVersion != 2 || record.protocolFloor != 2) finding(kTarget, "accepted another version", text);
    if constexpr (requires { record.body(); }) {
        if (record.body().receiptHash() != record.receiptHash) finding(kTarget, "accepted a foreign receipt", text);
    }
}

void event(std::string_view text) { (void)roundTrip<TrustedUnifiedJournalEvent>(kTarget, text); }

using Case = void (*)(std::string_view);

constexpr std::array<Case, 3> kCases{
    &strict<TrustedUnifiedJournalEnvelope, &TrustedUnifiedJournalReader::envelope>,
    &strict<TrustedUnifiedJournalHead, &TrustedUnifiedJournalReader::head>,
    &event,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    kCases[data[0] % kCases.size()](text);
    return 0;
}
