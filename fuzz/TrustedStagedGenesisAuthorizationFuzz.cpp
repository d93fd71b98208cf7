// Reads arbitrary bytes as the imported authorization file an importer
// stages for a genesis import. Every refusal must be one of the decoder's two
// reasons; what is accepted must be exactly its own canonical encoding, so
// that a staged file is either refused or taken byte for byte.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>

#include "OrvelTrustedCore/TrustedCanonical.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "OrvelTrustedCore/TrustedViewStoreError.hpp"

namespace {

using orvel::trusted_core::TrustedCanonical;
using orvel::trusted_core::TrustedGenesisImportedAuthorization;
using orvel::trusted_core::TrustedProtectedViewStore;
using orvel::trusted_core::TrustedViewStoreError;

[[noreturn]] void finding(const char* what, std::string_view input) {
    std::fprintf(stderr, "fuzz_trusted_staged_genesis_authorization: %s: %.*s\n", what,
                 static_cast<int>(input.size()), input.data());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    TrustedGenesisImportedAuthorization staged;
    try {
        staged = TrustedProtectedViewStore::decodeStagedGenesisImportedAuthorization(bytes);
    } catch (const TrustedViewStoreError& error) {
        if (error.errorCase() != TrustedViewStoreError::Case::corruptStore ||
            (error.text() != "invalid canonical descriptor record" &&
             error.text() != "noncanonical descriptor record")) {
            finding("refusal with another reason", bytes);
        }
        return 0;
    } catch (const std::bad_alloc&) {
        return 0;
    } catch (...) {
        finding("refusal that is no view store error", bytes);
    }
    if (TrustedCanonical::encode(staged) != bytes) {
        finding("accepted bytes that are not the record's canonical encoding", bytes);
    }
    try {
        if (!(TrustedProtectedViewStore::decodeStagedGenesisImportedAuthorization(bytes) == staged)) {
            finding("the same bytes read as another value", bytes);
        }
    } catch (...) {
        finding("accepted bytes refused when read again", bytes);
    }
    return 0;
}
