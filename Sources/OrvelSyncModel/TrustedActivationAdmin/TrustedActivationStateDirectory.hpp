#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationStateFaults.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationStateFileError.hpp"
#include "OrvelTrustedDurability/TrustedDurabilityBarrier.hpp"
#include "Platform/Files/UniqueFd.hpp"

namespace orvel::sync_model {

// The root-owned directory that holds the activation administrator's whole
// state, and its file discipline: every object opened one component at a time
// relative to a verified directory descriptor without following links; owner,
// group, exact mode, one link and no extended ACL checked on the descriptor;
// reads bounded and re-checked; writes through a private temporary, a full
// sync, a rename and a directory sync.
//
// `directoryPath` keeps its written form ("/Library/...") and is resolved
// below `systemRoot`; the walk starts at the system root, whose own path is
// not examined. Every failure is a TrustedActivationStateFileError (or a
// TrustedActivationStateSimulatedCrash from the fault hook). No descriptor is
// held between operations.
class TrustedActivationStateDirectory {
public:
    static constexpr const char* productionDirectory = "/Library/Application Support/Quillbank/Trusted/activation-admin";
    static constexpr const char* lockName = "activation.lock";
    static constexpr const char* journalName = "journal.json";
    static constexpr const char* statusName = "status.json";
    static constexpr const char* activeReceiptName = "active-receipt.json";
    static constexpr std::int64_t maximumStateBytes = 1048576;
    static constexpr std::size_t readBufferBytes = 16384;

    struct Configuration {
        std::filesystem::path systemRoot = "/";
        std::string directoryPath = productionDirectory;
        std::uint32_t requiredOwnerUID = 0;
        std::uint32_t requiredGroupGID = 0;
        bool validateAncestors = true;
        trusted_durability::TrustedDurabilityBarrier durabilityBarrier =
            trusted_durability::TrustedDurabilityBarrier::system();
        // The UUID text of a temporary's name: 36 characters, uppercase, with
        // hyphens. Empty: a fresh random UUID.
        std::function<std::string()> temporaryUUID;
        TrustedActivationStateFaultHook faults;
    };

    explicit TrustedActivationStateDirectory(Configuration configuration);

    const Configuration& configuration() const { return configuration_; }

    // Creates the directory (mode 0700) under its verified parent or accepts
    // an existing one, checks it exactly and sweeps it (without the lock).
    void prepare() const;

    // Opens the directory, takes "activation.lock" (created 0600 when
    // missing) with a non-blocking exclusive lock, sweeps the inventory and
    // runs `body`, then releases the lock. Another holder: lockUnavailable at
    // once, and nothing is swept. A sweep failure is thrown before `body`.
    void withExclusiveSection(const std::function<void()>& body) const;

    // The bytes of a state file, or none when it does not exist.
    std::optional<std::string> readStateFile(const std::string& name) const;

    // Publishes `payload` (1 to 1048576 bytes) as `name` with `mode`.
    void writeStateFile(std::string_view payload, const std::string& name, mode_t mode) const;

    // Removes `name` when present and syncs the directory; the texts name the
    // failure of each of the two steps (both commandFailed).
    void removeStateFile(const std::string& name, const std::string& removalFailure,
                         const std::string& syncFailure) const;

    // Asks the fault hook about a step outside the file calls (persist's
    // point between its two writes). True when the step is to fail.
    bool faultAt(TrustedActivationStateStep step, const std::string& name) const;

private:
    // Walks the ancestors descriptor-relative, checking each when
    // `validateAncestors` is set; returns the store directory's parent.
    // `unavailable` is thrown when an unchecked walk cannot open a component.
    platform::files::UniqueFd openParent(const TrustedActivationStateFileError& unavailable) const;
    platform::files::UniqueFd openStoreDirectory() const;
    void sweepInventory(int directoryDescriptor) const;
    void validateStateDescriptor(int descriptor, const std::string& name, bool allowEmpty) const;
    bool aclPresent(int descriptor) const;
    void synchronize(int descriptor, TrustedActivationStateStep step, const std::string& name,
                     const std::string& failureText) const;
    void removeStateTemporary(const std::string& temporary, int directoryDescriptor) const;
    std::string temporaryUUID() const;

    Configuration configuration_;
};

}  // namespace orvel::sync_model
