// Decodes arbitrary bytes as one of the activation administration records an
// authority hands the administrator, chosen by the first byte: 0 a rollback
// authorization, 1 a protected admission, 2 a mount/lease receipt, 3 an
// activation plan; the rest is the JSON text. Every refusal must be a
// platform::json::JsonError. A decoded record must write itself in the store's
// encoding (platform sorted keys, solidus unescaped), read back as an equal
// record and write the same bytes again.
//
// A decoded authorization is then checked against a plan it names, at its own
// issue time: it may only pass with a signature that is strict standard
// Base64 of 64 bytes (re-encoding to the same text), a lowercase 64-hex
// authorization digest, a colon-free key identifier and a life of at most
// five minutes, and may only fail with the administrator's one text. A
// decoded plan either yields its canonical digest or fails with "activation
// plan is malformed".

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminError.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminPlan.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationMountReceipt.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationRollbackAuthorization.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedProtectedActivationAdmission.hpp"
#include "OrvelSyncModel/TrustedActivationReceipts/TrustedActivationPatterns.hpp"
#include "Platform/Encoding/Base64.hpp"
#include "Platform/Json/CanonicalJsonWriter.hpp"
#include "Platform/Json/JsonError.hpp"
#include "Platform/Json/JsonReader.hpp"

namespace {

using namespace orvel::sync_model;
using orvel::platform::json::Json;
using orvel::platform::json::JsonView;

[[noreturn]] void activationAdminFinding(const char* what, std::string_view input) {
    std::fprintf(stderr, "fuzz_activation_admin_records: %s: %.*s\n", what, static_cast<int>(input.size()),
                 input.data());
    std::abort();
}

std::string storeEncoding(const Json& value) {
    orvel::platform::json::CanonicalJsonOptions options;
    options.keyOrder = orvel::platform::json::KeyOrder::platformSorted;
    options.escapeSlash = false;
    return orvel::platform::json::writeCanonical(value, options);
}

template <typename Record>
std::optional<Record> activationAdminRoundTrip(std::string_view text) {
    Json parsed;
    try {
        parsed = orvel::platform::json::parseStrict(text);
    } catch (const orvel::platform::json::JsonError&) {
        return std::nullopt;
    }
    Record record;
    try {
        record = Record::decode(JsonView(parsed));
    } catch (const orvel::platform::json::JsonError&) {
        return std::nullopt;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (...) {
        activationAdminFinding("refusal that is no JsonError", text);
    }
    std::string written;
    try {
        written = storeEncoding(record.encode());
    } catch (...) {
        activationAdminFinding("a decoded record does not write", text);
    }
    Record again;
    try {
        const Json reread = orvel::platform::json::parseStrict(written);
        again = Record::decode(JsonView(reread));
    } catch (...) {
        activationAdminFinding("written bytes do not read back", written);
    }
    if (!(again == record)) activationAdminFinding("read-back record differs", written);
    if (storeEncoding(again.encode()) != written) activationAdminFinding("re-encoding differs", written);
    return record;
}

bool activationAdminIsTheOneRefusal(const TrustedActivationAdminError& error, std::string_view text) {
    return error.errorCase() == TrustedActivationAdminError::Case::invalidAdmission && error.text() == text;
}

void activationAdminCheckAuthorization(const TrustedActivationRollbackAuthorization& authorization,
                                       std::string_view input) {
    TrustedActivationAdminPlan plan;
    plan.activationID = authorization.activationID;
    plan.authoritySnapshotDigest = authorization.authoritySnapshotDigest;
    const std::int64_t nowMs = authorization.issuedAtMs;
    try {
        authorization.validateForAction(authorization.action, plan, authorization.planDigest, nowMs);
    } catch (const TrustedActivationAdminError& error) {
        if (!activationAdminIsTheOneRefusal(error, "rollback authorization is malformed, stale, or mismatched"))
            activationAdminFinding("authorization refused with another error", input);
        return;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (...) {
        activationAdminFinding("authorization check threw something else", input);
    }
    const auto signature = orvel::platform::encoding::tryBase64Decode(authorization.authoritySignature);
    const bool sound =
        signature && signature->size() == 64 &&
        orvel::platform::encoding::base64Encode(*signature) == authorization.authoritySignature &&
        activationDigestPattern().matches(authorization.authorizationDigest) &&
        activationKeyIdentifierPattern().matches(authorization.authorityKeyID) && authorization.schemaVersion == 1 &&
        authorization.kind == TrustedActivationRollbackAuthorization::expectedKind && authorization.issuedAtMs >= 1 &&
        nowMs < authorization.expiresAtMs &&
        authorization.expiresAtMs - authorization.issuedAtMs <= TrustedActivationRollbackAuthorization::maximumLifetimeMs;
    if (!sound) activationAdminFinding("authorization accepted against its rules", input);
}

void activationAdminCheckPlan(const TrustedActivationAdminPlan& plan, std::string_view input) {
    std::string digest;
    try {
        digest = validatedPlanDigest(plan);
    } catch (const TrustedActivationAdminError& error) {
        if (!activationAdminIsTheOneRefusal(error, "activation plan is malformed"))
            activationAdminFinding("plan refused with another error", input);
        return;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (...) {
        activationAdminFinding("plan validation threw something else", input);
    }
    if (!activationDigestPattern().matches(digest) || digest != plan.canonicalDigest())
        activationAdminFinding("validated plan digest is not its canonical digest", input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 4) {
        case 0: {
            if (const auto authorization = activationAdminRoundTrip<TrustedActivationRollbackAuthorization>(text))
                activationAdminCheckAuthorization(*authorization, text);
            break;
        }
        case 1: activationAdminRoundTrip<TrustedProtectedActivationAdmission>(text); break;
        case 2: activationAdminRoundTrip<TrustedActivationMountReceipt>(text); break;
        default: {
            if (const auto plan = activationAdminRoundTrip<TrustedActivationAdminPlan>(text))
                activationAdminCheckPlan(*plan, text);
            break;
        }
    }
    return 0;
}
