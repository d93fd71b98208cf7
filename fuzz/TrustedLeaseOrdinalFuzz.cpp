// Reads arbitrary bytes as a lease ID. Every refusal must be one of the two
// lease ID reasons; an accepted ID must be exactly its ordinal in decimal, a
// hyphen and the 64 lowercase hexadecimal digits that follow it, so that one
// ordinal has one spelling and a lease file has one name.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>

#include "OrvelTrustedCore/TrustedLeaseRecords.hpp"
#include "OrvelTrustedCore/TrustedViewStoreError.hpp"

namespace {

using orvel::trusted_core::TrustedViewLease;
using orvel::trusted_core::TrustedViewStoreError;

[[noreturn]] void finding(const char* what, std::string_view input) {
    std::fprintf(stderr, "fuzz_trusted_lease_ordinal: %s: %.*s\n", what, static_cast<int>(input.size()),
                 input.data());
    std::abort();
}

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view leaseID(reinterpret_cast<const char*>(data), size);
    std::uint64_t ordinal = 0;
    try {
        ordinal = TrustedViewLease::leaseOrdinal(leaseID);
    } catch (const TrustedViewStoreError& error) {
        if (error.errorCase() != TrustedViewStoreError::Case::invalidInput ||
            (error.text() != "lease id" && error.text() != "lease id digest")) {
            finding("refusal with another reason", leaseID);
        }
        return 0;
    } catch (const std::bad_alloc&) {
        return 0;
    } catch (...) {
        finding("refusal that is no view store error", leaseID);
    }
    if (ordinal == 0) {
        finding("accepted ordinal 0", leaseID);
    }
    const std::string prefix = std::to_string(ordinal) + "-";
    if (leaseID.size() != prefix.size() + 64 || leaseID.substr(0, prefix.size()) != prefix) {
        finding("accepted ID that is not its ordinal, a hyphen and a digest", leaseID);
    }
    for (const char c : leaseID.substr(prefix.size())) {
        if (!isLowerHex(c)) {
            finding("accepted digest that is not lowercase hexadecimal", leaseID);
        }
    }
    return 0;
}
