/*
 * Pins the JSON bytes and SHA-256 digests of two records against literal text, then feeds altered
 * JSON to their decoders. Reference values are encoded, compared byte for byte, digested and
 * decoded back, so an encoder change that moves one byte fails here even when encoding and
 * decoding still agree with each other. The refusal cases run through one template that turns a
 * thrown failure into its wire text, which lets accepted and refused inputs share a table.
 */
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "OrvelTrustedCoreService/TrustedUnifiedProvisionalReapEvidence.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedWriteAssemblyScopeBinding.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneErrorCode.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneFailure.hpp"

// The two records the native authority only encodes and digests: the write
// assembly's scope binding and the evidence of one provisional-mount reap.
// Their bytes are the volume wire codec's; the digests are SHA-256 vectors
// of those exact bytes.

namespace orvel::trusted_core_service::trusted_unified_digested_record_tests {

using Binding = TrustedUnifiedWriteAssemblyScopeBinding;
using Evidence = TrustedUnifiedProvisionalReapEvidence;
using Failure = trusted_ipc::TrustedXPCDataPlaneFailure;

std::string textOf(const platform::crypto::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The set drops order and repeated keys, so this checks the spelling of the top-level names alone;
// order is covered by the full text comparison.
std::set<std::string> keysOf(const platform::crypto::Bytes& bytes) {
    std::set<std::string> keys;
    // The parsed value needs a name of its own: items() keeps a reference to the json it is called
    // on, and a temporary could be gone before the first iteration.
    const nlohmann::json object = nlohmann::json::parse(textOf(bytes));
    for (const auto& [key, value] : object.items()) keys.insert(key);
    return keys;
}

// The four 64-character fields repeat different characters ('2', 'd', 'e', '3'), so two of them
// swapped in this positional list or in the encoder would change the expected text.
Binding referenceBinding() {
    return Binding{"account-1",          "checkout-1", "namespace-1", "mount-1", std::string(64, '2'), "lease-1",
                   std::string(64, 'd'), std::string(64, 'e'), std::string(64, '3')};
}

// The decoding failure of `text`, or "decoded".
template <typename Record>
std::string decodingOutcome(const std::string& text) {
    try {
        // The decoded value is dropped, so "decoded" means just that nothing was thrown. Whether
        // the fields hold the right values is checked by the round trips above the tables.
        // Exceptions other than Failure are not caught and fail the test.
        static_cast<void>(Record::decoded(platform::crypto::bytesOf(text)));
        return "decoded";
    } catch (const Failure& failure) {
        return std::string(trusted_ipc::wireText(failure.code()));
    }
}

TEST(TrustedUnifiedDigestedRecordTest, ScopeBindingBytesKeysAndDigest) {
    const Binding binding = referenceBinding();
    const auto bytes = binding.encoded();
    // Members come in sorted key order, not in declaration order: mountId precedes
    // mountIncarnationId because 'd' sorts before 'n'. generationID ends in a capital D while the
    // other identifiers end in Id.
    EXPECT_EQ(textOf(bytes),
              R"({"accountId":"account-1","checkoutId":"checkout-1","generationID":")" + std::string(64, 'e') +
                  R"(","leaseId":"lease-1","mountId":"mount-1","mountIncarnationId":")" + std::string(64, '2') +
                  R"(","namespaceId":"namespace-1","peerSessionBindingHash":")" + std::string(64, '3') +
                  R"(","viewHash":")" + std::string(64, 'd') + R"("})");
    EXPECT_EQ(keysOf(bytes), (std::set<std::string>{"accountId", "checkoutId", "namespaceId", "mountId",
                                                    "mountIncarnationId", "leaseId", "viewHash", "generationID",
                                                    "peerSessionBindingHash"}));
    EXPECT_EQ(binding.digest(), "390b8b8028aba23ffa4eada0db2c5e171cd832cf8818f9706aa09989eef227b5");
    EXPECT_EQ(Binding::decoded(bytes), binding);

    // Each field reaches the digest.
    std::set<std::string> digests{binding.digest()};
    // Walks pointers to the nine text members, so a member added to the record has to be added
    // here too, and the count below raised.
    for (std::string Binding::*field : {&Binding::accountID, &Binding::checkoutID, &Binding::namespaceID,
                                        &Binding::mountID, &Binding::mountIncarnationID, &Binding::leaseID,
                                        &Binding::viewHash, &Binding::generationID, &Binding::peerSessionBindingHash}) {
        // Starting again from the reference keeps each digest one field away from it; changes
        // would otherwise pile up.
        Binding changed = binding;
        changed.*field += "x";
        digests.insert(changed.digest());
    }
    // Nine changed digests and the unchanged one make ten. If the encoder left a field out, its
    // changed copy would repeat the reference digest and the set would hold nine.
    EXPECT_EQ(digests.size(), 10u);
}

