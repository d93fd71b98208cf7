// Feeds arbitrary bytes to the item version receipt decoder. An accepted
// receipt must carry a valid stable identifier and a 64-digit lower-case
// revision, must encode back to exactly the bytes it came from, and the
// identifier-only decoder must agree with it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "OrvelSyncModel/FileProviderDomain/FileProviderItemIdentityVersion.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderStableIdentifier.hpp"

namespace {

using namespace orvel::sync_model;

[[noreturn]] void finding(const char* what) {
    std::fprintf(stderr, "fuzz_item_identity_receipt: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const orvel::platform::crypto::ByteView bytes(data, size);
    const auto receipt = FileProviderItemIdentityVersion::decodeReceipt(bytes);
    const auto logicalID = FileProviderItemIdentityVersion::decode(bytes);
    if (receipt.has_value() != logicalID.has_value()) finding("decode and decodeReceipt disagree");
    if (!receipt) return 0;
    if (*logicalID != receipt->logicalID) finding("decode gives another identifier");
    if (!FileProviderStableIdentifier::isValid(receipt->logicalID)) finding("accepted an invalid identifier");
    if (!isLowerHex64(receipt->revision)) finding("accepted an invalid revision");
    const auto encoded = FileProviderItemIdentityVersion::encode(receipt->logicalID, receipt->revision);
    if (encoded.size() != size || !std::equal(encoded.begin(), encoded.end(), data)) {
        finding("receipt does not encode back to its bytes");
    }
    return 0;
}
