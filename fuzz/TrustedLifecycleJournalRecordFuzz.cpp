// Reads arbitrary bytes as a stored lifecycle journal record and as a stored
// HEAD, the way the store reads them back: strict parse, decode, and the
// re-encoding compared byte for byte. A refusal must be a bare corruptState.
// An accepted record must be its own canonical bytes, must seal to a receipt
// hash computed over exactly those bytes without its "receiptHash" member,
// and its event's shape check may only refuse with corruptState or, for a
// kind outside the ten, unsupportedSchema.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>

#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedCanonicalText.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedJournalEnvelope.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedJournalHead.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedStoreError.hpp"
#include "OrvelTrustedIPC/TrustedIPCValidationSupport/TrustedIPCSHA256.hpp"

namespace {

using orvel::trusted_core::TrustedProtectedCanonicalText;
using orvel::trusted_core::TrustedProtectedJournalEnvelope;
using orvel::trusted_core::TrustedProtectedJournalHead;
using orvel::trusted_core::TrustedProtectedStoreError;
namespace crypto = orvel::platform::crypto;

[[noreturn]] void finding(const char* what, std::string_view input) {
    std::fprintf(stderr, "fuzz_trusted_lifecycle_journal_record: %s: %.*s\n", what, static_cast<int>(input.size()),
                 input.data());
    std::abort();
}

void expectBareCase(const TrustedProtectedStoreError& error, bool unsupportedAllowed, std::string_view input) {
    const auto c = error.errorCase();
    if (!error.text().empty() || !(c == TrustedProtectedStoreError::Case::corruptState ||
                                   (unsupportedAllowed && c == TrustedProtectedStoreError::Case::unsupportedSchema))) {
        finding("refusal with another case", input);
    }
}

template <typename Record>
bool readBack(std::string_view text, Record& record) {
    try {
        record = TrustedProtectedCanonicalText::decode<Record>(crypto::bytesOf(text));
        return true;
    } catch (const TrustedProtectedStoreError& error) {
        expectBareCase(error, false, text);
        return false;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (...) {
        finding("refusal that is no lifecycle error", text);
    }
}

void checkEnvelope(std::string_view text) {
    TrustedProtectedJournalEnvelope envelope;
    if (!readBack(text, envelope)) return;
    if (crypto::toString(TrustedProtectedCanonicalText::encode(envelope.toJson())) != text) {
        finding("accepted record that is not its own encoding", text);
    }
    try {
        envelope.event.validateShape();
    } catch (const TrustedProtectedStoreError& error) {
        expectBareCase(error, true, text);
    }
    // The stored bytes without the receipt hash member are the preimage.
    const std::string member =
        "\"receiptHash\":" + crypto::toString(TrustedProtectedCanonicalText::encode(envelope.receiptHash)) + ",";
    const auto at = text.rfind(member);
    if (at == std::string_view::npos) finding("accepted record without its receipt hash member", text);
    std::string preimage(text);
    preimage.erase(at, member.size());
    const std::string sealed = TrustedProtectedJournalEnvelope::sealing(envelope.body()).receiptHash;
    if (sealed != orvel::trusted_ipc::TrustedIPCSHA256::hex(preimage)) {
        finding("receipt hash over other bytes than the stored record without it", text);
    }
}

void checkHead(std::string_view text) {
    TrustedProtectedJournalHead head;
    if (!readBack(text, head)) return;
    if (crypto::toString(TrustedProtectedCanonicalText::encode(head.toJson())) != text) {
        finding("accepted head that is not its own encoding", text);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        checkEnvelope(text);
        checkHead(text);
    } catch (const std::bad_alloc&) {
    }
    return 0;
}
