#pragma once

#include <string>
#include <string_view>

#include "OrvelTrustedCoreService/TrustedUnifiedJournal/TrustedUnifiedJournalRecords.hpp"

namespace orvel::trusted_core_service {

// The one way journal bytes become records. A record's receipt hash covers
// its body as re-encoded canonically, so bytes that decode but are not that
// encoding (an extra or null member, white space, a lower-case UUID,
// non-canonical Base64, members out of order) would carry content the hash
// never saw: they are refused.
//
// Every refusal is TrustedUnifiedAuthorityError::corruptStore("journal record
// bytes"): bytes that are not strict JSON or do not decode, bytes that differ
// from the canonical encoding of what they decode to and, from `envelope`
// and `head`, a schema version or protocol floor other than 2 and, for an
// envelope, a receipt hash other than the hash of its body. Where the record
// sits in the journal (file name, sequence, chain) is the caller's check.
struct TrustedUnifiedJournalReader {
    TrustedUnifiedJournalReader() = delete;

    static constexpr std::string_view refusal = "journal record bytes";

    static TrustedUnifiedJournalEnvelope envelope(std::string_view bytes);
    static TrustedUnifiedJournalHead head(std::string_view bytes);

    // The record `bytes` are the exact canonical encoding of, its values not
    // yet checked: refused only when the bytes do not decode or differ from
    // that encoding. For a caller that checks versions and the receipt hash
    // itself and reports a mismatch in its own terms.
    static TrustedUnifiedJournalEnvelope canonicalEnvelope(std::string_view bytes);
    static TrustedUnifiedJournalHead canonicalHead(std::string_view bytes);
    // The receipt hash of the body of `record`, decoded from `bytes`, its
    // canonical encoding: the hash its `receiptHash` must equal.
    static std::string receiptHash(const TrustedUnifiedJournalEnvelope& record, std::string_view bytes);
};

}  // namespace orvel::trusted_core_service
