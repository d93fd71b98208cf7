// The store's two readers of the write-assembly area over arbitrary file
// contents: "state.json" (mode 0600) and one chunk file (mode 0400). The
// first input byte picks the reader and, for a chunk, the index asked for;
// the rest is the file. A reader either refuses with a TrustedViewStoreError
// or returns a record whose canonical encoding is exactly the bytes read and
// which passes its own checks again.

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "ControlFileFuzzSupport.hpp"
#include "OrvelTrustedCore/TrustedCanonical.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "OrvelTrustedCore/TrustedStoreInternalRecords.hpp"
#include "OrvelTrustedCore/TrustedViewStoreError.hpp"
#include "OrvelTrustedCoreTests/ProtectedViewStoreInternals.hpp"

namespace {

using namespace orvel::trusted_core;
namespace fs = std::filesystem;
using Internals = TrustedProtectedViewStoreInternals;
using internal::TrustedWriteAssemblyPersistedChunk;
using internal::TrustedWriteAssemblyState;

constexpr const char* kTarget = "fuzz_trusted_write_assembly_readers";
constexpr std::int64_t kChunkIndexes = 4;

// Small limits, so that the chunk and state bounds are within reach.
TrustedViewStoreLimits limits() {
    TrustedViewStoreLimits value = TrustedViewStoreLimits::canonicalVector();
    value.maximumOverlayOperations = 8;
    value.maximumReadBytes = 64;
    return value;
}

struct Fixture {
    std::unique_ptr<TrustedProtectedViewStore> store;
    fs::path directory;  // the assembly directory the files are planted in
};

Fixture& fixture() {
    static Fixture made = [] {
        const fs::path root = orvel::fuzz_support::scratchDirectory() / "store";
        fs::create_directory(root);
        fs::permissions(root, fs::perms::owner_all, fs::perm_options::replace);
        TrustedProtectedViewStore::Configuration configuration;
        configuration.root = root;
        configuration.checkoutID = "checkout-1";
        configuration.limits = limits();
        configuration.now = [] { return std::int64_t{1700000000000}; };
        configuration.durabilityBarrier =
            orvel::trusted_durability::TrustedDurabilityBarrier([](int) { return 0; }, [](int) { return 0; });
        Fixture value;
        value.store = std::make_unique<TrustedProtectedViewStore>(std::move(configuration));
        value.directory = orvel::fuzz_support::scratchDirectory() / "assembly";
        fs::create_directory(value.directory);
        fs::permissions(value.directory, fs::perms::owner_all, fs::perm_options::replace);
        return value;
    }();
    return made;
}

// `file` created afresh with exactly `mode`, holding `bytes`.
void plant(const fs::path& file, std::string_view bytes, mode_t mode) {
    ::unlink(file.c_str());
    const int descriptor = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (descriptor < 0 || ::fchmod(descriptor, mode) != 0) {
        orvel::fuzz_support::finding(kTarget, "cannot plant the file");
    }
    if (!bytes.empty() && ::write(descriptor, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        orvel::fuzz_support::finding(kTarget, "cannot write the file");
    }
    ::close(descriptor);
}

template <typename Read>
void expectCanonicalOrRefused(std::string_view text, const Read& read) {
    try {
        const auto value = read();
        if (TrustedCanonical::encode(value) != text) {
            orvel::fuzz_support::finding(kTarget, "accepted bytes that are not the record's canonical encoding");
        }
    } catch (const TrustedViewStoreError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    Fixture& made = fixture();
    const TrustedProtectedViewStore& store = *made.store;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    const TrustedViewStoreLimits bounds = limits();
    if ((data[0] & 1) == 0) {
        plant(made.directory / TrustedWriteAssemblyState::fileName, text, 0600);
        expectCanonicalOrRefused(text, [&] {
            auto state = Internals::readWriteAssemblyState(store, made.directory);
            try {
                state.validate("checkout-1", bounds);
            } catch (const TrustedViewStoreError&) {
                orvel::fuzz_support::finding(kTarget, "an accepted state fails its own checks");
            }
            return state;
        });
    } else {
        const std::int64_t index = (data[0] >> 1) % kChunkIndexes;
        plant(made.directory / TrustedWriteAssemblyPersistedChunk::fileName(index), text, 0400);
        expectCanonicalOrRefused(text, [&] {
            auto chunk = Internals::readWriteAssemblyChunk(store, made.directory, index);
            try {
                chunk.validate(index, bounds);
            } catch (const TrustedViewStoreError&) {
                orvel::fuzz_support::finding(kTarget, "an accepted chunk fails its own checks");
            }
            return chunk;
        });
        ::unlink((made.directory / TrustedWriteAssemblyPersistedChunk::fileName(index)).c_str());
    }
    return 0;
}
