#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "OrvelTrustedCore/TrustedStoredFileIdentity.hpp"
#include "Platform/Files/FileStat.hpp"

namespace orvel::trusted_core {

// The chunk and manifest files of a content store whose extended ACL and
// extended attributes the shard preflight of the store's opening proved
// (none, or only the tolerated provenance attribute), each remembered by the
// identity its descriptor had before those checks, so that the first read of
// that file afterwards (at start-up, the authority's recovery proving the
// published view's content) takes them as proved instead of reading the
// file's attribute names and values again.
//
// Adding or removing an ACL entry or an attribute, like any other change to
// the file, sets its change time, which no caller can set back, and a file
// put behind the name is another inode. So while the file keeps the identity
// it had before the preflight's checks, what they proved still holds. A
// change within the file system's timestamp granularity can keep the times,
// so a file is remembered only when it was last changed the settled margin
// or more before a file-clock reading taken before its identity.
//
// Each file serves once and is then forgotten, so what opening remembers is
// used up by the proof that reads every content; bounded (nothing more is
// remembered once full). Shared by every call and thread of the store, under
// one mutex.
class TrustedPreflightedContentFiles {
public:
    enum class Kind : std::uint8_t { chunk, manifest };
    static constexpr std::size_t maximumEntries = 16384;

    // Remembers that the file named `digest` (a content store's canonical
    // leaf name, 64 lowercase hexadecimal characters) of `kind`, of
    // `identity` (taken before its checks; `observedAt` is the file clock
    // from before that), passed the ACL and attribute checks. An unsettled
    // file forgets what was remembered of it; a name of another length is
    // never remembered.
    void remember(Kind kind, std::string_view digest, const TrustedStoredFileIdentity& identity,
                  platform::files::FileTime observedAt);
    // Whether the file named `digest` of `kind`, found now with `identity`,
    // passed those checks and has not changed since; what was remembered of
    // it is forgotten either way.
    bool take(Kind kind, std::string_view digest, const TrustedStoredFileIdentity& identity);
    // Forgets everything.
    void clear();
    std::size_t size() const;

private:
    // The kind, then the digest's 64 characters.
    using Key = std::array<char, 65>;
    struct KeyHash {
        std::size_t operator()(const Key& key) const noexcept;
    };
    static bool keyOf(Kind kind, std::string_view digest, Key& key);

    mutable std::mutex lock_;
    std::unordered_map<Key, TrustedStoredFileIdentity, KeyHash> checked_;
};

}  // namespace orvel::trusted_core
