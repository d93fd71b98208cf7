// Feeds arbitrary bytes to the activation store's three file readers: the
// state envelope (as the slot "STATE-A" and as the legacy "STATE"), "SLOTTED"
// and "BOOTSTRAP". The first byte chooses the reader; the rest is planted as
// that file in a private root with the reader's own mode, and the reader runs
// inside the store's exclusive section.
//
// A reader refuses only with the store's error, and accepts exactly the bytes
// that decode and re-encode to themselves with valid contents: an accepted
// file is its record's canonical encoding, and the canonical encoding of a
// valid record is never refused. Anything else escaping, or any sanitizer
// report, is a finding.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedActivationAtomicState.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedActivationIdentifier.hpp"
#include "Platform/Json/JsonError.hpp"
#include "Platform/Json/JsonReader.hpp"

namespace {

namespace service = orvel::trusted_core_service;
namespace json = orvel::platform::json;
using service::TrustedActivationCanonical;
using service::TrustedUnifiedActivationError;
constexpr std::size_t kMarkerBytes = service::TrustedActivationStateFiles::maximumMarkerBytes;

// A small state of the kind the authorities keep.
struct FuzzState {
    std::string path;
    std::int64_t revision = 0;
    static auto unifiedFields() {
        return std::tuple{
            service::unifiedField("path", &FuzzState::path),
            service::unifiedField("revision", &FuzzState::revision),
        };
    }
};
using FuzzStore = service::TrustedActivationAtomicState<FuzzState>;

struct FuzzRoot {
    std::filesystem::path root;
    std::unique_ptr<FuzzStore> store;

    FuzzRoot() {
        std::string pattern = (std::filesystem::temp_directory_path() / "orvel-activation-fuzz-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        root = pattern;
        store = std::make_unique<FuzzStore>(
            service::TrustedUnifiedActivationStoreConfiguration(root, static_cast<std::uint32_t>(::geteuid()), false,
                                                                false));
    }

    void plant(const std::string& name, std::string_view bytes, mode_t mode) const {
        const std::filesystem::path path = root / name;
        ::unlink(path.c_str());
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd < 0) std::abort();
        if (!bytes.empty() && ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
            std::abort();
        }
        ::fchmod(fd, mode);
        ::close(fd);
    }
    void remove(const std::string& name) const { ::unlink((root / name).c_str()); }
};

FuzzRoot& fuzzRoot() {
    static FuzzRoot root;
    return root;
}

bool isStoreRefusal(const TrustedUnifiedActivationError& error) {
    using Case = TrustedUnifiedActivationError::Case;
    return error.errorCase() == Case::corruptState || error.errorCase() == Case::insecureLayout ||
           error.errorCase() == Case::invalidRequest;
}

// Runs `read` inside the exclusive section: true when it accepted, false
// when it refused with the store's error; anything else aborts.
template <typename Read>
bool accepted(Read&& read) {
    try {
        fuzzRoot().store->locked(read);
        return true;
    } catch (const TrustedUnifiedActivationError& error) {
        if (!isStoreRefusal(error)) std::abort();
        return false;
    }
}

// What an independent decode says of the bytes: the canonical bytes of
// their record when they decode at all.
template <typename Marker>
std::optional<Marker> decodeMarker(std::string_view bytes) {
    try {
        const json::Json value = json::parseStrict(bytes);
        return service::TrustedUnifiedCoding<Marker>::decode(json::JsonView(value));
    } catch (...) {
        return std::nullopt;
    }
}

void readEnvelope(std::string_view bytes, bool legacy) {
    const std::string name = legacy ? "STATE" : "STATE-A";
    FuzzRoot& root = fuzzRoot();
    root.plant(name, bytes, 0600);
    FuzzStore& store = *root.store;
    std::optional<service::TrustedActivationDocumentEnvelope> decoded;
    try {
        decoded = store.decodeEnvelope(bytes);
    } catch (...) {
    }
    const bool valid = decoded && decoded->hasValidShape(legacy) && store.envelopeBytes(*decoded) == bytes &&
                       store.stateHash(decoded->state.value) == decoded->stateHash &&
                       (decoded->schemaVersion != 2 ||
                        service::TrustedActivationStateFiles::slotName(*decoded->generation) == name);
    service::TrustedActivationLoadedEnvelopeRef loaded;
    const bool ok = accepted([&] { loaded = store.loadEnvelope(name, legacy, std::nullopt); });
    if (ok != valid) std::abort();
    if (ok) {
        if (!loaded || store.envelopeBytes(loaded->envelope()) != bytes ||
            loaded->envelopeHash() != TrustedActivationCanonical::digest(bytes)) {
            std::abort();
        }
    }
    loaded.reset();
    root.remove(name);
}

void readSlotted(std::string_view bytes) {
    FuzzRoot& root = fuzzRoot();
    root.plant("SLOTTED", bytes, 0400);
    const auto decoded = decodeMarker<service::TrustedActivationSlottedMarker>(bytes);
    const bool valid = bytes.size() <= kMarkerBytes && decoded && decoded->hasValidContents() &&
                       TrustedActivationCanonical::data(*decoded) == bytes;
    service::TrustedActivationLoadedSlottedMarkerRef loaded;
    const bool ok = accepted([&] { loaded = root.store->loadSlottedMarker(); });
    if (ok != valid) std::abort();
    if (ok && (!loaded || TrustedActivationCanonical::data(loaded->marker()) != bytes)) std::abort();
    loaded.reset();
    root.remove("SLOTTED");
}

void readBootstrap(std::string_view bytes) {
    FuzzRoot& root = fuzzRoot();
    root.plant("BOOTSTRAP", bytes, 0400);
    const auto decoded = decodeMarker<service::TrustedActivationBootstrapMarker>(bytes);
    bool valid = bytes.size() <= kMarkerBytes && decoded && decoded->hasValidContents() &&
                 TrustedActivationCanonical::data(*decoded) == bytes;
    if (valid) {
        try {
            service::validateActivationIdentifier(decoded->authorityIdentity, "BOOTSTRAP authorityIdentity");
        } catch (const TrustedUnifiedActivationError&) {
            valid = false;
        }
    }
    service::TrustedActivationLoadedBootstrapMarkerRef loaded;
    const bool ok = accepted([&] { loaded = root.store->loadBootstrapMarker(); });
    if (ok != valid) std::abort();
    if (ok && (!loaded || TrustedActivationCanonical::data(loaded->marker()) != bytes)) std::abort();
    loaded.reset();
    root.remove("BOOTSTRAP");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > 20000) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 4) {
        case 0: readEnvelope(input, false); break;
        case 1: readEnvelope(input, true); break;
        case 2: readSlotted(input); break;
        default: readBootstrap(input); break;
    }
    return 0;
}
