// Workloads of the stores that keep whole files: the durable file writers
// (atomic replacement and immutable publication), the drive host's domain
// registry and the drive's callback alias store.

#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "OrvelSyncModel/FileProviderDomain/DurableAtomicFile.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderCallbackAliasStore.hpp"
#include "OrvelSyncModelTests/FileProviderDomain/AliasStoreTestSupport.hpp"
#include "OrvelTrustedDurability/TrustedDurabilityBarrier.hpp"
#include "OrvelTrustedDurability/TrustedImmutableFilePublication.hpp"
#include "Platform/FileProvider/Fuse/DomainRegistry.hpp"
#include "TestSupport/CrashLoop/CrashLoopWorkload.hpp"

namespace orvel::test_support::crash_loop {

namespace file_workloads {

// A file that cannot be opened gives nullopt and an empty file gives an empty string, so the
// checks can tell a missing file from one that lost its bytes.
std::optional<std::string> contentOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// ---- durable-files: replace one file, publish immutable ones

// Operations 3k and 3k + 1 replace "current"; 3k + 2 publishes
// "records/record-<n>".
bool isPublication(std::uint64_t n) { return n % 3 == 2; }

// The header names the write, so durableCheck can find out from the file alone which operation it
// holds. Write 4 with a body of 10 bytes starts with "write 4 10" and a newline. The body may be
// empty; the header is there in any case.
std::string currentContent(std::uint64_t seed, std::uint64_t n) {
    const std::string body = patternBytes(seed, n, patternLength(seed, n, 0, 96 * 1024));
    return "write " + std::to_string(n) + " " + std::to_string(body.size()) + "\n" + body;
}

// The length is at least 1, so an empty file never passes for a whole record.
std::string recordContent(std::uint64_t seed, std::uint64_t n) {
    return patternBytes(seed ^ 0x5eed, n, patternLength(seed, n, 1, 48 * 1024));
}

std::string recordName(std::uint64_t n) { return "record-" + std::to_string(n); }

// The number is the operation's index, not a count for its kind: the first four identities are
// "write 0", "write 1", "publish 2" and "write 3".
std::string durableIdentity(std::uint64_t n) { return (isPublication(n) ? "publish " : "write ") + std::to_string(n); }

void durableWork(WorkSession& session) {
    const fs::path records = session.storeFolder() / "records";
    makePrivateDirectory(records);
    while (session.proceed()) {
        const std::uint64_t n = session.next();
        if (isPublication(n)) {
            const std::string bytes = recordContent(session.seed(), n);
            trusted_durability::TrustedImmutableFilePublication::writeNewOrRepairExact(
                platform::crypto::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                records / recordName(n), trusted_durability::TrustedDurabilityBarrier::system());
        } else {
            sync_model::DurableAtomicFile::write(currentContent(session.seed(), n), session.storeFolder() / "current",
                                                 0600);
        }
        // Must stay after the store's call has returned. Acknowledged earlier, a kill in between
        // would make durableCheck demand an operation the store never finished. In the present
        // order the worst case is a finished operation without an acknowledgement, which the next
        // run repeats with the same bytes.
        session.acknowledge(durableIdentity(n));
    }
}

// The number of acknowledgements is also the index of the operation that may have been running at
// the kill. The check therefore accepts what operations 0 to acknowledged - 1 left, plus the full
// effect of that one further operation, and nothing in between.
void durableCheck(const CheckContext& context) {
    const std::uint64_t acknowledged = context.acknowledged.size();
    std::optional<std::uint64_t> lastWrite;
    for (std::uint64_t n = 0; n < acknowledged; ++n) {
        require(context.acknowledged[n] == durableIdentity(n),
                "acknowledgement " + std::to_string(n + 1) + " is '" + context.acknowledged[n] + "'");
        // Ends as the newest acknowledged replacement: after operations 0, 1 and 2 it is 1,
        // because 2 is a publication. It stays empty only when nothing was acknowledged.
        if (!isPublication(n)) lastWrite = n;
    }
    // "current" is whole and is the last acknowledged write, or the write
    // that was running.
    const auto current = contentOf(context.storeFolder() / "current");
    if (!current) {
        require(!lastWrite, "\"current\" is gone after write " + std::to_string(lastWrite.value_or(0)));
    } else {
        const auto end = current->find('\n');
        require(end != std::string::npos, "\"current\" has no header line");
        // "write " has six characters, so the search from position 6 finds the space after the
        // number: "write 4 10" is cut to "write 4" and gives 4. Without such a space the whole
        // text is passed on, and acknowledgedNumber() rejects it unless it reads as a number.
        const std::uint64_t n = acknowledgedNumber(current->substr(0, current->find(' ', 6)), "write");
        // The expected content is generated again in full, so a short file, or a mixture of two
        // writes under a valid header, fails here.
        require(*current == currentContent(context.seed, n),
                "\"current\" is not the whole content of write " + std::to_string(n) + " (" +
                    std::to_string(current->size()) + " bytes)");
        // With 4 acknowledged, the file may hold write 3 or the running write 4. With 5
        // acknowledged, operation 5 is a publication, so only write 4 is accepted.
        const bool running = n == acknowledged && !isPublication(n);
        require((lastWrite && n == *lastWrite) || running,
                "\"current\" holds write " + std::to_string(n) + " but the last acknowledged write is " +
                    (lastWrite ? std::to_string(*lastWrite) : std::string("none")));
    }
    // Every acknowledged record is there, read-only and exact; any record
    // name there is a whole record.
    const fs::path records = context.storeFolder() / "records";
    for (std::uint64_t n = 0; n < acknowledged; ++n) {
        if (!isPublication(n)) continue;
        const auto bytes = contentOf(records / recordName(n));
        require(bytes.has_value(), "the acknowledged " + recordName(n) + " is missing");
        require(*bytes == recordContent(context.seed, n), recordName(n) + " is not the bytes published");
        struct stat status {};
        // lstat() looks at the name itself, so a symbolic link is not judged by its target. The
        // mask includes the set-id and sticky bits, which must be clear too.
        require(::lstat((records / recordName(n)).c_str(), &status) == 0 && (status.st_mode & 07777) == 0400,
                recordName(n) + " is not a 0400 file");
    }
    // A run may be killed before it makes this folder. Nothing is lost by returning here, as the
    // loop above has already required each acknowledged record.
    if (!fs::exists(records)) return;
    for (const auto& entry : fs::directory_iterator(records)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("record-", 0) != 0) continue;
        // Drops the seven characters of "record-" and puts the word back with a space, so that
        // acknowledgedNumber() can parse it: "record-8" gives 8 and "record-8x" throws.
        const std::uint64_t n = acknowledgedNumber("record " + name.substr(7), "record");
        // Equality allows the publication that was running: with 5 acknowledged, record-5 may
        // already be there, but record-8 may not. If it is there, it must be complete.
        require(n <= acknowledged && isPublication(n), "record " + name + " was never published");
        require(contentOf(entry.path()) == recordContent(context.seed, n), name + " is not whole");
    }
}

// The acknowledged state one step back: the last write replaced by the one
// before it, or the last record removed.
void durableCorrupt(const CheckContext& context) {
    // Needs at least one acknowledgement, which run() has made sure of before calling.
    const std::uint64_t last = context.acknowledged.size() - 1;
    if (isPublication(last)) {
        // Removing a file needs write permission on its folder, not on the read-only file itself.
        fs::permissions(context.storeFolder() / "records", fs::perms::owner_all);
        fs::remove(context.storeFolder() / "records" / recordName(last));
        return;
    }
    // last + 3 has the same remainder as last, so it is a replacement too, and its content is
    // whole with a valid header. durableCheck accepts only the last acknowledged write or
    // operation last + 1. With last = 3 it would accept 3 or 4 but finds 6, so the comparison with
    // the acknowledgements is what fails.
    sync_model::DurableAtomicFile::write(currentContent(context.seed, last + 3), context.storeFolder() / "current",
                                         0600);
}

// ---- domain-registry: the drive host's registered domains

using platform::file_provider::FileProviderDomain;
using platform::file_provider::fuse::DomainRegistry;

// Operation n registers domain n, except that every third (n = 3k + 2)
// removes domain 3k again.
bool isRemoval(std::uint64_t n) { return n % 3 == 2; }

FileProviderDomain domainNumber(std::uint64_t seed, std::uint64_t i) {
    FileProviderDomain domain;
    domain.identifier = "com.vorne.quillbank.drive." + std::to_string(i);
    domain.displayName = "Drive " + std::to_string(i);
    // Only odd domains carry user info, so the registry has to preserve entries both with and
    // without it. The seed inside ties those entries to their folder.
    if (i % 2 == 1) domain.userInfo = FileProviderDomain::UserInfo{{"seed", std::to_string(seed)}};
    return domain;
}

// The registry after the first `count` operations.
std::vector<FileProviderDomain> domainsAfter(std::uint64_t seed, std::uint64_t count) {
    // Computes the expected registry without replaying it, in the order of registration. After 5
    // operations it holds domains 1, 3 and 4; the sixth removes 3 and leaves 1 and 4.
    std::vector<FileProviderDomain> domains;
    for (std::uint64_t i = 0; i < count; ++i) {
        if (isRemoval(i)) continue;
        // Domain i is removed by operation i + 2, which has taken place once that index is below
        // count.
        if (i % 3 == 0 && i + 2 < count) continue;
        domains.push_back(domainNumber(seed, i));
    }
    return domains;
}

std::string domainIdentity(std::uint64_t n) { return (isRemoval(n) ? "remove " : "add ") + std::to_string(n); }

void domainWork(WorkSession& session) {
    const DomainRegistry registry(session.storeFolder());
    while (session.proceed()) {
        const std::uint64_t n = session.next();
        if (isRemoval(n)) {
            // The same domain that operation n - 2 added: operation 5 removes domain 3. The first
            // removal is operation 2, so the subtraction cannot wrap.
            registry.remove(domainNumber(session.seed(), n - 2).identifier);
        } else {
            registry.add(domainNumber(session.seed(), n));
        }
        session.acknowledge(domainIdentity(n));
    }
}

void domainCheck(const CheckContext& context) {
    const std::uint64_t acknowledged = context.acknowledged.size();
    for (std::uint64_t n = 0; n < acknowledged; ++n) {
        require(context.acknowledged[n] == domainIdentity(n),
                "acknowledgement " + std::to_string(n + 1) + " is '" + context.acknowledged[n] + "'");
    }
    const auto loaded = DomainRegistry(context.storeFolder()).load();
    // The operation running at the kill either took effect or did not, so just two complete lists
    // are accepted. With 5 acknowledged these are domains 1, 3, 4 and domains 1, 4. Whole entries
    // are compared, so a changed name or user info fails as well.
    const bool whole = loaded == domainsAfter(context.seed, acknowledged) ||
                       loaded == domainsAfter(context.seed, acknowledged + 1);
    std::string identifiers;
    // Shortens each identifier to the part after its last dot for the message. Without a dot, npos
    // + 1 is 0 and the whole identifier is shown.
    for (const auto& domain : loaded) identifiers += " " + domain.identifier.substr(domain.identifier.rfind('.') + 1);
    require(whole, "the registry holds domains" + (identifiers.empty() ? std::string(" none") : identifiers) +
                       " after " + std::to_string(acknowledged) + " acknowledged operations");
}

// The registry one acknowledged operation back.
void domainCorrupt(const CheckContext& context) {
    // With 5 acknowledged this saves domains 1 and 3, which is neither of the two lists
    // domainCheck accepts.
    DomainRegistry(context.storeFolder()).save(domainsAfter(context.seed, context.acknowledged.size() - 1));
}

// ---- callback-aliases: private callback identifiers bound to items

using Aliases = sync_model::FileProviderCallbackAliasStore;

// Operation n binds callback n to item n, except that every fourth
// (n = 4k + 3) drops callback 4k again.
bool dropsAlias(std::uint64_t n) { return n % 4 == 3; }
// The cast to int loses nothing, because this workload stops at 3000 operations.
std::string callbackNumber(std::uint64_t i) { return sync_model::testing::fileID(static_cast<int>(1000 + i)); }
std::string itemNumber(std::uint64_t i) { return sync_model::testing::numberedItem(i); }
std::string revisionNumber(std::uint64_t seed, std::uint64_t i) {
    // Only the remainder of the seed goes in: seed 12345 and callback 7 give "rev-345-7".
    return "rev-" + std::to_string(seed % 1000) + "-" + std::to_string(i);
}
std::string aliasIdentity(std::uint64_t n) { return (dropsAlias(n) ? "drop " : "bind ") + std::to_string(n); }

// Whether callback i is bound after the first `count` operations.
bool boundAfter(std::uint64_t i, std::uint64_t count) {
    // An index that is itself a drop never names a bound callback. Of the others, only multiples
    // of four are dropped, by operation i + 3: callback 0 is bound after 3 operations and gone
    // after 4.
    if (i >= count || dropsAlias(i)) return false;
    return !(i % 4 == 0 && i + 3 < count);
}

void aliasWork(WorkSession& session) {
    const Aliases::ContainerURL container = session.storeFolder();
    while (session.proceed()) {
        const std::uint64_t n = session.next();
        if (dropsAlias(n)) {
            Aliases::removeCallback(callbackNumber(n - 3), container);
        } else {
            Aliases::bind(callbackNumber(n), itemNumber(n), revisionNumber(session.seed(), n), container);
        }
        session.acknowledge(aliasIdentity(n));
    }
}

void aliasCheck(const CheckContext& context) {
    const Aliases::ContainerURL container = context.storeFolder();
    // Asked first, so that a store that does not load is reported as such and not as a missing
    // callback.
    require(Aliases::isHealthy(container), "the alias store does not load");
    const std::uint64_t acknowledged = context.acknowledged.size();
    for (std::uint64_t n = 0; n < acknowledged; ++n) {
        require(context.acknowledged[n] == aliasIdentity(n),
                "acknowledgement " + std::to_string(n + 1) + " is '" + context.acknowledged[n] + "'");
    }
    // The operation that was running touched one callback; every other is
    // exactly as the acknowledged operations left it.
    const std::uint64_t running = acknowledged;
    // With 6 acknowledged, operation 6 was binding callback 6. With 7 acknowledged, operation 7
    // was dropping callback 4.
    const std::uint64_t touched = dropsAlias(running) ? running - 3 : running;
    // Includes the running index and the indices of drops, so a callback that should never have
    // been bound is noticed too.
    for (std::uint64_t i = 0; i <= running; ++i) {
        const auto resolved = Aliases::resolve(callbackNumber(i), container);
        const bool bound = resolved.has_value();
        const bool expected = boundAfter(i, acknowledged);
        // Only the touched callback may differ from the acknowledged state, and then it must match
        // the state one operation later.
        if (i == touched && bound != expected) {
            require(bound == boundAfter(i, acknowledged + 1), "callback " + std::to_string(i) + " is half changed");
        } else {
            require(bound == expected, "callback " + std::to_string(i) + (bound ? " is bound" : " is not bound") +
                                           " after " + std::to_string(acknowledged) + " acknowledged operations");
        }
        // Whatever is bound, by the running operation too, must have both its item and its
        // revision; a binding with only one of them is half-done.
        if (!bound) continue;
        require(*resolved == itemNumber(i), "callback " + std::to_string(i) + " is bound to " + *resolved);
        require(Aliases::revision(callbackNumber(i), itemNumber(i), container) == revisionNumber(context.seed, i),
                "callback " + std::to_string(i) + " lost its revision");
    }
}

// Undoes the last acknowledged operation through the store.
void aliasCorrupt(const CheckContext& context) {
    const Aliases::ContainerURL container = context.storeFolder();
    // Changes a callback that the next operation does not touch, so aliasCheck cannot excuse the
    // difference. With last = 7, callback 4 is bound again with its old item and revision, while
    // the operation that may be running is 8.
    const std::uint64_t last = context.acknowledged.size() - 1;
    if (dropsAlias(last)) {
        Aliases::bind(callbackNumber(last - 3), itemNumber(last - 3), revisionNumber(context.seed, last - 3),
                      container);
    } else {
        Aliases::removeCallback(callbackNumber(last), container);
    }
}

}  // namespace file_workloads

std::vector<Workload> fileWorkloads() {
    using namespace file_workloads;
    // The values are matched to Workload's fields by position: store, operations, maximum, work,
    // check, corrupt. The kill window is left at its default.
    return {
        {"durable-files", "atomic replacements of one file and immutable publications of others", 1000000,
         durableWork, durableCheck, durableCorrupt},
        {"domain-registry", "drive domains registered and removed in the host's registry", 3000, domainWork,
         domainCheck, domainCorrupt},
        {"callback-aliases", "callback identifiers bound to items and dropped in the alias store", 3000, aliasWork,
         aliasCheck, aliasCorrupt},
    };
}

}  // namespace orvel::test_support::crash_loop
