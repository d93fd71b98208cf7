// Decodes arbitrary bytes as a decision (first byte even) or an enrolment
// (odd), the rest being the JSON text, and runs the store's structural check
// on what decodes. The check must never crash and may refuse only with its
// own errors: a decision as an invalid decision, an invalid replay cursor,
// "decision bytes" beyond the size limit, or the wire refusal of the replay
// request identifier; an enrolment as an unsupported schema, one of its two
// corrupt-store texts, or the wire refusal naming one of its fields. The same
// input always gets the same answer, and an accepted decision fits the limit.

#include <array>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityFormat.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityStore/TrustedUnifiedAuthorityStore.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedCanonical.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCError.hpp"
#include "TrustedUnifiedRecordFuzzSupport.hpp"

namespace {

using namespace orvel::trusted_core_service;
using orvel::trusted_ipc::TrustedXPCError;
using unified_record_fuzz::finding;
using Error = TrustedUnifiedAuthorityError;

constexpr const char* kTarget = "fuzz_trusted_unified_decision_validation";

// The rendered answer of one run: empty when accepted.
template <typename Run>
std::string answer(std::string_view text, Run run, bool (*allowedStoreError)(const Error&),
                   bool (*allowedWireError)(const TrustedXPCError&)) {
    try {
        run();
    } catch (const Error& error) {
        if (!allowedStoreError(error)) finding(kTarget, error.rendered().c_str(), text);
        return error.rendered();
    } catch (const TrustedXPCError& error) {
        if (!allowedWireError(error)) finding(kTarget, error.failureMessage().c_str(), text);
        return "wire " + error.failureMessage();
    } catch (const std::bad_alloc&) {
        return "out of memory";
    } catch (...) {
        finding(kTarget, "refusal that is neither a store nor a wire error", text);
    }
    return {};
}

bool decisionError(const Error& error) {
    switch (error.errorCase()) {
        case Error::Case::invalidDecision: return !error.detail().empty();
        case Error::Case::invalidReplayCursor: return true;
        case Error::Case::limitExceeded: return error.detail() == "decision bytes";
        default: return false;
    }
}

bool decisionWireError(const TrustedXPCError& error) {
    return error.errorCase() == TrustedXPCError::Case::invalidRequest && error.field() == "replay requestID";
}

bool enrollmentError(const Error& error) {
    switch (error.errorCase()) {
        case Error::Case::unsupportedSchema: return true;
        case Error::Case::corruptStore:
            return error.detail() == "cartridge enrollment binding" || error.detail() == "genesis inode allocation";
        default: return false;
    }
}

bool enrollmentWireError(const TrustedXPCError& error) {
    static constexpr std::array<std::string_view, 7> fields{
        "authorityID", "accountID", "checkoutID", "namespaceID", "enrollment hash", "approvalID",
        "mountAdapterCodeIdentity"};
    if (error.errorCase() != TrustedXPCError::Case::invalidRequest) return false;
    for (const auto field : fields) {
        if (error.field() == field) return true;
    }
    return false;
}

template <typename Record>
std::optional<Record> decoded(std::string_view text) {
    try {
        return TrustedUnifiedCanonical::decode<Record>(text);
    } catch (...) {  // the decoders' own refusals are their fuzz target's concern
        return std::nullopt;
    }
}

void decision(std::string_view text) {
    const auto value = decoded<TrustedUnifiedDecision>(text);
    if (!value) return;
    const auto run = [&] { TrustedUnifiedAuthorityStore::validateDecision(*value); };
    const std::string first = answer(text, run, decisionError, decisionWireError);
    if (answer(text, run, decisionError, decisionWireError) != first) finding(kTarget, "answer changed", text);
    if (first.empty() && TrustedUnifiedCanonical::data(*value).size() >
                             static_cast<std::size_t>(TrustedUnifiedAuthorityFormat::maximumDecisionBytes)) {
        finding(kTarget, "accepted a decision beyond the size limit", text);
    }
}

void enrollment(std::string_view text) {
    const auto value = decoded<TrustedUnifiedEnrollment>(text);
    if (!value) return;
    const auto run = [&] { TrustedUnifiedAuthorityStore::validateEnrollmentIfPresent(*value); };
    const std::string first = answer(text, run, enrollmentError, enrollmentWireError);
    if (answer(text, run, enrollmentError, enrollmentWireError) != first) finding(kTarget, "answer changed", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    if (data[0] % 2 == 0) {
        decision(text);
    } else {
        enrollment(text);
    }
    return 0;
}
