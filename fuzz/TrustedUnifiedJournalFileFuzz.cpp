// The journal's file-level checks, chosen by the first byte; the rest is the
// input. Record names: accepted only as a positive 20-digit sequence, a
// hyphen, 64 lowercase hexadecimal digits and ".json", which the store's own
// formatting gives back byte for byte. The record check of recovery (name,
// a newline, then the file's bytes; or the bytes alone under the name they
// declare): refused only with the store's corrupt-store texts, accepted only
// as the canonical envelope that the name's sequence and hash describe. HEAD:
// refused only as journal record bytes, accepted only as the exact bytes the
// store publishes for the record it names (its versions are checked apart).

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <string>
#include <string_view>

#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityError.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityStore/TrustedUnifiedAuthorityStore.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedCanonical.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedJournal/TrustedUnifiedJournalReader.hpp"
#include "TrustedUnifiedRecordFuzzSupport.hpp"

namespace {

using namespace orvel::trusted_core_service;
using unified_record_fuzz::finding;
using Store = TrustedUnifiedAuthorityStore;
using Error = TrustedUnifiedAuthorityError;

constexpr const char* kTarget = "fuzz_trusted_unified_journal_file";

bool isLowerHex(std::string_view text) {
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

void recordName(std::string_view text) {
    const auto parsed = Store::parseRecordName(text);
    if (!parsed) return;
    if (parsed->first <= 0) finding(kTarget, "accepted a sequence that is not positive", text);
    if (parsed->second.size() != 64 || !isLowerHex(parsed->second)) finding(kTarget, "accepted a bad hash", text);
    if (Store::recordName(parsed->first, parsed->second) != text) finding(kTarget, "accepted another spelling", text);
}

// The record check; true when it accepted.
bool check(std::string_view name, std::string_view bytes, std::string_view input) {
    TrustedUnifiedJournalEnvelope record;
    try {
        record = Store::verifiedJournalRecord(name, bytes);
    } catch (const Error& error) {
        const bool known = error == Error::corruptStore("journal inventory") ||
                           error == Error::corruptStore("journal record") ||
                           error == Error::corruptStore(std::string(TrustedUnifiedJournalReader::refusal));
        if (!known) finding(kTarget, "record refused with another error", input);
        return false;
    } catch (const std::bad_alloc&) {
        return false;
    } catch (...) {
        finding(kTarget, "record refusal that is no unified authority error", input);
        return false;
    }
    const auto parsed = Store::parseRecordName(name);
    if (!parsed) finding(kTarget, "record accepted under no record name", input);
    if (parsed && (parsed->first != record.sequence || parsed->second != record.receiptHash)) {
        finding(kTarget, "record accepted under another record's name", input);
    }
    if (record.body().receiptHash() != record.receiptHash) finding(kTarget, "record accepted with a foreign hash", input);
    if (TrustedUnifiedCanonical::data(record) != bytes) finding(kTarget, "record accepted non-canonical", input);
    return true;
}

void namedRecord(std::string_view text) {
    const auto newline = text.find('\n');
    if (newline == std::string_view::npos) return;
    (void)check(text.substr(0, newline), text.substr(newline + 1), text);
}

// The bytes under the name they declare must pass; under that name with
// another hash or sequence they must not.
void declaredRecord(std::string_view text) {
    TrustedUnifiedJournalEnvelope record;
    try {
        record = TrustedUnifiedJournalReader::envelope(text);
    } catch (...) {
        return;
    }
    if (record.sequence <= 0) {
        if (check(Store::recordName(record.sequence, record.receiptHash), text, text)) {
            finding(kTarget, "record accepted at a sequence that is not positive", text);
        }
        return;
    }
    if (!check(Store::recordName(record.sequence, record.receiptHash), text, text)) {
        finding(kTarget, "record refused under its own name", text);
    }
    std::string otherHash = record.receiptHash;
    otherHash.back() = otherHash.back() == '0' ? '1' : '0';
    if (check(Store::recordName(record.sequence, otherHash), text, text)) {
        finding(kTarget, "record accepted under another hash", text);
    }
    if (record.sequence < std::numeric_limits<std::int64_t>::max() &&
        check(Store::recordName(record.sequence + 1, record.receiptHash), text, text)) {
        finding(kTarget, "record accepted under another sequence", text);
    }
}

void head(std::string_view text) {
    TrustedUnifiedJournalHead decoded;
    try {
        decoded = TrustedUnifiedJournalReader::canonicalHead(text);
    } catch (const Error& error) {
        if (!(error == Error::corruptStore(std::string(TrustedUnifiedJournalReader::refusal)))) {
            finding(kTarget, "HEAD refused with another error", text);
        }
        return;
    } catch (const std::bad_alloc&) {
        return;
    } catch (...) {
        finding(kTarget, "HEAD refusal that is no unified authority error", text);
        return;
    }
    // Recovery checks the versions with the records; the full reader refuses
    // any other version itself.
    bool fullyAccepted = true;
    try {
        (void)TrustedUnifiedJournalReader::head(text);
    } catch (...) {
        fullyAccepted = false;
    }
    if (fullyAccepted != (decoded.schemaVersion == 2 && decoded.protocolFloor == 2)) {
        finding(kTarget, "HEAD versions judged apart from its form", text);
    }
    TrustedUnifiedJournalEnvelope named;
    named.schemaVersion = decoded.schemaVersion;
    named.protocolFloor = decoded.protocolFloor;
    named.sequence = decoded.sequence;
    named.receiptHash = decoded.receiptHash;
    if (TrustedUnifiedCanonical::data(TrustedUnifiedJournalHead::of(named)) != text) {
        finding(kTarget, "HEAD accepted that the store would not publish", text);
    }
}

using Case = void (*)(std::string_view);
constexpr std::array<Case, 4> kCases{&recordName, &namedRecord, &declaredRecord, &head};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    kCases[data[0] % kCases.size()](text);
    return 0;
}
