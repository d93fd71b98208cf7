/*
 * Implements an authority client that refuses every operation. Each method ignores its arguments
 * and calls one shared helper, which throws, so all callers meet the same error whatever they ask
 * for.
 */
#include "OrvelSyncModel/TrustedAuthority/UnavailableTrustedAuthorityClient.hpp"

#include "OrvelSyncModel/FSKit/TrustedModeError.hpp"

namespace orvel::sync_model {

namespace {

// The noreturn mark is what lets the methods below have a return type but no return statement. The
// helper must therefore leave by throwing on every path; returning from it would be undefined
// behaviour.
[[noreturn]] void refuseUnavailable() {
    throw TrustedModeError::protectedServiceUnavailable();
}

}  // namespace

TrustedAuthorityNegotiation UnavailableTrustedAuthorityClient::negotiate(const std::set<TrustedAuthorityCapability>&) {
    refuseUnavailable();
}

TrustedMountBinding UnavailableTrustedAuthorityClient::bindMount(const TrustedMountRequest&) {
    refuseUnavailable();
}

TrustedMountRebindReceipt UnavailableTrustedAuthorityClient::rebindMount(const TrustedMountRebindRequest&) {
    refuseUnavailable();
}

// Closing throws too, even though it returns nothing. Cleanup code has to expect this: an
// exception that escapes a destructor, which is noexcept by default, ends the program.
void UnavailableTrustedAuthorityClient::closeMount(const std::string&) {
    refuseUnavailable();
}

TrustedViewBinding UnavailableTrustedAuthorityClient::acquireView(const std::string&, const std::string&,
                                                                  const std::string&, std::int64_t) {
    refuseUnavailable();
}

void UnavailableTrustedAuthorityClient::renewView(const std::string&, const std::string&, const std::string&,
                                                  std::int64_t) {
    refuseUnavailable();
}

void UnavailableTrustedAuthorityClient::releaseView(const std::string&, const std::string&) {
    refuseUnavailable();
}

TrustedNodeHandle UnavailableTrustedAuthorityClient::lookup(const std::string&, const std::string&, const std::string&) {
    refuseUnavailable();
}

// Throws instead of returning an empty vector, so a caller can't mistake an unavailable authority
// for an empty directory.
std::vector<TrustedNodeHandle> UnavailableTrustedAuthorityClient::enumerate(const std::string&, const std::string&) {
    refuseUnavailable();
}

// The offset and length are never looked at, so a negative or oversized range gives the same error
// as a valid one.
TrustedReadResult UnavailableTrustedAuthorityClient::readRange(const std::string&, const std::string&, std::int64_t,
                                                               std::int64_t) {
    refuseUnavailable();
}

TrustedLogicalMutationReceipt UnavailableTrustedAuthorityClient::mutate(const std::string&, const std::string&,
                                                                        const TrustedLogicalMutationRequest&) {
    refuseUnavailable();
}

TrustedPublicationStatus UnavailableTrustedAuthorityClient::publicationStatus() {
    refuseUnavailable();
}

// No recovery is attempted and no status is made up; like publicationStatus(), this only throws.
TrustedPublicationStatus UnavailableTrustedAuthorityClient::recoverPublication() {
    refuseUnavailable();
}

TrustedIntegrityAttestation UnavailableTrustedAuthorityClient::attestIntegrity(const std::string&) {
    refuseUnavailable();
}

}  // namespace orvel::sync_model
