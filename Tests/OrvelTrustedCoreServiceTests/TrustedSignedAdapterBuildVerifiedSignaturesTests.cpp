// The adapter-build authority's memory of accepted signatures: only pairs
// the verifier accepted are answered from memory, by exact payload and
// signature, within its capacity and per verifier.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedAdapterBuildVerifiedSignatures.hpp"

namespace orvel::adapter_build_verified_signatures_test {
namespace {

using trusted_core_service::rememberVerifiedAdapterBuildSignatures;
using Verifier = trusted_core_service::TrustedAdapterBuildAuthorityChecks::SignatureVerifier;
using Bytes = std::vector<std::uint8_t>;

// Accepts every signature whose first byte is 1 and counts its calls.
struct CountingVerifier {
    int calls = 0;
    Verifier verifier() {
        return [this](std::string_view, platform::crypto::ByteView signature) {
            ++calls;
            return !signature.empty() && signature[0] == 1;
        };
    }
};

TEST(AdapterBuildVerifiedSignatures, OnlyAnAcceptedExactPairIsAnsweredFromMemory) {
    CountingVerifier counting;
    const Verifier remembering = rememberVerifiedAdapterBuildSignatures(counting.verifier());
    const Bytes good{1, 2, 3};
    const Bytes otherGood{1, 2, 4};
    const Bytes bad{0, 2, 3};

    struct Call {
        std::string payload;
        Bytes signature;
        bool accepted;
        int callsAfter;
    };
    const std::vector<Call> calls = {
        {"payload", good, true, 1},
        {"payload", good, true, 1},        // remembered
        {"payload", otherGood, true, 2},   // another signature is verified
        {"payload2", good, true, 3},       // another payload is verified
        {"payloa", good, true, 4},         // a prefix of the payload too
        {"payload", bad, false, 5},        // a refusal is never remembered
        {"payload", bad, false, 6},
        {"payload", good, true, 6},
    };
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const auto& call = calls[i];
        EXPECT_EQ(remembering(call.payload, call.signature), call.accepted) << i;
        EXPECT_EQ(counting.calls, call.callsAfter) << i;
    }
}

TEST(AdapterBuildVerifiedSignatures, MemoryIsBoundedAndPerVerifier) {
    CountingVerifier counting;
    const Verifier remembering = rememberVerifiedAdapterBuildSignatures(counting.verifier(), 2);
    const Bytes signature{1};
    EXPECT_TRUE(remembering("a", signature));
    EXPECT_TRUE(remembering("b", signature));
    EXPECT_TRUE(remembering("c", signature));  // drops "a"
    EXPECT_EQ(counting.calls, 3);
    EXPECT_TRUE(remembering("c", signature));
    EXPECT_TRUE(remembering("b", signature));
    EXPECT_EQ(counting.calls, 3);
    EXPECT_TRUE(remembering("a", signature));
    EXPECT_EQ(counting.calls, 4);

    // A second memory over the same verifier starts empty.
    const Verifier second = rememberVerifiedAdapterBuildSignatures(counting.verifier(), 2);
    EXPECT_TRUE(second("a", signature));
    EXPECT_EQ(counting.calls, 5);
}

TEST(AdapterBuildVerifiedSignatures, AnEmptyVerifierStaysEmpty) {
    EXPECT_FALSE(static_cast<bool>(rememberVerifiedAdapterBuildSignatures(Verifier{})));
}

}  // namespace
}  // namespace orvel::adapter_build_verified_signatures_test
