// Writes the seed corpus of one of the adapter-build record targets, chosen
// at build time: a strict and a legacy authorization, enrolled and
// first-generation states, or one selector-prefixed seed per evidence record.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedAdapterBuildRequestDigests.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedSignedAdapterBuildAuthorityState.hpp"
#include "OrvelTrustedCoreServiceTests/AdapterBuildRecordTestSupport.hpp"

namespace ts = orvel::trusted_core_service;
namespace ab = orvel::adapter_build_test;
using Canonical = ts::TrustedActivationCanonical;

namespace {

// Builds test records, encodes them to canonical bytes and writes them as files seed-0, seed-1 and
// so on into the directory given on the command line. A macro set for the build selects which list
// seeds() returns. The state and evidence lists both draw on activatedRecord(), whose parts are
// derived from one authorization so that their digests and operation identifiers agree; the
// authorization list does not use it, hence the unused marker.
[[maybe_unused]] ts::TrustedProtectedReleaseAuthorityOperationRecord activatedRecord() {
    const auto authorization = ab::signedAuthorization(std::nullopt, ab::releaseBindingV3());
    const auto binding = ab::executionBinding(authorization.digest());
    ts::TrustedProtectedReleaseAuthorityOperationRecord record;
    record.authorization = authorization;
    record.authorizationDigest = authorization.digest();
    record.signedInstallerEnvelopeDigest = ab::hexDigest('b');
    record.registryReleaseFenceResourceID = ab::hexDigest('f');
    record.pendingReceipt = ab::minimalReceipt(ts::TrustedAdapterBuildTransitionReceipt::Phase::pending,
                                               authorization.operationID, 1);
    record.phase = ts::TrustedProtectedReleaseAuthorityOperationRecord::Phase::activated;
    record.executionBinding = binding;
    record.activationOperationID = "activation-1";
    // The digest is made from the authorized operation, the activation and the execution receipt,
    // so the identifier passed here must equal activationOperationID and the one in the activated
    // receipt.
    record.activationCommandDigest = ts::TrustedAdapterBuildRequestDigests::activation(
        authorization.operationID, "activation-1", binding.executionReceiptDigest());
    record.activatedReceipt =
        ab::minimalReceipt(ts::TrustedAdapterBuildTransitionReceipt::Phase::activated, "activation-1", 2);
    return record;
}

std::vector<std::string> seeds() {
#if defined(ADAPTER_BUILD_SEEDS_AUTHORIZATION)
    // The four cover no binding, releaseBinding alone, releaseBindingV3 alone and both at once;
    // the last is the combination for which the authorization target expects signingPayload() to
    // refuse.
    return {Canonical::data(ab::signedAuthorization()), Canonical::data(ab::signedAuthorization(ab::releaseBinding())),
            Canonical::data(ab::signedAuthorization(std::nullopt, ab::releaseBindingV3())),
            Canonical::data(ab::signedAuthorization(ab::releaseBinding(), ab::releaseBindingV3()))};
#elif defined(ADAPTER_BUILD_SEEDS_STATE)
    const ts::TrustedAdapterBuildIdentity enrolled{"com.vorne.orvel.adapter", 7};
    auto full = ts::TrustedAdapterBuildState::genesis(enrolled, ab::strictEnrollment());
    const auto record = activatedRecord();
    full.revision = 2;
    full.pending = ts::TrustedPendingBuildAuthorization{ab::signedAuthorization(), ab::signedAuthorization().digest()};
    full.history.push_back(record.authorization);
    // Operations and digests are filled under the same two keys: the authorization's operation
    // with the authorization digest, and activation-1 with the activation command digest.
    // activatedRecord() sets the optionals dereferenced here.
    full.operations[record.authorization.operationID] = *record.pendingReceipt;
    full.digests[record.authorization.operationID] = record.authorizationDigest;
    full.operations["activation-1"] = *record.activatedReceipt;
    full.digests["activation-1"] = *record.activationCommandDigest;
    full.protectedReleaseOperations[record.authorization.operationID] = record;
    return {Canonical::data(ts::TrustedAdapterBuildState::genesis(enrolled, std::nullopt)),
            Canonical::data(ts::TrustedAdapterBuildState::genesis(enrolled, ab::legacyEnrollment())),
            Canonical::data(full)};
#else
    const auto record = activatedRecord();
    // The order must follow the kCases table of AdapterBuildReceiptsFuzz.cpp, because a text's
    // index becomes its selector byte.
    std::vector<std::string> texts{
        Canonical::data(*record.executionBinding),
        Canonical::data(*record.activatedReceipt),
        Canonical::data(record.activatedProof()),
        Canonical::data(record),
        Canonical::data(ts::TrustedPendingBuildAuthorization{record.authorization, record.authorizationDigest}),
        Canonical::data(ab::legacyEnrollment()),
        Canonical::data(ab::releaseBinding()),
        Canonical::data(ab::releaseBindingV3()),
    };
    // Index 3, the operation record, gets the byte 3, and 3 % 8 picks checkOperationRecord.
    for (std::size_t i = 0; i < texts.size(); ++i) texts[i].insert(texts[i].begin(), static_cast<char>(i));
    // Added after the loop because it carries its own selector: 5, the enrollment check again. Its
    // index 8 would wrap to 0 and be read as an execution binding.
    texts.push_back(std::string(1, '\5') + Canonical::data(ab::strictEnrollment()));
    return texts;
#endif
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <directory>\n", argv[0]);
        return 2;
    }
    const auto texts = seeds();
    // Missing parent directories are made too, and an existing directory is accepted, so a rerun
    // overwrites seeds of the same number.
    std::filesystem::create_directories(argv[1]);
    for (std::size_t i = 0; i < texts.size(); ++i) {
        std::ofstream out(std::string(argv[1]) + "/seed-" + std::to_string(i), std::ios::binary);
        out << texts[i];
    }
    return 0;
}
