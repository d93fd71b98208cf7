#pragma once

#include <cstdint>
#include <optional>

#include "Platform/Files/FileStat.hpp"

namespace orvel::trusted_core {

// What statx reports of a file-system object that any change to it moves:
// a write, a truncation, a rename over it, a mode, owner, link, ACL, flag or
// extended-attribute change all set its change time, which no caller can set
// back, and a replacement is another inode.
struct TrustedStoredFileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::uint32_t mode = 0;
    std::uint32_t owner = 0;
    std::uint32_t group = 0;
    std::uint64_t linkCount = 0;
    platform::files::FileTime modificationTime;
    platform::files::FileTime statusChangeTime;

    friend bool operator==(const TrustedStoredFileIdentity&, const TrustedStoredFileIdentity&) = default;

    static TrustedStoredFileIdentity of(const platform::files::FileStat& status);
    // The identity of `name` in the directory open as `directory`, not
    // following a link; none when it cannot be had.
    static std::optional<TrustedStoredFileIdentity> ofName(int directory, const char* name);

    // A change within the file system's timestamp granularity (two seconds
    // at the coarsest) can keep an object's times; one made later stamps a
    // later time. So an identity proves the object unchanged only once the
    // object was last changed this long before a clock read that comes after
    // the identity was taken and before the object is read: whatever changed
    // before that read of the clock is what the object's read sees.
    static constexpr std::int64_t settledMarginNanoseconds = 2'100'000'000;

    // The file system's clock now, as it stamps change times.
    static platform::files::FileTime fileClockNow();
    // Whether the object was last changed, in its data and in its status,
    // `settledMarginNanoseconds` or more before `observedAt`.
    bool settledBy(platform::files::FileTime observedAt) const;
};

}  // namespace orvel::trusted_core
