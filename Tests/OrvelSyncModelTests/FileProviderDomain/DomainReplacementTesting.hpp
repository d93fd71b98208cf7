#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "OrvelSyncModel/FileProviderDomain/DomainChangeFailpoints.hpp"
#include "OrvelSyncModel/FileProviderDomain/DomainReplacementJournal.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderCallbackAliasStore.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderCallbackAliasStoreFile.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderControlState.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderIdentityMigration.hpp"
#include "OrvelSyncModel/FileProviderDomain/LegacyUpgradeReceipt.hpp"
#include "OrvelSyncModel/FileProviderDomain/MigrationRecoveryReceipt.hpp"
#include "OrvelSyncModelTests/FileProviderDomain/DomainRegistrarTesting.hpp"
#include "Platform/Bundle/MainBundle.hpp"

namespace orvel::sync_model::testing {

// Thrown by a failpoint chosen to stop a domain change where it stands.
struct DomainReplacementStop : std::runtime_error {
    explicit DomainReplacementStop(std::string point) : std::runtime_error("stopped at " + point) {}
};

// Failpoints that note every point passed with a description of the durable
// state met there, and can run an action or stop the operation at a point.
class RecordingDomainChangeFailpoints final : public DomainChangeFailpoints {
public:
    explicit RecordingDomainChangeFailpoints(std::function<std::string()> describe) : describe_(std::move(describe)) {}

    void reached(std::string_view point) const override {
        const std::string name(point);
        std::function<void()> action;
        {
            std::lock_guard guard(mutex_);
            trace_.push_back(name + " " + describe_());
            points_.push_back(name);
            if (auto it = actions_.find(name); it != actions_.end()) {
                action = std::move(it->second);
                actions_.erase(it);
            }
        }
        if (action) action();
        if (stopAt_ == name) throw DomainReplacementStop(name);
    }

    void stopAt(std::string point) { stopAt_ = std::move(point); }
    // Runs `action` the next time the point is reached (once).
    void onPoint(std::string point, std::function<void()> action) {
        std::lock_guard guard(mutex_);
        actions_[std::move(point)] = std::move(action);
    }
    // "<point> <state>" per point passed, in order.
    std::vector<std::string> trace() const {
        std::lock_guard guard(mutex_);
        return trace_;
    }
    std::vector<std::string> points() const {
        std::lock_guard guard(mutex_);
        return points_;
    }

private:
    std::function<std::string()> describe_;
    mutable std::mutex mutex_;
    mutable std::vector<std::string> trace_;
    mutable std::vector<std::string> points_;
    mutable std::map<std::string, std::function<void()>> actions_;
    std::string stopAt_;
};

// The registrar over the fake host with recording failpoints, a durable file
// manager that can fail a chosen write, and a readable description of the
// durable state: journal phase, control state, the drive domain, the alias
// store and the fallback recovery receipt. Epochs are named E0, E1, ... in
// the order they are first described.
struct DomainReplacementFixture : DomainRegistrarFixture {
    static constexpr const char* driveIdentifier = "com.vorne.orvel.drive";

    platform::bundle::ScopedMainBundle replacementBundle{
        platform::bundle::BundleInfo(platform::json::Json{{"CFBundleDisplayName", "Quillbank"}})};
    DomainConfig driveConfig = DomainConfig::quillbankWithTeamID("TEAM");
    std::shared_ptr<RecordingDomainChangeFailpoints> failpoints =
        std::make_shared<RecordingDomainChangeFailpoints>([this] { return durableState(); });
    std::unique_ptr<DomainRegistrar> replacing = std::make_unique<DomainRegistrar>(replacementEnvironment());

    // Writes (atomic replacements) of the file named `failingWriteName` fail
    // once `failingWriteSkips` of them have gone through.
    std::string failingWriteName;
    int failingWriteSkips = 0;
    // Events of the caller's hooks, in order.
    std::vector<std::string> hookEvents;

    DomainRegistrarEnvironment replacementEnvironment() {
        auto result = registrarEnvironment();
        result.failpoints = failpoints;
        result.identity.fileManager = DurableFileManager(
            DurableFileManager::standard().barrier(),
            [this](DurableFileStep step, DurableStepMoment moment, const std::filesystem::path& subject) {
                if (step != DurableFileStep::replaceTarget || moment != DurableStepMoment::before) return;
                if (failingWriteName.empty() || subject.filename() != failingWriteName) return;
                if (failingWriteSkips-- > 0) return;
                throw std::runtime_error("write of " + failingWriteName + " failed");
            });
        return result;
    }

