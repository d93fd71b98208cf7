/*
 * Declares the client that stands behind the TrustedAuthorityClient interface when no protected
 * service can be reached. Callers hold it through that interface and need no special case beyond
 * handling the error. There is no order of calls to keep, since no call changes anything.
 */
#pragma once

#include "OrvelSyncModel/TrustedAuthority/TrustedAuthorityClient.hpp"

namespace orvel::sync_model {

// The system's only authority client: every operation throws
// TrustedModeError::protectedServiceUnavailable() and does nothing else. It
// holds no state and may be shared by any number of threads.
class UnavailableTrustedAuthorityClient final : public TrustedAuthorityClient {
public:
    UnavailableTrustedAuthorityClient() = default;

    // The override marks here and below make the compiler reject this class if a signature in the
    // interface changes and this one doesn't follow.
    TrustedAuthorityNegotiation negotiate(const std::set<TrustedAuthorityCapability>& requiredCapabilities) override;
    TrustedMountBinding bindMount(const TrustedMountRequest& request) override;
    TrustedMountRebindReceipt rebindMount(const TrustedMountRebindRequest& request) override;
    void closeMount(const std::string& mountID) override;
    // The request ID is the second text here but the third in renewView(), where the lease ID
    // comes second. All are strings, so a mix-up compiles.
    TrustedViewBinding acquireView(const std::string& mountID, const std::string& requestID,
                                   const std::string& expectedViewHash, std::int64_t ttlMilliseconds) override;
    void renewView(const std::string& mountID, const std::string& leaseID, const std::string& requestID,
                   std::int64_t ttlMilliseconds) override;
    void releaseView(const std::string& mountID, const std::string& leaseID) override;
    TrustedNodeHandle lookup(const std::string& mountID, const std::string& parentHandleID,
                             const std::string& name) override;
    std::vector<TrustedNodeHandle> enumerate(const std::string& mountID, const std::string& parentHandleID) override;
    TrustedReadResult readRange(const std::string& mountID, const std::string& handleID, std::int64_t offset,
                                std::int64_t length) override;
    TrustedLogicalMutationReceipt mutate(const std::string& mountID, const std::string& leaseID,
                                         const TrustedLogicalMutationRequest& request) override;
    TrustedPublicationStatus publicationStatus() override;
    TrustedPublicationStatus recoverPublication() override;
    TrustedIntegrityAttestation attestIntegrity(const std::string& viewHash) override;
};

}  // namespace orvel::sync_model
