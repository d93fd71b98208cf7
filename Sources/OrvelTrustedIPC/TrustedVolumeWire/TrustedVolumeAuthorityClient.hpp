/*
 * Abstract interface for running volume operations against the authority. openCartridge and
 * refresh yield a session, and later calls name their session through a TrustedVolumeAccess or an
 * open handle that contains one. Session starts, opens, closes of an open handle and mutations
 * return a staged result: its value can be read at once, while its commit or discard action waits
 * until the caller resolves it. The remaining calls answer directly and leave nothing to resolve.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedCartridgeDescriptor.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedDirectoryPage.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedDurableWriteReceipt.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedStagedAuthorityResult.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeAuthorityError.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeOpenHandle.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeSession.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeStatistics.hpp"
#include "OrvelTrustedIPC/TrustedWireAuthorityIdentity/TrustedDurabilityReceipt.hpp"
#include "Platform/Crypto/Bytes.hpp"

namespace orvel::trusted_ipc {

// How the mount-adapter side asks the volume authority for the operations
// of a protected volume. Every call blocks until the authority answers and
// throws on failure; the authority's own failures are
// TrustedVolumeAuthorityError. Two-phase effects come back staged.
class TrustedVolumeAuthorityClient {
public:
    // Virtual so that an implementation can be destroyed through a pointer to this interface.
    virtual ~TrustedVolumeAuthorityClient() = default;

    // The caller reads the session with value() and then commits or discards the stage; dropping
    // the result runs neither action.
    virtual TrustedStagedAuthorityResult<TrustedVolumeSession> openCartridge(
        const TrustedCartridgeDescriptor& cartridge, bool readOnly) = 0;
    // Returns nothing, so a failed check shows up as an exception alone.
    virtual void checkCartridge(const TrustedCartridgeDescriptor& cartridge) = 0;
    // Takes the access in force and yields a whole session, staged as in openCartridge.
    virtual TrustedStagedAuthorityResult<TrustedVolumeSession> refresh(const TrustedVolumeAccess& access) = 0;
    // Ends a session.
    virtual void close(const TrustedVolumeAccess& access) = 0;
    // Returns no stage, so the caller has nothing to discard afterwards.
    virtual void revoke(const TrustedVolumeAccess& access) = 0;
    // Finds a node by its parent's handle and its name, whereas attributes starts from the node's
    // own handle.
    virtual TrustedVolumeNode lookup(const TrustedVolumeAccess& access, const std::string& parentHandleID,
                                     const std::string& name) = 0;
    // Yields one page per call. An absent verifier is distinct from a verifier of 0, so the two
    // must not be merged when passing it on.
    virtual TrustedDirectoryPage enumerate(const TrustedVolumeAccess& access, const std::string& directoryHandleID,
                                           std::uint64_t cookie, std::optional<std::uint64_t> verifier,
                                           std::int64_t limit) = 0;
    virtual TrustedVolumeNode attributes(const TrustedVolumeAccess& access, const std::string& handleID) = 0;
    virtual TrustedVolumeStatistics statistics(const TrustedVolumeAccess& access) = 0;
    // The caller supplies mutationID, here as in remove, rename, write and truncate; session and
    // open calls take none.
    virtual TrustedStagedAuthorityResult<TrustedDurableMutationReceipt> create(
        const TrustedVolumeAccess& access, const std::string& parentHandleID, const std::string& name,
        TrustedVolumeNodeKind kind, std::uint32_t mode, const std::string& mutationID) = 0;
    // Identifies the node both by its handle and by its parent and name, as the remove payload
    // does.
    virtual TrustedStagedAuthorityResult<TrustedDurableMutationReceipt> remove(
        const TrustedVolumeAccess& access, const std::string& parentHandleID, const std::string& handleID,
        const std::string& name, const std::string& mutationID) = 0;
    // An absent replacedHandleID means that the caller names no node to be replaced at the
    // destination.
    virtual TrustedStagedAuthorityResult<TrustedDurableMutationReceipt> rename(
        const TrustedVolumeAccess& access, const std::string& handleID, const std::string& sourceParentHandleID,
        const std::string& sourceName, const std::string& destinationParentHandleID,
        const std::string& destinationName, const std::optional<std::string>& replacedHandleID,
        const std::string& mutationID) = 0;
    // The inode and handleID passed here are also fields of the resulting handle, next to its
    // mode.
    virtual TrustedStagedAuthorityResult<TrustedVolumeOpenHandle> open(
        const TrustedVolumeAccess& access, std::uint64_t inode, const std::string& handleID,
        const std::optional<TrustedVolumeOpenHandle>& replacing, TrustedVolumeOpenMode mode) = 0;
    // Closes an open handle, keeping it open in `retaining` mode when given.
    virtual TrustedStagedAuthorityResult<std::optional<TrustedVolumeOpenHandle>> close(
        const TrustedVolumeOpenHandle& open, std::optional<TrustedVolumeOpenMode> retaining) = 0;
    // The open is named by its openID text alone, whereas write and truncate take the whole
    // handle.
    virtual platform::crypto::Bytes read(const TrustedVolumeAccess& access, const std::string& handleID,
                                         const std::optional<std::string>& openID, std::uint64_t offset,
                                         std::int64_t length) = 0;
    // With chunks bounded by trustedVolumeMaximumIOBytes, 3 MiB takes three calls, at offsets 0,
    // 1048576 and 2097152.
    virtual TrustedStagedAuthorityResult<TrustedDurableWriteReceipt> write(
        const TrustedVolumeAccess& access, const std::string& handleID,
        const std::optional<TrustedVolumeOpenHandle>& open, std::uint64_t offset, platform::crypto::ByteView bytes,
        const std::string& mutationID) = 0;
    // The size is unsigned here, but a truncate payload above 2^63 - 1 fails its validation.
    virtual TrustedStagedAuthorityResult<TrustedDurableMutationReceipt> truncate(
        const TrustedVolumeAccess& access, const std::string& handleID,
        const std::optional<TrustedVolumeOpenHandle>& open, std::uint64_t size, const std::string& mutationID) = 0;
    // Gives its receipt directly, not staged, for either value of wait.
    virtual TrustedDurabilityReceipt synchronize(const TrustedVolumeAccess& access, bool wait) = 0;
};

}  // namespace orvel::trusted_ipc
