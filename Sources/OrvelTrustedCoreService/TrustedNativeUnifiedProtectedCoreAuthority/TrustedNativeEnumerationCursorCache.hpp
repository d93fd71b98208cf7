#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include "OrvelTrustedCore/TrustedProjectionRecords.hpp"

namespace orvel::trusted_core_service {

// Where a directory listing resumes: for a (view, directory, cookie) the
// projection cursor after the entry at position cookie - 1, so that the page
// a cookie asks for is read from there instead of from the listing's start.
//
// A view never changes once published, so a position found in it stays true
// for as long as the view exists; an entry is kept with the directory
// verifier it was found under and answers only a lookup under that same
// verifier. The cache is bounded: past `capacity` entries the one used
// longest ago is dropped. It owns its lock; every call takes it for itself
// alone. A disabled cache remembers nothing and finds nothing.
class TrustedNativeEnumerationCursorCache {
public:
    // Enough for a few dozen listings in progress at once.
    static constexpr std::size_t defaultCapacity = 128;

    struct Counters {
        std::uint64_t hits = 0;
        std::uint64_t misses = 0;
        friend bool operator==(const Counters&, const Counters&) = default;
    };

    // A capacity of 0 is taken as 1.
    explicit TrustedNativeEnumerationCursorCache(std::size_t capacity = defaultCapacity);

    TrustedNativeEnumerationCursorCache(const TrustedNativeEnumerationCursorCache&) = delete;
    TrustedNativeEnumerationCursorCache& operator=(const TrustedNativeEnumerationCursorCache&) = delete;

    // The cursor remembered for `cookie` of `directoryHandleID` in `view`
    // under `verifier`; nothing when none is, or when it was remembered under
    // another verifier. Counts a hit or a miss; a hit becomes the most
    // recently used entry.
    std::optional<trusted_core::TrustedProjectionEnumerationCursor> find(
        const trusted_core::TrustedProjectionViewCoordinate& view, const std::string& directoryHandleID,
        std::uint64_t cookie, std::uint64_t verifier);
    // Remembers (or replaces) the cursor for `cookie`; cookie 0 is the
    // listing's start and is never remembered.
    void remember(const trusted_core::TrustedProjectionViewCoordinate& view, const std::string& directoryHandleID,
                  std::uint64_t cookie, std::uint64_t verifier,
                  trusted_core::TrustedProjectionEnumerationCursor cursor);
    // Drops the entry for `cookie`, if any.
    void forget(const trusted_core::TrustedProjectionViewCoordinate& view, const std::string& directoryHandleID,
                std::uint64_t cookie);

    // Disabling drops every entry.
    void setEnabled(bool enabled);
    bool enabled() const;
    std::size_t size() const;
    std::size_t capacity() const noexcept { return capacity_; }
    Counters counters() const;

private:
    // (view hash, generation, route, directory, cookie).
    using Key = std::tuple<std::string, std::string, std::string, std::string, std::uint64_t>;
    struct Entry {
        Key key;
        std::uint64_t verifier = 0;
        trusted_core::TrustedProjectionEnumerationCursor cursor;
    };

    static Key keyOf(const trusted_core::TrustedProjectionViewCoordinate& view, const std::string& directoryHandleID,
                     std::uint64_t cookie);

    const std::size_t capacity_;
    mutable std::mutex lock_;
    bool enabled_ = true;
    // Most recently used first.
    std::list<Entry> entries_;
    std::map<Key, std::list<Entry>::iterator> index_;
    Counters counters_;
};

}  // namespace orvel::trusted_core_service
