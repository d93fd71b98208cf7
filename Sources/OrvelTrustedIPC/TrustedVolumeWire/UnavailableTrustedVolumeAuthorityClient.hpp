/*
 * Declares a concrete client that fits wherever a TrustedVolumeAuthorityClient is expected, so
 * callers keep one code path and learn of the missing authority through an exception. The override
 * markers tie the signatures to the base interface: if one changes there, the build stops here
 * instead of quietly gaining an unrelated overload. The class adds no operations or fields of its
 * own, so an instance needs no set-up, and the result types below describe the interface, not
 * values that this class produces.
 */
#pragma once

#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeAuthorityClient.hpp"

namespace orvel::trusted_ipc {

// Stands in where no volume authority is available: every operation throws
// TrustedVolumeAuthorityError unavailable at once, looks at no argument and
// has no effect. Stateless; safe from any number of threads.
class UnavailableTrustedVolumeAuthorityClient final : public TrustedVolumeAuthorityClient {
public:
    // Neither value of the flag leads to a session, so code that needs one stops at this call.
    TrustedStagedAuthorityResult<TrustedVolumeSession> openCartridge(const TrustedCartridgeDescriptor&,
                                                                     bool) override;
    // For a void check, a normal return is the only sign of success, and here it never comes.
    void checkCartridge(const TrustedCartridgeDescriptor&) override;
    TrustedStagedAuthorityResult<TrustedVolumeSession> refresh(const TrustedVolumeAccess&) override;
    // One of two close overloads: this one takes a volume access and returns nothing, while the
    // other takes an open handle and returns an optional handle.
    void close(const TrustedVolumeAccess&) override;
    void revoke(const TrustedVolumeAccess&) override;
    TrustedVolumeNode lookup(const TrustedVolumeAccess&, const std::string&, const std::string&) override;
    // The numbers are not range-checked: zero, negative and very large values all give the same
    // unavailable error.
    TrustedDirectoryPage enumerate(const TrustedVolumeAccess&, const std::string&, std::uint64_t,
                                   std::optional<std::uint64_t>, std::int64_t) override;
    TrustedVolumeNode attributes(const TrustedVolumeAccess&, const std::string&) override;
    TrustedVolumeStatistics statistics(const TrustedVolumeAccess&) override;
    // No receipt is returned by create, remove or rename, so a caller must not record the change
    // as made.
    TrustedStagedAuthorityResult<TrustedDurableMutationReceipt> create(const TrustedVolumeAccess&,
                                                                       const std::string&, const std::string&,
                                                                       TrustedVolumeNodeKind, std::uint32_t,
                                                                       const std::string&) override;
    TrustedStagedAuthorityResult<TrustedDurableMutationReceipt> remove(const TrustedVolumeAccess&,
                                                                       const std::string&, const std::string&,
                                                                       const std::string&,
                                                                       const std::string&) override;
    TrustedStagedAuthorityResult<TrustedDurableMutationReceipt> rename(
        const TrustedVolumeAccess&, const std::string&, const std::string&, const std::string&, const std::string&,
        const std::string&, const std::optional<std::string>&, const std::string&) override;
    // Passing an existing handle does not help: it is neither examined nor altered, and no new one
    // is returned.
    TrustedStagedAuthorityResult<TrustedVolumeOpenHandle> open(const TrustedVolumeAccess&, std::uint64_t,
                                                               const std::string&,
                                                               const std::optional<TrustedVolumeOpenHandle>&,
                                                               TrustedVolumeOpenMode) override;
    // The handle passed in stays as it was after the throw.
    TrustedStagedAuthorityResult<std::optional<TrustedVolumeOpenHandle>> close(
        const TrustedVolumeOpenHandle&, std::optional<TrustedVolumeOpenMode>) override;
    platform::crypto::Bytes read(const TrustedVolumeAccess&, const std::string&, const std::optional<std::string>&,
                                 std::uint64_t, std::int64_t) override;
    // The byte view is neither read nor kept, so the caller's buffer need not outlive the call.
    TrustedStagedAuthorityResult<TrustedDurableWriteReceipt> write(const TrustedVolumeAccess&, const std::string&,
                                                                   const std::optional<TrustedVolumeOpenHandle>&,
                                                                   std::uint64_t, platform::crypto::ByteView,
                                                                   const std::string&) override;
    TrustedStagedAuthorityResult<TrustedDurableMutationReceipt> truncate(
        const TrustedVolumeAccess&, const std::string&, const std::optional<TrustedVolumeOpenHandle>&, std::uint64_t,
        const std::string&) override;
    // Throws even when nothing was written before, so it cannot serve as a harmless flush.
    TrustedDurabilityReceipt synchronize(const TrustedVolumeAccess&, bool) override;
};

}  // namespace orvel::trusted_ipc
