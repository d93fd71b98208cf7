#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "OrvelTrustedCoreService/TrustedUnifiedCanonical.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedJournal/TrustedUnifiedJournalReader.hpp"
#include "TestSupport/TemporaryRoots.hpp"
#include "UnifiedAuthorityStoreTestSupport.hpp"
#include "UnifiedJournalTestSupport.hpp"

// A temporary v2 root with journal files on disk, shared by the suites of
// the store's journal commit, its recovery and its crash table.
namespace orvel::trusted_core_service::unified_journal_store_test_support {

using Access = TrustedUnifiedAuthorityStoreTestAccess;
using Store = TrustedUnifiedAuthorityStore;
using Event = TrustedUnifiedJournalEvent;

inline Event enrollment() { return Event::enroll(unified_record_test_support::boundEnrollment()); }
inline Event decision(std::string decisionID) {
    return Event::decision(unified_journal_test_support::emptyDecision(std::move(decisionID)));
}
// A decision that aborts projection `transactionID` at the genesis view: the
// receipt stays pending and names the record that holds it.
inline Event abortedProjection(std::string decisionID, std::string transactionID = "t-1") {
    using unified_journal_test_support::genesisView;
    using unified_journal_test_support::repeated;
    auto d = unified_journal_test_support::emptyDecision(std::move(decisionID));
    d.projection = TrustedUnifiedProjectionSuccessor{std::move(transactionID),
                                                     repeated('8'),
                                                     genesisView().viewHash,
                                                     genesisView(),
                                                     unified_journal_test_support::view('7'),
                                                     genesisView(),
                                                     TrustedUnifiedProjectionSuccessor::Outcome::aborted};
    return Event::decision(std::move(d));
}

// The bytes of a file, whole.
inline std::string fileBytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces `file` with `bytes` the way the store publishes: a new 0600 file
// renamed over it (one link).
inline void replaceFile(const std::filesystem::path& file, const std::string& bytes) {
    const auto temporary = file.parent_path() / ".test-replacement";
    {
        std::ofstream(temporary, std::ios::binary | std::ios::trunc) << bytes;
    }
    std::filesystem::permissions(temporary, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::filesystem::rename(temporary, file);
}

// One v2 root in a temporary folder; store objects open it as the
// non-production root of the test configuration.
class JournalRoot {
public:
    std::filesystem::path root() const { return roots_.folder() / "v2"; }
    std::filesystem::path journal() const { return root() / "journal"; }
    std::filesystem::path head() const { return root() / "HEAD"; }

    // A store object on the root, not recovered.
    std::unique_ptr<Store> open(std::int64_t interval = 128, Access::Dependencies dependencies = {}) const {
        return Access::openNonProduction(Access::configuration(root(), interval), std::move(dependencies));
    }
    // A store object on the root, recovered.
    std::unique_ptr<Store> recovered(std::int64_t interval = 128, Access::Dependencies dependencies = {}) const {
        auto store = open(interval, std::move(dependencies));
        Access::recover(*store);
        return store;
    }

    // A journal of the enrollment (1) and `decisions` decisions "d-2", "d-3", ...
    void seed(int decisions, std::int64_t interval = 128) const {
        auto store = recovered(interval);
        Access::commit(*store, enrollment(), "enroll");
        for (int i = 0; i < decisions; ++i) Access::commit(*store, decision("d-" + std::to_string(i + 2)), "decide");
    }

    static std::vector<std::string> names(const std::filesystem::path& directory) {
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator(directory)) {
            found.push_back(entry.path().filename().string());
        }
        std::sort(found.begin(), found.end());
        return found;
    }
    std::vector<std::string> journalNames() const { return names(journal()); }
    // The sequences of the record files, in order.
    std::vector<std::int64_t> journalSequences() const {
        std::vector<std::int64_t> sequences;
        for (const auto& name : journalNames()) {
            if (const auto parsed = Store::parseRecordName(name)) sequences.push_back(parsed->first);
        }
        return sequences;
    }
    // The record file with `sequence` (the first when there are several).
    std::filesystem::path recordFile(std::int64_t sequence) const {
        for (const auto& name : journalNames()) {
            const auto parsed = Store::parseRecordName(name);
            if (parsed && parsed->first == sequence) return journal() / name;
        }
        ADD_FAILURE() << "no record " << sequence;
        return journal() / "missing";
    }
    TrustedUnifiedJournalEnvelope record(std::int64_t sequence) const {
        return TrustedUnifiedJournalReader::envelope(fileBytes(recordFile(sequence)));
    }
    TrustedUnifiedJournalHead headRecord() const { return TrustedUnifiedJournalReader::head(fileBytes(head())); }
    // Names of publication temporaries left in the root or the journal.
    std::vector<std::string> temporaries() const {
        std::vector<std::string> found;
        for (const auto& directory : {root(), journal()}) {
            for (const auto& name : names(directory)) {
                if (name.starts_with(".pending-") || name.starts_with(".reservation-")) found.push_back(name);
            }
        }
        return found;
    }

private:
    test_support::TemporaryRoots roots_{"orvel-unified-journal"};
};

}  // namespace orvel::trusted_core_service::unified_journal_store_test_support
