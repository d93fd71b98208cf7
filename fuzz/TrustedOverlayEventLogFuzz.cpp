// Reads arbitrary bytes as the event log of a sealed overlay of a store in a
// private temporary directory. The checkpoint counts the log's lines and
// digests its bytes, so the reader gets past its digest and count checks to
// split, decode and chain every line, and the view over it applies the
// decoded events to a real generation. Every refusal must be a view-store or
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
#include "OrvelTrustedCore/TrustedAuthorityIdentity.hpp"
#include "OrvelTrustedCore/TrustedCanonical.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "OrvelTrustedCore/TrustedStoreInternalRecords.hpp"
#include "OrvelTrustedCore/TrustedViewStoreError.hpp"
#include "Platform/Files/PosixError.hpp"

namespace {

using orvel::trusted_core::TrustedAuthorityIdentity;
using orvel::trusted_core::TrustedCanonical;
using orvel::trusted_core::TrustedGenerationEntryInput;
using orvel::trusted_core::TrustedGenerationInput;
using orvel::trusted_core::TrustedNodeMetadata;
using orvel::trusted_core::TrustedProjectionViewCoordinate;
using orvel::trusted_core::TrustedProtectedViewStore;
using orvel::trusted_core::TrustedViewStoreError;
namespace internal = orvel::trusted_core::internal;
namespace fs = std::filesystem;

constexpr const char* kCheckout = "checkout-1";
constexpr const char* kOverlayID = "00000000-0000-4000-8000-000000000001";

void writeFile(const fs::path& path, std::string_view bytes) { orvel::fuzz_support::plantReadOnly(path, bytes); }

struct Harness {
    orvel::fuzz_support::ScratchDirectory folder;
    fs::path root;
    std::unique_ptr<TrustedProtectedViewStore> store;
    std::string generationID;
    fs::path overlay;

    Harness() {
        root = folder.path() / "store";
        fs::create_directory(root);
        ::chmod(folder.path().c_str(), 0700);
        ::chmod(root.c_str(), 0700);
        store = std::make_unique<TrustedProtectedViewStore>(root, kCheckout);
        // A root and one directory, so that decoded events have a tree to
        // apply to.
        const std::string rootID = TrustedAuthorityIdentity::rootLogicalID(kCheckout);
        TrustedGenerationInput input;
        input.sourceRef = "refs/heads/main";
        input.sourceEpoch = 1;
        input.semanticCommitID = TrustedCanonical::hash(std::string_view("fuzzed overlay"));
        input.entries = {
            TrustedGenerationEntryInput::directory(rootID, std::nullopt, "", TrustedNodeMetadata{2, 0755, 1000, 2000}),
            TrustedGenerationEntryInput::directory(TrustedCanonical::hash(std::string_view("docs")), rootID, "docs",
                                                   TrustedNodeMetadata{3, 0755, 1000, 2000}),
        };
        generationID = store->prepareGeneration(input).generationID;
        overlay = root / "overlays" / kOverlayID;
        fs::create_directory(overlay);
        ::chmod(overlay.c_str(), 0700);
        writeFile(overlay / "SEALED", "SEALED");
    }


    // The log, a checkpoint that matches its digest and line count, and a
    // route and a view over them; returns the view's coordinate.
    TrustedProjectionViewCoordinate seal(std::string_view log) const {
        std::int64_t lines = 0;
        bool inLine = false;
        for (const char byte : log) {
            if (byte == '\n') {
                inLine = false;
            } else if (!inLine) {
                inLine = true;
                ++lines;
            }
        }
        internal::OverlayCheckpointIdentity checkpoint;
        checkpoint.overlayID = kOverlayID;
        checkpoint.baseGenerationID = generationID;
        checkpoint.epoch = lines;
        checkpoint.operationCount = lines;
        checkpoint.operationsDigest = TrustedCanonical::hash(log);
        const auto sealed = checkpoint.sealed();
        writeFile(overlay / "events.jsonl", log);
        writeFile(overlay / "checkpoint.json", TrustedCanonical::encode(sealed));

        internal::OverlayRouteIdentity route;
        route.checkoutID = kCheckout;
        route.overlay = sealed;
        const auto routeReceipt = route.sealed();
        writeFile(root / "routes" / (routeReceipt.routeHash + ".json"), TrustedCanonical::encode(routeReceipt));

        internal::ViewIdentity view;
        view.checkoutID = kCheckout;
        view.generationID = generationID;
        view.overlayRouteHash = routeReceipt.routeHash;
        view.overlayCheckpointHash = sealed.checkpointHash;
        const auto viewReceipt = view.sealed();
        writeFile(root / "views" / (viewReceipt.viewHash + ".json"), TrustedCanonical::encode(viewReceipt));
        return {viewReceipt.viewHash, generationID, routeReceipt.routeHash};
    }

    void forget(const TrustedProjectionViewCoordinate& coordinate) const {
        ::unlink((root / "routes" / (coordinate.routeHash + ".json")).c_str());
        ::unlink((root / "views" / (coordinate.viewHash + ".json")).c_str());
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Harness harness;
    const auto coordinate = harness.seal(std::string_view(reinterpret_cast<const char*>(data), size));
    try {
        static_cast<void>(harness.store->verifyProjectionStructure(coordinate));
    } catch (const TrustedViewStoreError&) {
    } catch (const orvel::platform::files::PosixError&) {
    } catch (const std::bad_alloc&) {
    } catch (...) {
        std::fprintf(stderr, "fuzz_trusted_overlay_event_log: a refusal that is no store error\n");
        std::abort();
    }
    harness.forget(coordinate);
    return 0;
}
