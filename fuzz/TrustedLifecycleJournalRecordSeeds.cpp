// Writes the seed corpus of fuzz_trusted_lifecycle_journal_record: a journal
// of one record of each of the ten kinds, chained from the zero hash, as the
// store writes the records, and the HEAD that names the last one.
//
//   fuzz_trusted_lifecycle_journal_record_seeds <directory>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedJournalEnvelope.hpp"
#include "OrvelTrustedCoreTests/ProtectedLifecycleTestSupport.hpp"

namespace {

using namespace orvel::trusted_core;
using namespace orvel::trusted_core::lifecycle_testing;
using Event = TrustedProtectedJournalEvent;

void writeSeed(const std::filesystem::path& directory, const std::string& name, const std::string& text) {
    // The temporary stream is flushed and closed at the end of the statement. Binary mode keeps
    // the canonical bytes free of newline translation, and a file of the same name from an earlier
    // run is replaced.
    std::ofstream(directory / name, std::ios::binary) << text;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: fuzz_trusted_lifecycle_journal_record_seeds <directory>\n";
        return 2;
    }
    const std::filesystem::path directory = argv[1];
    std::filesystem::create_directories(directory);

    const auto enrollment = lifecycleEnrollment();
    // The mount is derived from the enrollment and the lease from both, so the identifiers
    // repeated across the records below agree with each other.
    const auto mount = lifecycleMountRecord(enrollment);
    const auto acquire = lifecycleAcquireRecord(mount, enrollment, kLifecycleNow + 10);
    TrustedProtectedCheckpoint checkpoint;
    // Ten milliseconds after the release at +30. The offsets written out in this function rise in
    // list order: 1, 5, 10, 20, 30, 40.
    checkpoint.checkpointAtMilliseconds = kLifecycleNow + 40;
    checkpoint.replayRetentionMilliseconds = 60'000;
    // The floor pairs the base time with the request identifier of the mount above.
    checkpoint.replayFloor = TrustedProtectedReplayCursor{kLifecycleNow, mount.requestID};
    checkpoint.initialization = lifecycleInitialization();
    checkpoint.enrollment = enrollment;
    // List order fixes each record's place in the chain. The events are only sealed here, not
    // replayed on a state: the mount detached in the fourth entry is still the one that later
    // entries are built from.
    const std::vector<Event> events = {
        Event::Factory::initialize(lifecycleInitialization()),
        Event::Factory::enroll(enrollment),
        Event::Factory::mount(mount),
        Event::Factory::detach({{mount.mountID}, mount.activePeerSessionBindingHash, kLifecycleNow + 1}),
        Event::Factory::recoverMount({mount.requestDigest, mount.requestID, mount.mountID, mount.mountIncarnationID,
                                      mount.activePeerSessionBindingHash, lifecycleHash('c')}),
        Event::Factory::rebind(lifecycleRebindRecord(mount, kLifecycleNow + 5, lifecycleHash('c'), lifecycleHash('d'))),
        Event::Factory::acquire(acquire),
        Event::Factory::renew(lifecycleRenewRecord(mount, acquire, kLifecycleNow + 20)),
        Event::Factory::release(lifecycleReleaseRecord(mount, acquire, kLifecycleNow + 30)),
        Event::Factory::checkpoint(checkpoint),
    };
    std::optional<TrustedProtectedJournalHead> head;
    for (const auto& event : events) {
        const auto record = TrustedProtectedJournalEnvelope::sealing(TrustedProtectedJournalBody::following(head, event));
        // The file name takes its number from the sealed record, not from a loop counter, so it
        // follows the sequence that the chaining assigned.
        writeSeed(directory, "record-" + std::to_string(record.sequence), lifecycleCanonical(record));
        head = record.head();
    }
    // The list is never empty, so the loop has set the head by now.
    writeSeed(directory, "head", lifecycleCanonical(*head));
    return 0;
}
