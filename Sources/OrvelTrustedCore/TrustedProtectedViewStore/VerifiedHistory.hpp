#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/VerifiedGenerations.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/VerifiedOverlay.hpp"
#include "OrvelTrustedCore/TrustedStoreDisk/TrustedStoreDisk.hpp"
#include "Platform/Files/UniqueFd.hpp"

namespace orvel::trusted_core {

// Everything one locked call has read and verified of the view history:
// generations, overlays, routes and views, each read and checked at most
// once per call however often the call meets it. Lives on the caller's
// stack for that one call, never longer.
struct TrustedProtectedViewStore::VerifiedHistory {
    VerifiedGenerations generations;
    // By overlay ID; a hit also needs the same checkpoint. An overlay
    // read later whose log begins with the same lines as one of these
    // takes those events from it instead of decoding them again. Each is
    // read-only and may be the very one the store's memo holds.
    std::unordered_map<std::string, std::shared_ptr<const VerifiedOverlay>> overlays;
    // Entries of `overlays` replaced during the call, kept alive for it.
    std::vector<std::shared_ptr<const VerifiedOverlay>> displacedOverlays;
    // Read-only, each may be the very receipt the store's memo holds.
    std::unordered_map<std::string, std::shared_ptr<const TrustedOverlayRouteReceipt>> routes;
    std::unordered_map<std::string, std::shared_ptr<const TrustedViewReceipt>> views;
    // The "views" and "routes" directories, walked to and proven on
    // first use and then read relative to for the rest of the call.
    platform::files::UniqueFd viewsDirectory;
    platform::files::UniqueFd routesDirectory;
    platform::files::UniqueFd overlaysDirectory;
    // The content verifications of the call.
    TrustedChunkedContentAuthority::VerificationSession content;
    // The directories whose entry the call has made durable (it created
    // them, or flushed their parent): a record written into one of them
    // later in the call does not flush that parent a second time.
    TrustedStoreDisk::DurableDirectoryEntries durableDirectories;
    // Whether the overlays the call reads are handed to the store's memo as
    // well: a walk over the whole history, which meets each overlay once and
    // keeps each as long as it needs it, does without.
    bool remembersOverlays = true;
    // An overlay of `overlays` that the next overlay read may continue: a
    // log that begins with that overlay's whole log, compared byte for byte
    // as read, is proved by the lines it adds alone, and its entry holds
    // only the events it adds (VerifiedOverlay::firstEvent). A walk that
    // rebuilds each view from the one before sets it; nobody else does.
    std::string continuedOverlayID;
};

}  // namespace orvel::trusted_core
