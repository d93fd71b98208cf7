// Reads arbitrary bytes as the manifest of a sealed generation of a store in
// a private temporary directory: the reader decodes, checks the binding and
// the tree and compares the receipt. Every refusal must be a view-store or
// POSIX error; nothing else may escape and nothing may crash.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <new>
#include <string>

#include "ControlFileFuzzSupport.hpp"
#include "OrvelTrustedCore/TrustedCanonical.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "OrvelTrustedCore/TrustedViewStoreError.hpp"
#include "Platform/Files/PosixError.hpp"

namespace {

using orvel::trusted_core::TrustedCanonical;
using orvel::trusted_core::TrustedProtectedViewStore;
using orvel::trusted_core::TrustedViewStoreError;
namespace fs = std::filesystem;

struct Harness {
    orvel::fuzz_support::ScratchDirectory folder;
    std::unique_ptr<TrustedProtectedViewStore> store;
    std::string generationID;
    fs::path directory;

    Harness() {
        const fs::path root = folder.path() / "store";
        fs::create_directory(root);
        ::chmod(folder.path().c_str(), 0700);
        ::chmod(root.c_str(), 0700);
        store = std::make_unique<TrustedProtectedViewStore>(root, "checkout-1");
        generationID = TrustedCanonical::hash(std::string_view("fuzzed generation"));
        directory = root / "generations" / generationID;
        fs::create_directory(directory);
        ::chmod(directory.c_str(), 0700);
        write("receipt.json", "{}");
        write("SEALED", "SEALED");
    }

    void write(const char* name, std::string_view bytes) const {
        orvel::fuzz_support::plantReadOnly(directory / name, bytes);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Harness harness;
    harness.write("manifest.json", std::string_view(reinterpret_cast<const char*>(data), size));
    try {
        harness.store->verifyGeneration(harness.generationID);
    } catch (const TrustedViewStoreError&) {
    } catch (const orvel::platform::files::PosixError&) {
    } catch (const std::bad_alloc&) {
    } catch (...) {
        std::fprintf(stderr, "fuzz_trusted_generation_manifest: a refusal that is no store error\n");
        std::abort();
    }
    return 0;
}
