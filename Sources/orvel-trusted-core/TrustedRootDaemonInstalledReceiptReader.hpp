#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "OrvelTrustedDurability/TrustedDescriptorBoundRead.hpp"
#include "orvel-trusted-core/TrustedRootDaemonBuildReceiptError.hpp"
#include "orvel-trusted-core/TrustedRootDaemonInstalledReceiptProjection.hpp"
#include "orvel-trusted-core/TrustedRootDaemonMachine.hpp"

namespace orvel::orvel_trusted_core {

using trusted_durability::TrustedDescriptorReadPhase;

// The points of a receipt read at which the configuration's effect is called.
class TrustedRootDaemonReceiptReadSeam {
public:
    enum class Kind { descriptor, beforeStrictParse, beforeProjection, beforeReturn };

    // Inside the descriptor-bound read, once per phase.
    static TrustedRootDaemonReceiptReadSeam descriptor(TrustedDescriptorReadPhase phase) {
        return {Kind::descriptor, phase};
    }
    // The bytes are read, not yet validated.
    static TrustedRootDaemonReceiptReadSeam beforeStrictParse() { return {Kind::beforeStrictParse, std::nullopt}; }
    // Validation passed, the projection is not built yet.
    static TrustedRootDaemonReceiptReadSeam beforeProjection() { return {Kind::beforeProjection, std::nullopt}; }
    // The projection is built, the reader has not returned.
    static TrustedRootDaemonReceiptReadSeam beforeReturn() { return {Kind::beforeReturn, std::nullopt}; }

    Kind kind() const noexcept { return kind_; }
    std::optional<TrustedDescriptorReadPhase> phase() const noexcept { return phase_; }
    std::string description() const;

    friend bool operator==(const TrustedRootDaemonReceiptReadSeam&, const TrustedRootDaemonReceiptReadSeam&) = default;

private:
    TrustedRootDaemonReceiptReadSeam(Kind kind, std::optional<TrustedDescriptorReadPhase> phase)
        : kind_(kind), phase_(phase) {}
    Kind kind_;
    std::optional<TrustedDescriptorReadPhase> phase_;
};

// Where the receipt lies and whom it must belong to. The production
// configuration names `TrustedRootDaemonInstalledReceiptReader::productionRoot`
// (a path below the machine's system root), owner and group 0; any other
// root is a real directory path, read without the production walk.
class TrustedRootDaemonReceiptReaderConfiguration {
public:
    // May throw, and may be called from any thread.
    using Effect = std::function<void(const TrustedRootDaemonReceiptReadSeam&)>;

    // Keeps the lexically normal form of `rootURL`, without a trailing "/".
    TrustedRootDaemonReceiptReaderConfiguration(const std::filesystem::path& rootURL, std::uint32_t expectedOwnerID,
                                                std::uint32_t expectedGroupID, bool requireProductionRoot,
                                                Effect effect = {});

    const std::filesystem::path& rootURL() const noexcept { return rootURL_; }
    std::uint32_t expectedOwnerID() const noexcept { return expectedOwnerID_; }
    std::uint32_t expectedGroupID() const noexcept { return expectedGroupID_; }
    bool requireProductionRoot() const noexcept { return requireProductionRoot_; }
    // Never empty: the default does nothing.
    const Effect& effect() const noexcept { return effect_; }

private:
    std::filesystem::path rootURL_;
    std::uint32_t expectedOwnerID_;
    std::uint32_t expectedGroupID_;
    bool requireProductionRoot_;
    Effect effect_;
};

// Reads "installed-state.json" from the install root without ever following
// a path someone other than root could have redirected: a walk of open
// directory descriptors, one directory at a time, none followed through a
// symbolic link, each checked for owner, group, mode, inode flags, ACL and
// extended attributes; the file checked the same way and read through a
// descriptor-bound read; the whole chain and the file checked again at every
// stage up to the hand-over of the projection. Every descriptor it opens is
// closed before it returns or throws.
struct TrustedRootDaemonInstalledReceiptReader {
    TrustedRootDaemonInstalledReceiptReader() = delete;

    static constexpr std::string_view receiptFileName = "installed-state.json";
    static constexpr std::int64_t maximumReceiptBytes = 2097152;
    static constexpr const char* receiptField = "installed-state receipt";

    // "/Library/Application Support/Quillbank/Trusted/install/v1", a path
    // below the system root.
    static const std::filesystem::path& productionRoot();

    // Throws TrustedRootDaemonBuildReceiptError::invalid; from the
    // beforeStrictParse and beforeReturn seams only, also the effect's own
    // error or the revalidation's TrustedDescriptorBoundReadError.
    static TrustedRootDaemonInstalledReceiptProjection read(const TrustedRootDaemonReceiptReaderConfiguration& configuration,
                                                            std::string_view expectedTeamIdentifier,
                                                            std::string_view expectedBundleIdentifier,
                                                            std::string_view expectedDestinationPath,
                                                            std::string_view helperIdentifierPrefix);
    // The same on an injected machine: the production walk starts at its
    // system root, and its effective user must be root.
    static TrustedRootDaemonInstalledReceiptProjection read(const TrustedRootDaemonReceiptReaderConfiguration& configuration,
                                                            const TrustedRootDaemonMachine& machine,
                                                            std::string_view expectedTeamIdentifier,
                                                            std::string_view expectedBundleIdentifier,
                                                            std::string_view expectedDestinationPath,
                                                            std::string_view helperIdentifierPrefix);
};

}  // namespace orvel::orvel_trusted_core
