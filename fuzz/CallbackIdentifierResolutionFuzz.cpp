// Feeds arbitrary callback identifiers and metadata-version bytes to the
// extension's callback identifier resolution, against a real alias store in a
// folder of the build tree. Containers and stable identifiers must come back
// unchanged; other texts that are not private callback identifiers must be
// refused as unsupported; a private one must resolve to a stable identifier
// (committed in the store afterwards), or be refused as unresolved, or fail
// with an alias store error. Nothing else may be thrown.
//
// Input: one mode byte, one identifier length byte, the identifier, then the
// version bytes. Mode bit 0: a version is given; bit 1: the identifier gets
// the "__fp/fs/fileID(" prefix; bit 2: the version gets the receipt tag and
// its NUL as a prefix.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <unistd.h>

#include "OrvelFileProvider/CallbackAliasBookkeeping.hpp"
#include "OrvelFileProvider/CallbackIdentifierFailure.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderCallbackAliasError.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderCallbackAliasStore.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderItemIdentityVersion.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderStableIdentifier.hpp"
#include "Platform/Crypto/Bytes.hpp"
#include "Platform/Log/Logger.hpp"

namespace {

using namespace orvel;
using file_provider::CallbackIdentifierClass;
using file_provider::CallbackIdentifierFailure;
using sync_model::FileProviderCallbackAliasStore;

[[noreturn]] void finding(const char* what, const std::string& detail) {
    std::fprintf(stderr, "fuzz_callback_identifier_resolution: %s\n%s\n", what, detail.c_str());
    std::abort();
}

// The store folder: "callback-identifier-resolution-stores/<pid>" beside the
// executable, in the build tree, emptied when the process starts. libFuzzer
// ends the process without running exit handlers, so the folder stays after a
// run; a folder per process keeps parallel jobs apart.
const std::filesystem::path& storeFolder() {
    static const std::filesystem::path folder = [] {
        std::error_code error;
        const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
        if (error) finding("cannot find the executable", error.message());
        auto path = executable.parent_path() / "callback-identifier-resolution-stores" / std::to_string(::getpid());
        std::filesystem::remove_all(path, error);
        std::filesystem::create_directories(path, error);
        if (error) finding("cannot make the store folder", path.string() + ": " + error.message());
        return path;
    }();
    return folder;
}

const file_provider::CallbackAliasBookkeeping& bookkeeping() {
    static const file_provider::CallbackAliasBookkeeping book(
        storeFolder(), std::nullopt, std::make_shared<platform::crypto::SeededRandomSource>(1),
        platform::log::Logger(std::make_shared<platform::log::CapturingSink>(), "com.vorne.orvel.fp", "mutation"));
    return book;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::uint8_t mode = data[0];
    const std::size_t idLength = std::min<std::size_t>(data[1], size - 2);
    std::string identifier(reinterpret_cast<const char*>(data + 2), idLength);
    if (mode & 2) identifier.insert(0, FileProviderCallbackAliasStore::fileIDPrefix);
    std::optional<std::string> version;
    if (mode & 1) {
        version.emplace(reinterpret_cast<const char*>(data + 2 + idLength), size - 2 - idLength);
        if (mode & 4) {
            version->insert(0, 1, '\0');
            version->insert(0, sync_model::FileProviderItemIdentityVersion::tag);
        }
    }

    // Keep the store small: start again every so often.
    static unsigned runs = 0;
    if (++runs % 512 == 0) FileProviderCallbackAliasStore::reset(storeFolder());

    const auto kind = file_provider::classifyCallbackIdentifier(identifier);
    const std::optional<std::string_view> versionView =
        version ? std::optional<std::string_view>(*version) : std::nullopt;
    try {
        const std::string resolved = bookkeeping().resolveCallbackIdentifier(identifier, versionView);
        switch (kind) {
            case CallbackIdentifierClass::systemContainer:
            case CallbackIdentifierClass::stable:
                if (resolved != identifier) finding("container or stable identifier changed", identifier);
                break;
            case CallbackIdentifierClass::unsupported:
                finding("unsupported identifier resolved", identifier);
            case CallbackIdentifierClass::privateCallback: {
                if (!sync_model::FileProviderStableIdentifier::isValid(resolved)) {
                    finding("private identifier resolved to an unstable identifier", resolved);
                }
                if (FileProviderCallbackAliasStore::resolve(identifier, storeFolder()) != resolved) {
                    finding("resolution not committed in the store", identifier);
                }
                if (version) {
                    const auto receipt = sync_model::FileProviderItemIdentityVersion::decodeReceipt(
                        platform::crypto::bytesOf(*version));
                    if (receipt && receipt->logicalID != resolved) finding("receipt identifier not used", resolved);
                }
                break;
            }
        }
    } catch (const CallbackIdentifierFailure& failure) {
        const bool expected =
            (kind == CallbackIdentifierClass::unsupported &&
             failure == CallbackIdentifierFailure::unsupported(identifier)) ||
            (kind == CallbackIdentifierClass::privateCallback &&
             failure == CallbackIdentifierFailure::unresolvedPrivate(identifier));
        if (!expected) finding("unexpected identifier failure", failure.what());
    } catch (const sync_model::FileProviderCallbackAliasError&) {
        if (kind != CallbackIdentifierClass::privateCallback) finding("store touched for a non-private identifier", identifier);
    } catch (const std::exception& error) {
        finding("unexpected error", error.what());
    }
    return 0;
}
