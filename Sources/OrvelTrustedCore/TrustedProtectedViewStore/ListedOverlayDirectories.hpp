#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "OrvelTrustedCore/TrustedStoredFileIdentity.hpp"
#include "Platform/Files/FileStat.hpp"

namespace orvel::trusted_core {

// The overlay directories that the sweep of leftovers (opening's, or a
// recovery's) listed and found holding exactly a sealed overlay's three
// files and nothing else, each remembered by the directory's identity, so
// that the next proof of that overlay (at start-up the activation readiness,
// which proves every overlay once) takes that listing instead of listing the
// directory again.
//
// An entry added, removed or renamed sets the directory's modification and
// change times, and no caller can set the change time back; another
// directory behind the name is another inode. So while the directory keeps
// the identity it had before it was listed, the listing still stands. A
// change within the file system's timestamp granularity can keep the times,
// so a listing is remembered only when the directory was last changed the
// settled margin or more before its identity was taken.
//
// Each listing serves once and is then forgotten, so what opening remembers
// is used up by the walk that meets every overlay; bounded (nothing more is
// remembered once full). Shared by every call and thread of the store, under
// one mutex.
class TrustedProtectedViewStore::ListedOverlayDirectories {
public:
    static constexpr std::size_t maximumEntries = 16384;

    // Remembers that the directory of `overlayID`, of `identity` (taken
    // before the listing; `observedAt` is the file clock from before that),
    // held exactly the three files of a sealed overlay. An unsettled one
    // forgets what was remembered of the overlay.
    void remember(const std::string& overlayID, const TrustedStoredFileIdentity& identity,
                  platform::files::FileTime observedAt);
    // Whether the directory of `overlayID`, found now with `identity`, was
    // listed so and has not changed since; what was remembered of it is
    // forgotten either way.
    bool take(const std::string& overlayID, const TrustedStoredFileIdentity& identity);
    // Forgets everything.
    void clear();
    std::size_t size() const;

private:
    mutable std::mutex lock_;
    std::unordered_map<std::string, TrustedStoredFileIdentity> listed_;
};

}  // namespace orvel::trusted_core
