/*
 * Builds journal record file names and recognises them again, with both directions sharing one
 * formatter for the sequence digits. The check parses the digits back to a number and formats it
 * again, so it accepts only text the builder could have produced.
 */
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedFilesystem.hpp"

#include <cstdio>
#include <limits>

#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedStoreError.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedValidation.hpp"

namespace orvel::trusted_core {

namespace {

// 20 digits, one dash, 64 hash digits and the 5 characters of ".json" make 90.
constexpr std::size_t kJournalRecordNameLength = 90;
constexpr std::size_t kJournalSequenceDigits = 20;
constexpr std::string_view kJournalRecordSuffix = ".json";

std::string journalSequenceDigits(std::int64_t sequence) {
    char digits[24];
    std::snprintf(digits, sizeof digits, "%020lld", static_cast<long long>(sequence));
    return digits;
}

}  // namespace

std::string TrustedProtectedFilesystem::journalRecordName(std::int64_t sequence, std::string_view receiptHash) {
    if (sequence < 1) {
        throw TrustedProtectedStoreError::corruptState();
    }
    TrustedProtectedValidation::hash(receiptHash);
    std::string name = journalSequenceDigits(sequence);
    name += '-';
    name += receiptHash;
    name += ".json";
    return name;
}

bool TrustedProtectedFilesystem::isCanonicalJournalRecordName(std::string_view name) noexcept {
    if (name.size() != kJournalRecordNameLength || !name.ends_with(kJournalRecordSuffix)) {
        return false;
    }
    if (name[kJournalSequenceDigits] != '-') {
        return false;
    }
    const std::string_view digits = name.substr(0, kJournalSequenceDigits);
    std::int64_t sequence = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') {
            return false;
        }
        const int digit = c - '0';
        // Tests before multiplying, since signed overflow is undefined. With 922337203685477580
        // read so far, a final 7 gives the largest 64-bit value and passes, while a final 8 is
        // refused.
        if (sequence > (std::numeric_limits<std::int64_t>::max() - digit) / 10) {
            return false;
        }
        sequence = sequence * 10 + digit;
    }
    // Formatting builds a string and may throw on allocation, which would end the process if it
    // left this noexcept function.
    try {
        if (sequence < 1 || journalSequenceDigits(sequence) != digits) {
            return false;
        }
    } catch (...) {
        return false;
    }
    for (const char c : name.substr(kJournalSequenceDigits + 1, 64)) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

}  // namespace orvel::trusted_core