    std::string epochName(const std::optional<std::string>& epoch) {
        if (!epoch) return "none";
        auto it = epochNames_.find(*epoch);
        if (it == epochNames_.end()) {
            it = epochNames_.emplace(*epoch, "E" + std::to_string(epochNames_.size())).first;
        }
        return it->second;
    }

    std::string durableState() {
        const auto phase = FileProviderIdentityMigration::replacementPhase(environment);
        const auto state = FileProviderControlState::read(control);
        std::string controlText = "none";
        if (state) controlText = std::string(state->active ? "active:" : "inactive:") + epochName(state->epoch);
        std::string domainText = "absent";
        for (const auto& domain : host->registeredDomains()) {
            if (domain.identifier != driveIdentifier) continue;
            std::optional<std::string> epoch;
            if (domain.userInfo) {
                if (auto it = domain.userInfo->find("quillbankGenerationEpoch"); it != domain.userInfo->end()) {
                    epoch = it->second;
                }
            }
            domainText = epochName(epoch);
        }
        return "journal=" + (phase ? std::string(rawValue(*phase)) : std::string("none")) +
               " control=" + controlText + " domain=" + domainText +
               " aliases=" + (FileProviderCallbackAliasStore::isHealthy(group) ? "ok" : "bad") +
               " receipt=" + (std::filesystem::exists(support / MigrationRecoveryReceipt::fileName) ? "yes" : "no") +
               " upgrade=" + (upgradeReceiptExists() ? "yes" : "no");
    }

    // An active control state, as a finished registration leaves it; returns its epoch.
    std::string activeControlState() {
        const auto epoch = FileProviderIdentityMigration::deactivate(control, environment);
        FileProviderIdentityMigration::activate(epoch, control, environment);
        return epoch;
    }
    // An inactive control state with a pending epoch; returns it.
    std::string inactiveControlState() { return FileProviderIdentityMigration::deactivate(control, environment); }
    platform::file_provider::FileProviderDomain driveDomain(const std::optional<std::string>& epoch,
                                                            std::string displayName = "Quillbank") const {
        platform::file_provider::FileProviderDomain domain{driveIdentifier, std::move(displayName), std::nullopt};
        if (epoch) {
            domain.userInfo = platform::file_provider::FileProviderDomain::UserInfo{{"quillbankGenerationEpoch", *epoch}};
        }
        return domain;
    }
    void breakAliasStore() const {
        std::ofstream(group / FileProviderCallbackAliasStoreFile::fileName) << "{not json";
    }
    void writeUpgradeReceipt() const {
        std::filesystem::create_directories(support);
        std::ofstream(support / LegacyUpgradeReceipt::fileName) << "{}";
    }
    bool upgradeReceiptExists() const { return std::filesystem::exists(support / LegacyUpgradeReceipt::fileName); }
    std::optional<DomainReplacementPhase> journalPhase() const {
        return FileProviderIdentityMigration::replacementPhase(environment);
    }
    bool controlActive() const { return FileProviderIdentityMigration::isActivated(std::nullopt, control); }
    std::size_t driveCount() const {
        std::size_t count = 0;
        for (const auto& domain : host->registeredDomains()) count += domain.identifier == driveIdentifier ? 1 : 0;
        return count;
    }
    DomainRegistrar::Callback hookNoting(std::string name) {
        return [this, name] { hookEvents.push_back(name); };
    }
    DomainRegistrar::Callback hookFailing(std::string name) {
        return [this, name] {
            hookEvents.push_back(name);
            throw std::runtime_error(name + " failed");
        };
    }
    bool locksFree() const { return !isLocked(lifecycleLock()) && !isLocked(transitionLock()); }
    // A reservation that was opened and released.
    DomainTransitionReservationRef releasedReservation() const {
        return replacing->withTransitionReservation(
            [](const DomainTransitionReservationRef& reservation) { return reservation; });
    }

private:
    std::map<std::string, std::string> epochNames_;
};

}  // namespace orvel::sync_model::testing
