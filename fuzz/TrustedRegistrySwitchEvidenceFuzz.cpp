// The registry's form checks of a target preflight and of a cutover
// evidence over arbitrary texts. Bit 0 of the first byte chooses the record;
// for a preflight the next eight bytes are the journal sequence (big-endian),
// for an evidence bit 1 of the first byte pads the retained keys past their
// limit with one short valid key. The rest splits at every 0xFF byte, which
// no UTF-8 text holds, into the record's texts in field order, any further
// texts being the evidence's retained keys.
//
// The check must answer exactly as a model of its rules in their order:
// activation identifiers, then hashes of exactly 64 ASCII hexadecimal digits
// of either case (a fullwidth or other look-alike digit is no digit), then
// the sequence or the retained keys and their count. It refuses only with
// invalidRequest and the text the model names; an accepted record has a
// digest of 64 lowercase hexadecimal digits.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedRootMultiAuthorityRegistry.hpp"
#include "Platform/Unicode/Unicode.hpp"

namespace {

namespace service = orvel::trusted_core_service;
namespace unicode = orvel::platform::unicode;
using service::TrustedRootMultiAuthorityRegistry;
using service::TrustedUnifiedActivationError;

constexpr const char* kTarget = "fuzz_trusted_registry_switch_evidence";
constexpr std::size_t kMaximumInput = 4096;
constexpr std::size_t kRetainedKeyLimit = 16384;
constexpr std::string_view kPaddingKey = "mount:m";

[[noreturn]] void finding(const char* what, const std::string& detail) {
    std::fprintf(stderr, "%s: %s: %s\n", kTarget, what, detail.c_str());
    std::abort();
}

bool modelIdentifier(std::string_view text) {
    if (text.empty() || !unicode::isValidUtf8(text) || unicode::graphemeCount(text) > 256) return false;
    for (const char c : text) {
        if (c == '\0' || c == '/' || c == '\\') return false;
    }
    return true;
}

bool modelHash(std::string_view text) {
    if (text.size() != 64) return false;
    for (const char c : text) {
        const bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!digit) return false;
    }
    return true;
}

bool lowercaseDigest(std::string_view text) {
    if (text.size() != 64) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::vector<std::string> splitTexts(std::string_view rest) {
    std::vector<std::string> texts(1);
    for (const char c : rest) {
        if (static_cast<unsigned char>(c) == 0xFF) {
            texts.emplace_back();
        } else {
            texts.back() += c;
        }
    }
    return texts;
}

std::string textAt(const std::vector<std::string>& texts, std::size_t index) {
    return index < texts.size() ? texts[index] : std::string();
}

// Runs `check` and requires exactly the refusal `expected` names (nothing
// for an accepted record).
template <typename Check>
void compare(Check&& check, const std::optional<std::string>& expected, const std::string& input) {
    try {
        check();
    } catch (const TrustedUnifiedActivationError& error) {
        if (error.errorCase() != TrustedUnifiedActivationError::Case::invalidRequest) {
            finding("refused with another case", error.rendered());
        }
        if (!expected) finding("refused what the rules accept", error.rendered() + " for " + input);
        if (error.detail() != *expected) finding("refused with another text", error.rendered() + " for " + input);
        return;
    } catch (...) {
        finding("refusal that is no activation error", input);
    }
    if (expected) finding("accepted what the rules refuse", *expected + " for " + input);
}

void preflight(std::string_view bytes) {
    std::int64_t sequence = 0;
    if (bytes.size() >= 8) {
        std::uint64_t raw = 0;
        for (std::size_t i = 0; i < 8; ++i) raw = (raw << 8) | static_cast<unsigned char>(bytes[i]);
        sequence = static_cast<std::int64_t>(raw);
        bytes.remove_prefix(8);
    }
    const auto texts = splitTexts(bytes);
    const service::TrustedUnifiedAuthorityTargetPreflight record{textAt(texts, 0), textAt(texts, 1), textAt(texts, 2),
                                                                 textAt(texts, 3), textAt(texts, 4), sequence,
                                                                 textAt(texts, 5)};
    std::optional<std::string> expected;
    if (!modelIdentifier(record.authorityID)) {
        expected = "preflight.authorityID";
    } else if (!modelIdentifier(record.adapterCodeIdentity)) {
        expected = "preflight.adapterCodeIdentity";
    } else if (!modelHash(record.enrollmentDigest) || !modelHash(record.recoveredViewHash) ||
               !modelHash(record.recoveredGenerationID) || !modelHash(record.journalHeadHash)) {
        expected = "preflight hash";
    } else if (record.journalSequence < 1) {
        expected = "preflight sequence";
    }
    compare([&] { TrustedRootMultiAuthorityRegistry::validate(record); }, expected, std::string(bytes));
    if (!expected && !lowercaseDigest(record.digest())) finding("preflight digest not lowercase hex", record.digest());
}

void evidence(std::string_view bytes, bool padPastLimit) {
    const auto texts = splitTexts(bytes);
    service::TrustedUnifiedAuthorityCutoverEvidence record{textAt(texts, 0), textAt(texts, 1), textAt(texts, 2),
                                                           textAt(texts, 3), textAt(texts, 4), textAt(texts, 5),
                                                           {}};
    for (std::size_t i = 6; i < texts.size(); ++i) record.retainedOldResourceKeys.push_back(texts[i]);
    // The padding is one short valid key: the keys of the input are all still
    // there, so the answer stays the one their own form decides, and a long
    // key is not copied (and counted) sixteen thousand times.
    if (padPastLimit) record.retainedOldResourceKeys.resize(kRetainedKeyLimit + 1, std::string(kPaddingKey));
    std::optional<std::string> expected;
    if (!modelIdentifier(record.stagedOperationID)) {
        expected = "cutover.stagedOperationID";
    } else if (!modelIdentifier(record.targetAuthorityID)) {
        expected = "cutover.targetAuthorityID";
    } else if (!modelHash(record.targetPreflightDigest) || !modelHash(record.sourceDrainReceiptHash) ||
               !modelHash(record.targetMountReceiptHash) || !modelHash(record.filesystemCutoverReceiptHash)) {
        expected = "cutover hash";
    } else {
        // Whether a key has the identifier form depends on the key alone, so
        // each distinct key is judged once.
        std::unordered_set<std::string_view> judged;
        for (const auto& key : record.retainedOldResourceKeys) {
            if (!judged.insert(key).second) continue;
            if (!modelIdentifier(key)) {
                expected = "cutover retained resource";
                break;
            }
        }
        if (!expected && record.retainedOldResourceKeys.size() > kRetainedKeyLimit) {
            expected = "cutover retained resources";
        }
    }
    compare([&] { TrustedRootMultiAuthorityRegistry::validate(record); }, expected, std::string(bytes));
    if (!expected && !lowercaseDigest(record.digest())) finding("evidence digest not lowercase hex", record.digest());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > kMaximumInput) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    if ((data[0] & 1) == 0) {
        preflight(rest);
    } else {
        evidence(rest, (data[0] & 2) != 0);
    }
    return 0;
}
