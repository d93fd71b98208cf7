/*
 * Refuses malformed text fields and damaged shard directories by throwing, so returning at all
 * means the input passed. The text checks decode UTF-8 once and test the scalars; path components
 * are plain ASCII and skip that. The shard checks share one routine, which takes the way to open
 * the directory and the way to list it as callbacks, so the counted and the streamed forms prove a
 * leaf identically. Each leaf is opened and judged on its own descriptor during the listing, while
 * pairs of hard links can be judged only after it ends. One form also records what it met, so that
 * a later step can ask whether the shard is still the same.
 */
#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <optional>

#include <fcntl.h>
#include <unistd.h>

#include "OrvelTrustedCore/TrustedStoreDisk/StoreDiskSupport.hpp"
#include "OrvelTrustedCore/TrustedStoreDisk/TrustedStoreDisk.hpp"
#include "OrvelTrustedDurability/TrustedPlatformAuthorityMetadataPolicy.hpp"
#include "Platform/Files/FileSystemCalls.hpp"
#include "Platform/Files/UniqueFd.hpp"
#include "Platform/Unicode/Unicode.hpp"

namespace orvel::trusted_core {

using namespace store_disk;
using platform::files::FileStat;
using platform::files::UniqueFd;

namespace {

// Decodes well-formed UTF-8 into scalars; false for anything else.
bool scalarsOf(std::string_view text, std::vector<char32_t>& out) {
    // This check has to come first: the loop below reads continuation bytes without testing their
    // form or whether the text ends before them.
    if (!isValidUtf8(text)) {
        return false;
    }
    out.clear();
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The high bits of the lead byte give the length. For the bytes C3 A9, 0xC3 >> 5 is 6, so
        // the length is 2; the lead keeps 0x03, and (0x03 << 6) | 0x29 gives U+00E9.
        const std::size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
        char32_t scalar = length == 1 ? c : length == 2 ? (c & 0x1F) : length == 3 ? (c & 0x0F) : (c & 0x07);
        for (std::size_t k = 1; k < length; ++k) {
            scalar = (scalar << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        }
        out.push_back(scalar);
        i += length;
    }
    return true;
}

// Unicode White_Space: the set that "white space and line breaks" trims.
bool isWhiteSpace(char32_t s) {
    return (s >= 0x09 && s <= 0x0D) || s == 0x20 || s == 0x85 || s == 0xA0 || s == 0x1680 ||
           (s >= 0x2000 && s <= 0x200A) || s == 0x2028 || s == 0x2029 || s == 0x202F || s == 0x205F || s == 0x3000;
}

// Covers the ASCII controls only. U+0085 is therefore refused at the ends of a token, as white
// space, but not inside one.
bool isControl(char32_t s) { return s < 0x20 || s == 0x7F; }

// The limit counts user-perceived characters, not bytes or scalars: "e" followed by a combining
// accent counts as one. A text within the limit can thus be much longer in bytes. A negative
// maximum refuses every text.
bool withinCharacters(std::string_view text, std::int64_t maximum) {
    return maximum >= 0 && static_cast<std::int64_t>(platform::unicode::graphemeCount(text)) <= maximum;
}

// Capitals are refused, so a shard or leaf name has one spelling and can be compared byte by byte.
bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// What is remembered of a two-link leaf after its descriptor is closed, until the walk ends and
// its partner can be looked for.
struct Leaf {
    std::string name;
    bool temporary;
    // Equal for two names of the same file, which is how the partners find each other.
    std::string identityKey;
    std::uint64_t linkCount;
};

}  // namespace

void TrustedStoreDisk::validateToken(std::string_view value, const std::string& field, std::int64_t maximum) {
    std::vector<char32_t> scalars;
    // The order matters: the empty test and the decoding guarantee at least one scalar before
    // front() and back() are read. White space is refused only at the ends, so "a b" passes and "
    // ab" does not.
    const bool ok = !value.empty() && scalarsOf(value, scalars) && withinCharacters(value, maximum) &&
                    !isWhiteSpace(scalars.front()) && !isWhiteSpace(scalars.back()) &&
                    std::none_of(scalars.begin(), scalars.end(), isControl);
    if (!ok) {
        throw TrustedViewStoreError::invalidInput(field);
    }
}

// The root is the one node without a name, so any text given for it is an error. Every other node
// needs a name usable as a single path component.
void TrustedStoreDisk::validateName(std::string_view name, bool root) {
    if (root) {
        if (!name.empty()) {
            throw TrustedViewStoreError::invalidInput("root name");
        }
        return;
    }
    std::vector<char32_t> scalars;
    // Both slash forms are refused so that a name cannot split into several components. Unlike a
    // token, a name may begin or end with white space. The 255 counts characters, so the name may
    // take more than 255 bytes.
    const bool ok = !name.empty() && scalarsOf(name, scalars) && withinCharacters(name, 255) && name != "." &&
                    name != ".." && std::none_of(scalars.begin(), scalars.end(), [](char32_t s) {
                        return s == U'/' || s == U'\\' || isControl(s);
                    });
    if (!ok) {
        throw TrustedViewStoreError::invalidInput("node name");
    }
}

void TrustedStoreDisk::validatePathComponent(std::string_view value, const std::string& field,
                                             std::int64_t maximum) {
    // Only ASCII passes, so the byte count is also the character count. "." and ".." would pass
    // the character test and must be excluded by name; "..." is accepted.
    const bool ok = !value.empty() && static_cast<std::int64_t>(value.size()) <= maximum && value != "." &&
                    value != ".." && std::all_of(value.begin(), value.end(), [](char c) {
                        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                               c == '-' || c == '.' || c == '_';
                    });
    if (!ok) {
        throw TrustedViewStoreError::invalidInput(field);
    }
}

namespace {

// The two-link leaves a streamed shard walk keeps to pair them: a published
// leaf with its publication temporary, 64 such pairs at most.
constexpr std::size_t kMaximumKeptLinkedLeaves = 128;

using ShardWalk = std::function<void(int descriptor, const TrustedStoreDisk::EntryAction& action)>;

// Proves every leaf of a shard as the walk meets it; only two-link leaves
// are kept, to prove at the end that each pairs one published leaf with one
// publication temporary. A single-link leaf is alone by its link count.
// `open` opens the shard's directory, proven as openDirectory proves it,
// once its name has passed.
void preflightShard(const std::function<int()>& open, std::string_view shard, const std::string& field,
                    const ShardWalk& walk, std::optional<std::size_t> maximumKeptLinkedLeaves,
                    std::int64_t maximumLeafBytes, bool canonicalLeafMustBeNonempty,
                    bool permitsLinkedPublicationTemporary, std::vector<std::string>* temporaries = nullptr,
                    const std::function<void(const std::string&, const FileStat&)>& checked = {}) {
    // Always throws, so the code after a call to it may rely on the failed condition being false.
    // The caller's field name begins the message, as in "x leaf open" for the field "x".
    const auto fail = [&](const char* suffix) { corrupt(field + suffix); };
    // The length is tested before the two characters are read. This runs before `open`, so a name
    // that is not two hex digits never reaches the file system.
    if (shard.size() != 2 || !isLowerHex(shard[0]) || !isLowerHex(shard[1]) || maximumLeafBytes < 0) {
        fail(" shard inventory");
    }
    // Owns the descriptor from here on, so it is closed also when a check inside the walk throws.
    UniqueFd dir(open());
    std::vector<Leaf> linked;
    // Links are judged once every leaf has passed its own checks.
    bool linkedWithoutPermission = false;
    walk(dir.get(), [&](const std::string& name) {
        const bool temporary = TrustedStoreDisk::isTemporaryName(name);
        // At 64 kept names the test still holds and a 65th is taken; at 65 it stops. The name is
        // noted before the leaf is proven, so the list means something only when the whole
        // preflight returns.
        if (temporary && temporaries != nullptr &&
            temporaries->size() <= TrustedStoreDisk::PreflightedShard::maximumSweptTemporaries) {
            temporaries->push_back(name);
        }
        if (!temporary) {
            if (name.size() != 64 || !std::all_of(name.begin(), name.end(), isLowerHex)) {
                fail(" leaf inventory");
            }
            // A leaf starting with "ab" belongs in shard "ab" alone; elsewhere a lookup by name
            // would miss it.
            if (name.compare(0, 2, shard) != 0) {
                fail(" shard binding");
            }
        }
        // Opened relative to the proven directory, so a path changed meanwhile cannot lead
        // elsewhere. O_NOFOLLOW makes a symbolic link fail here, and O_NONBLOCK keeps a FIFO from
        // hanging the walk before its type is known.
        UniqueFd leaf(::openat(dir.get(), name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
        if (!leaf.valid()) {
            fail(" leaf open");
        }
        // The generation names a linked leaf alone: it is read for those.
        FileStat record;
        // Judged on the open descriptor, so the later checks concern the same file. Absent flags
        // count as none, a size equal to the maximum passes, and a link count of 0 means the name
        // was removed after the open.
        if (platform::files::statDescriptorWithFlags(leaf.get(), record) != 0 || !record.isRegular() ||
            record.owner != CallEffectiveUser::current() || record.flags.value_or(0) != 0 || record.size < 0 ||
            record.size > maximumLeafBytes || record.linkCount < 1 || record.linkCount > 2) {
            fail(" leaf metadata");
        }
        // A temporary with one link may still be writable by its owner. With two links it shares
        // its inode, and so its mode, with the published leaf, which must be 0400.
        if (temporary && ((record.permissions() != 0400 && record.permissions() != 0600) ||
                          (record.linkCount == 2 && record.permissions() != 0400))) {
            fail(" temporary metadata");
        }
        if (!temporary && (record.permissions() != 0400 || (canonicalLeafMustBeNonempty && record.size == 0))) {
            fail(" immutable metadata");
        }
        // Relies on the regular-file test above, since this query leaves out the default ACL.
        TrustedStoreDisk::rejectExtendedACLOfRegularFile(leaf.get());
        trusted_durability::TrustedPlatformAuthorityMetadataPolicy::validateLeafDescriptor(leaf.get());
        // A lone leaf needs no pairing. The callback runs only here, after the ACL and metadata
        // checks, and is never told of temporaries.
        if (record.linkCount == 1) {
            if (!temporary && checked) {
                checked(name, record);
            }
            return;
        }
        if (!permitsLinkedPublicationTemporary) {
            linkedWithoutPermission = true;
            return;
        }
        // Tested before adding: 128 linked leaves are kept and the next one throws. Without a
        // maximum, the caller's limit on entries has to bound this list.
        if (maximumKeptLinkedLeaves && linked.size() >= *maximumKeptLinkedLeaves) {
            throw TrustedViewStoreError::limitExceeded("temporary artifacts");
        }
        FileStat withGeneration;
        if (platform::files::statDescriptor(leaf.get(), withGeneration) != 0) {
            fail(" leaf metadata");
        }
        // Device 5, inode 70, generation 3 gives "5:70:3"; the colons keep different numbers from
        // running together into one key. A missing generation reads as 0 for both names, so they
        // still match.
        linked.push_back(Leaf{name, temporary,
                              std::to_string(static_cast<std::int64_t>(record.device)) + ":" +
                                  std::to_string(record.inode) + ":" +
                                  std::to_string(withGeneration.generation.value_or(0)),
                              record.linkCount});
    });
    if (linkedWithoutPermission) {
        fail(" publication-link inventory");
    }
    std::map<std::string, std::vector<std::size_t>> groups;
    for (std::size_t i = 0; i < linked.size(); ++i) {
        groups[linked[i].identityKey].push_back(i);
    }
    for (const auto& [key, group] : groups) {
        // Inside this loop the count hides the parameter of the same name.
        const auto temporaries =
            std::count_if(group.begin(), group.end(), [&](std::size_t i) { return linked[i].temporary; });
        // A group of one means the second link lies outside this shard. Two members with no
        // temporary are two published names for one file, and two temporaries have no published
        // leaf; all three are refused.
        if (group.size() != 2 || temporaries != 1) {
            fail(" publication-link inventory");
        }
    }
}

}  // namespace

void TrustedStoreDisk::preflightImmutableCASShard(const Path& url, std::string_view shard, const std::string& field,
                                                  std::int64_t maximumEntries, std::int64_t maximumNameBytes,
                                                  std::int64_t maximumLeafBytes, bool canonicalLeafMustBeNonempty,
                                                  bool permitsLinkedPublicationTemporary) {
    preflightShard(
        [&] { return openDirectory(url); }, shard, field,
        [&](int descriptor, const EntryAction& action) {
            // A counted listing is small enough to be met in name order.
            std::vector<std::string> names;
            // The listing is complete before any leaf is opened, so exceeding a limit is reported
            // ahead of any damaged leaf. Sorting then makes the first failure the same on each
            // run.
            forEachDirectoryEntry(descriptor, maximumEntries, maximumNameBytes,
                                  [&names](const std::string& name) { names.push_back(name); });
            std::sort(names.begin(), names.end());
            for (const auto& name : names) {
                action(name);
            }
        },
        std::nullopt, maximumLeafBytes, canonicalLeafMustBeNonempty, permitsLinkedPublicationTemporary);
}

void TrustedStoreDisk::preflightImmutableCASShardStream(const Path& url, std::string_view shard,
                                                        const std::string& field, std::int64_t maximumLeafBytes,
                                                        bool canonicalLeafMustBeNonempty,
                                                        bool permitsLinkedPublicationTemporary) {
    // Leaves are met in the file system's order, so with several damaged leaves the one reported
    // may vary.
    preflightShard(
        [&] { return openDirectory(url); }, shard, field,
        [](int descriptor, const EntryAction& action) { streamDirectoryEntries(descriptor, 255, action); },
        kMaximumKeptLinkedLeaves, maximumLeafBytes, canonicalLeafMustBeNonempty, permitsLinkedPublicationTemporary);
}

void TrustedStoreDisk::preflightImmutableCASShardStream(int storeDescriptor, std::string_view shard,
                                                        const std::string& field, std::int64_t maximumLeafBytes,
                                                        bool canonicalLeafMustBeNonempty,
                                                        bool permitsLinkedPublicationTemporary) {
    preflightShard(
        [&] { return openChildDirectory(storeDescriptor, std::string(shard)); }, shard, field,
        [](int descriptor, const EntryAction& action) { streamDirectoryEntries(descriptor, 255, action); },
        kMaximumKeptLinkedLeaves, maximumLeafBytes, canonicalLeafMustBeNonempty, permitsLinkedPublicationTemporary);
}

void TrustedStoreDisk::preflightImmutableCASShardStream(int storeDescriptor, std::string_view shard,
                                                        const std::string& field, std::int64_t maximumLeafBytes,
                                                        bool canonicalLeafMustBeNonempty,
                                                        bool permitsLinkedPublicationTemporary,
                                                        PreflightedShard& seen,
                                                        const PreflightedShard::CheckedLeaf& checked) {
    // Lets the caller reuse one `seen` for several shards. After a throw it may hold a partial
    // result and must not be used.
    seen.temporaries.clear();
    preflightShard(
        [&] {
            // The clock first: a change after the status below stamps a
            // later time than one taken as settled by then.
            seen.observedAt = TrustedStoredFileIdentity::fileClockNow();
            FileStat status;
            const int descriptor = openChildDirectory(storeDescriptor, std::string(shard), status);
            // Taken before the listing starts, so an entry changed while the shard is being read
            // shows as a difference afterwards.
            seen.identity = TrustedStoredFileIdentity::of(status);
            return descriptor;
        },
        shard, field, [](int descriptor, const EntryAction& action) { streamDirectoryEntries(descriptor, 255, action); },
        kMaximumKeptLinkedLeaves, maximumLeafBytes, canonicalLeafMustBeNonempty, permitsLinkedPublicationTemporary,
        &seen.temporaries, [&](const std::string& name, const FileStat& status) {
            // The wrapper is always passed on, so an empty callback has to be caught here.
            // `observedAt` is already set, because the directory is opened before the first leaf
            // is met.
            if (checked) {
                checked(name, TrustedStoredFileIdentity::of(status), seen.observedAt);
            }
        });
}

// Both conditions are needed: an equal identity proves nothing if the directory had changed so
// shortly before the listing that a later change could carry the same time. The name is looked up
// only when the first condition holds.
bool TrustedStoreDisk::PreflightedShard::unchangedIn(int storeDescriptor, const std::string& shard) const {
    // An entry added, removed or renamed sets the directory's modification
    // and change times; another directory behind the name is another inode.
    return identity.settledBy(observedAt) &&
           TrustedStoredFileIdentity::ofName(storeDescriptor, shard.c_str()) == identity;
}

}  // namespace orvel::trusted_core
