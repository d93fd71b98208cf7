#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminJournalStore.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationStateDirectory.hpp"
#include "Platform/System/Clock.hpp"
#include "Platform/System/SystemRoots.hpp"

namespace orvel::sync_model {

// The journal store over the root-owned state directory: "journal.json"
// (0600), "status.json" (0644, derived from the journal), "active-receipt.json"
// (0600) and "activation.lock". Records are written with the platform's
// sorted keys and the solidus unescaped, and a stored record is accepted only
// when its bytes equal that encoding of the value decoded from them.
class TrustedActivationFileJournalStore final : public TrustedActivationAdminJournalStore {
public:
    using Configuration = TrustedActivationStateDirectory::Configuration;
    static constexpr const char* productionDirectory = TrustedActivationStateDirectory::productionDirectory;

    // The production store (owner and group 0, ancestors checked, the system
    // barrier) below the system root, with its directory prepared.
    static std::shared_ptr<TrustedActivationFileJournalStore> prepareProduction(
        const platform::system::SystemRoots& roots, std::shared_ptr<const platform::system::Clock> clock);
    // A store of any configuration, prepared the same way (tests inject owner,
    // group, barrier, temporary names and faults).
    static std::shared_ptr<TrustedActivationFileJournalStore> prepare(
        Configuration configuration, std::shared_ptr<const platform::system::Clock> clock);

    void withExclusiveLockRunning(const std::function<void()>& body) override;
    std::optional<TrustedActivationAdminJournal> load() override;
    void persist(const TrustedActivationAdminJournal& journal) override;
    void persistActiveReceipt(const TrustedActivationMountReceipt& receipt, const std::string& planDigest) override;
    std::optional<TrustedActivationMountReceipt> loadActiveReceipt(const std::string& planDigest) override;
    void clearActiveReceipt(const std::string& planDigest) override;

private:
    TrustedActivationFileJournalStore(Configuration configuration,
                                      std::shared_ptr<const platform::system::Clock> clock);

    void refreshPublicStatus();
    void clearStaleStatus();
    void writeStatus(const TrustedActivationAdminJournal& journal);

    TrustedActivationStateDirectory directory_;
    std::shared_ptr<const platform::system::Clock> clock_;
};

}  // namespace orvel::sync_model
