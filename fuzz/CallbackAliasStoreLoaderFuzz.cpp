// Feeds arbitrary bytes to the callback alias store loader (decoding and every
// invariant check of the store file). An accepted store must satisfy the
// invariants, must be judged fit to stand in for a load of its written form,
// and its written form must load back to an equal store that
// writes the very same bytes again.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "OrvelSyncModel/FileProviderDomain/FileProviderCallbackAliasError.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderCallbackAliasStoreFile.hpp"

namespace {

using namespace orvel::sync_model;

[[noreturn]] void finding(const char* what, const std::string& detail) {
    std::fprintf(stderr, "fuzz_callback_alias_store_loader: %s\n%s\n", what, detail.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    CallbackAliasStoreContents store;
    try {
        store = FileProviderCallbackAliasStoreFile::decode(text);
    } catch (const FileProviderCallbackAliasError& error) {
        if (error.errorCase() != FileProviderCallbackAliasError::Case::malformedStore) {
            finding("refusal with another case", error.what());
        }
        return 0;
    }
    try {
        FileProviderCallbackAliasStoreFile::checkInvariants(store);
    } catch (const FileProviderCallbackAliasError&) {
        finding("accepted store breaks an invariant", std::string(text));
    }
    const std::string written = FileProviderCallbackAliasStoreFile::encode(store);
    // The store written by this process stands in for the next load of the
    // written bytes only when the encoder judges it to read back as itself,
    // which every store the loader accepts does.
    CallbackAliasEncodingMemo memo;
    if (FileProviderCallbackAliasStoreFile::encode(store, memo) != written) finding("memo encoding differs", written);
    if (!memo.lastEncodingValid()) finding("accepted store not judged to read back as itself", written);
    CallbackAliasStoreContents reread;
    try {
        reread = FileProviderCallbackAliasStoreFile::decode(written);
    } catch (const FileProviderCallbackAliasError&) {
        finding("written store does not load", written);
    }
    if (!(reread == store)) finding("written store loads as another store", written);
    if (FileProviderCallbackAliasStoreFile::encode(reread) != written) finding("written form is not stable", written);
    return 0;
}
