/*
 * Answers each volume operation with the same exception, thrown from one shared helper. Control
 * goes straight from the overriding member to unavailable(), and the parameters are unnamed
 * because nothing reads them. No session, handle, page or receipt is built, so a caller cannot
 * take the missing authority for a result. Nothing is remembered between calls, so they need no
 * particular order: a failed openCartridge changes nothing for the call after it.
 */
#include "OrvelTrustedIPC/TrustedVolumeWire/UnavailableTrustedVolumeAuthorityClient.hpp"

#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeAuthorityError.hpp"

namespace orvel::trusted_ipc {

namespace {
// The noreturn attribute lets members with a return type end in this call without a return
// statement. The function must therefore keep throwing: coming back from it would be undefined
// behaviour. The error case chosen here applies to the whole client.
[[noreturn]] void unavailable() {
    throw TrustedVolumeAuthorityError(TrustedVolumeAuthorityError::Case::unavailable);
}
}  // namespace

using Client = UnavailableTrustedVolumeAuthorityClient;

TrustedStagedAuthorityResult<TrustedVolumeSession> Client::openCartridge(const TrustedCartridgeDescriptor&, bool) {
    unavailable();
}
// A void operation that returned normally would read as success, so the check has to throw as
// well.
void Client::checkCartridge(const TrustedCartridgeDescriptor&) { unavailable(); }
TrustedStagedAuthorityResult<TrustedVolumeSession> Client::refresh(const TrustedVolumeAccess&) { unavailable(); }
// Closing and revoking throw too, so cleanup code that calls them has to expect an exception; one
// that escapes a destructor normally ends the process.
void Client::close(const TrustedVolumeAccess&) { unavailable(); }
void Client::revoke(const TrustedVolumeAccess&) { unavailable(); }
TrustedVolumeNode Client::lookup(const TrustedVolumeAccess&, const std::string&, const std::string&) {
    unavailable();
}
// An empty page would be an ordinary value, so the exception is what tells a missing authority
// from a listing without entries.
TrustedDirectoryPage Client::enumerate(const TrustedVolumeAccess&, const std::string&, std::uint64_t,
                                       std::optional<std::uint64_t>, std::int64_t) {
    unavailable();
}
TrustedVolumeNode Client::attributes(const TrustedVolumeAccess&, const std::string&) { unavailable(); }
TrustedVolumeStatistics Client::statistics(const TrustedVolumeAccess&) { unavailable(); }
TrustedStagedAuthorityResult<TrustedDurableMutationReceipt> Client::create(const TrustedVolumeAccess&,
                                                                           const std::string&, const std::string&,
                                                                           TrustedVolumeNodeKind, std::uint32_t,
                                                                           const std::string&) {
    unavailable();
}
TrustedStagedAuthorityResult<TrustedDurableMutationReceipt> Client::remove(const TrustedVolumeAccess&,
                                                                           const std::string&, const std::string&,
                                                                           const std::string&, const std::string&) {
    unavailable();
}
TrustedStagedAuthorityResult<TrustedDurableMutationReceipt> Client::rename(
    const TrustedVolumeAccess&, const std::string&, const std::string&, const std::string&, const std::string&,
    const std::string&, const std::optional<std::string>&, const std::string&) {
    unavailable();
}
TrustedStagedAuthorityResult<TrustedVolumeOpenHandle> Client::open(const TrustedVolumeAccess&, std::uint64_t,
                                                                   const std::string&,
                                                                   const std::optional<TrustedVolumeOpenHandle>&,
                                                                   TrustedVolumeOpenMode) {
    unavailable();
}
// An empty optional is a valid return value of this overload, so the failure cannot be expressed
// through it and travels as an exception.
TrustedStagedAuthorityResult<std::optional<TrustedVolumeOpenHandle>> Client::close(
    const TrustedVolumeOpenHandle&, std::optional<TrustedVolumeOpenMode>) {
    unavailable();
}
// Returning zero bytes could pass for a successful read, hence the throw here too.
platform::crypto::Bytes Client::read(const TrustedVolumeAccess&, const std::string&,
                                     const std::optional<std::string>&, std::uint64_t, std::int64_t) {
    unavailable();
}
// The data view is not touched, so there is no partial write to undo after the exception.
TrustedStagedAuthorityResult<TrustedDurableWriteReceipt> Client::write(const TrustedVolumeAccess&,
                                                                       const std::string&,
                                                                       const std::optional<TrustedVolumeOpenHandle>&,
                                                                       std::uint64_t, platform::crypto::ByteView,
                                                                       const std::string&) {
    unavailable();
}
TrustedStagedAuthorityResult<TrustedDurableMutationReceipt> Client::truncate(
    const TrustedVolumeAccess&, const std::string&, const std::optional<TrustedVolumeOpenHandle>&, std::uint64_t,
    const std::string&) {
    unavailable();
}
// The flag makes no difference: true and false both end in the exception, and no durability
// receipt comes back.
TrustedDurabilityReceipt Client::synchronize(const TrustedVolumeAccess&, bool) { unavailable(); }

}  // namespace orvel::trusted_ipc
