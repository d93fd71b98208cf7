#include "OrvelTrustedCoreService/TrustedUnifiedJournal/TrustedUnifiedJournalReader.hpp"

#include <exception>
#include <new>
#include <string>

#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityError.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedCanonical.hpp"

namespace orvel::trusted_core_service {

namespace {

[[noreturn]] void refuse() {
    throw TrustedUnifiedAuthorityError::corruptStore(std::string(TrustedUnifiedJournalReader::refusal));
}

// Decodes `bytes` and requires them to be exactly the canonical encoding of
// the result.
template <typename Record>
Record decodeCanonical(std::string_view bytes) {
    Record record;
    std::string canonical;
    try {
        record = TrustedUnifiedCanonical::decode<Record>(bytes);
        canonical = TrustedUnifiedCanonical::data(record);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
        refuse();
    }
    if (canonical != bytes) refuse();
    return record;
}

// The canonical record of `bytes`, at the supported schema version and
// protocol floor.
template <typename Record>
Record readCanonical(std::string_view bytes) {
    auto record = decodeCanonical<Record>(bytes);
    if (record.schemaVersion != TrustedUnifiedAuthorityFormat::schemaVersion ||
        record.protocolFloor != TrustedUnifiedAuthorityFormat::protocolFloor) {
        refuse();
    }
    return record;
}

}  // namespace

// Members are written sorted, so the body's canonical encoding is the bytes
// without the "receiptHash" member, which sits before the last two,
// "schemaVersion" and "sequence": it is hashed from there instead of being
// encoded once more. Bytes of another shape fall back to encoding the body.
std::string TrustedUnifiedJournalReader::receiptHash(const TrustedUnifiedJournalEnvelope& record,
                                                     std::string_view bytes) {
    const std::string member = "\"receiptHash\":\"" + record.receiptHash + "\",";
    const std::string tail = member + "\"schemaVersion\":" + std::to_string(record.schemaVersion) +
                             ",\"sequence\":" + std::to_string(record.sequence) + "}";
    if (!bytes.ends_with(tail)) return record.body().receiptHash();
    std::string body;
    body.reserve(bytes.size() - member.size());
    body.append(bytes.substr(0, bytes.size() - tail.size()));
    body.append(std::string_view(tail).substr(member.size()));
    return TrustedUnifiedCanonical::hashBytes(body);
}

TrustedUnifiedJournalEnvelope TrustedUnifiedJournalReader::envelope(std::string_view bytes) {
    auto record = readCanonical<TrustedUnifiedJournalEnvelope>(bytes);
    if (receiptHash(record, bytes) != record.receiptHash) refuse();
    return record;
}

TrustedUnifiedJournalHead TrustedUnifiedJournalReader::head(std::string_view bytes) {
    return readCanonical<TrustedUnifiedJournalHead>(bytes);
}

TrustedUnifiedJournalEnvelope TrustedUnifiedJournalReader::canonicalEnvelope(std::string_view bytes) {
    return decodeCanonical<TrustedUnifiedJournalEnvelope>(bytes);
}

TrustedUnifiedJournalHead TrustedUnifiedJournalReader::canonicalHead(std::string_view bytes) {
    return decodeCanonical<TrustedUnifiedJournalHead>(bytes);
}

}  // namespace orvel::trusted_core_service