TEST(TrustedUnifiedDigestedRecordTest, ReapEvidenceBytesKeysAndDigests) {
    const Evidence reaped{1700000000000, {"provisional-1", "provisional-2"}, true};
    EXPECT_EQ(textOf(reaped.encoded()),
              R"({"nowMilliseconds":1700000000000,"reapedProvisionalIds":["provisional-1","provisional-2"],)"
              R"("remainingExpired":true})");
    EXPECT_EQ(keysOf(reaped.encoded()),
              (std::set<std::string>{"nowMilliseconds", "reapedProvisionalIds", "remainingExpired"}));
    EXPECT_EQ(reaped.digest(), "6b0c57b317e6a3e22f17835b9c407eae4608e1a654bc478fb741eb0d612e0ff8");
    EXPECT_EQ(Evidence::decoded(reaped.encoded()), reaped);

    // Nothing reaped: the list is written, as [].
    const Evidence none{0, {}, false};
    EXPECT_EQ(textOf(none.encoded()), R"({"nowMilliseconds":0,"reapedProvisionalIds":[],"remainingExpired":false})");
    EXPECT_EQ(none.digest(), "56a0ef9458b2fa88832dd61153ba4da2520f3355b62815471a44387ca85c02e2");
    EXPECT_EQ(Evidence::decoded(none.encoded()), none);

    // The reaping order is part of the evidence.
    const Evidence reordered{1700000000000, {"provisional-2", "provisional-1"}, true};
    EXPECT_NE(reordered.digest(), reaped.digest());
}

TEST(TrustedUnifiedDigestedRecordTest, DecodingNeedsEveryKeyOfItsTypeAndIgnoresOthers) {
    const std::string binding = textOf(referenceBinding().encoded());
    // Edits the first match in a valid encoding, so each row differs from it in one place. A
    // `from` that is not found makes replace throw std::out_of_range, which stops the test rather
    // than letting unedited text through.
    const auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text = binding;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    };
    // Keys match by exact case. A misspelt key counts as an unknown one and is ignored, but the
    // required key is then absent: with leaseID in place of leaseId, the refusal comes from the
    // missing leaseId.
    const std::vector<Case> bindingCases{
        {"asEncoded", binding, "decoded"},
        {"unknownKeyIgnored", replaced(R"("accountId")", R"("extra":1,"accountId")"), "decoded"},
        {"generationIdSpelledLikeTheOthers", replaced(R"("generationID")", R"("generationId")"), "integrity-failure"},
        {"leaseIDSpelledLikeTheGeneration", replaced(R"("leaseId")", R"("leaseID")"), "integrity-failure"},
        {"numberForText", replaced(R"("lease-1")", "7"), "integrity-failure"},
        {"nullForText", replaced(R"("lease-1")", "null"), "integrity-failure"},
        {"notAnObject", "[]", "integrity-failure"},
    };
    for (const auto& c : bindingCases) {
        // Adds the row's name to failures reported until the end of this iteration.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decodingOutcome<Binding>(c.text), c.expected);
    }
    // The type check reaches the list's elements as well as the list: [1] is refused although it
    // is an array. For the time, both 5.5 and the text "5" are refused where the integer 5 passes.
    const std::vector<Case> evidenceCases{
        {"asEncoded", R"({"nowMilliseconds":5,"reapedProvisionalIds":["p-1"],"remainingExpired":false})", "decoded"},
        {"unknownKeyIgnored", R"({"nowMilliseconds":5,"reapedProvisionalIds":[],"remainingExpired":false,"x":[1]})",
         "decoded"},
        {"listKeyWithCapitalD", R"({"nowMilliseconds":5,"reapedProvisionalIDs":[],"remainingExpired":false})",
         "integrity-failure"},
        {"missingFlag", R"({"nowMilliseconds":5,"reapedProvisionalIds":[]})", "integrity-failure"},
        {"numberInList", R"({"nowMilliseconds":5,"reapedProvisionalIds":[1],"remainingExpired":false})",
         "integrity-failure"},
        {"textForList", R"({"nowMilliseconds":5,"reapedProvisionalIds":"p-1","remainingExpired":false})",
         "integrity-failure"},
        {"textForTime", R"({"nowMilliseconds":"5","reapedProvisionalIds":[],"remainingExpired":false})",
         "integrity-failure"},
        {"fractionForTime", R"({"nowMilliseconds":5.5,"reapedProvisionalIds":[],"remainingExpired":false})",
         "integrity-failure"},
    };
    for (const auto& c : evidenceCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decodingOutcome<Evidence>(c.text), c.expected);
    }
    // Values are not checked beyond their type.
    EXPECT_EQ(Evidence::decoded(platform::crypto::bytesOf(
                  R"({"nowMilliseconds":-1,"reapedProvisionalIds":["",""],"remainingExpired":true})")),
              (Evidence{-1, {"", ""}, true}));
}

}  // namespace orvel::trusted_core_service::trusted_unified_digested_record_tests
