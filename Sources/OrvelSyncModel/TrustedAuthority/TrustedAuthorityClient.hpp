#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "OrvelSyncModel/TrustedAuthority/TrustedAuthorityCapability.hpp"
#include "OrvelSyncModel/TrustedAuthority/TrustedAuthorityNegotiation.hpp"
#include "OrvelSyncModel/TrustedAuthority/TrustedIntegrityAttestation.hpp"
#include "OrvelSyncModel/TrustedAuthority/TrustedLogicalMutationReceipt.hpp"
#include "OrvelSyncModel/TrustedAuthority/TrustedLogicalMutationRequest.hpp"
#include "OrvelSyncModel/TrustedAuthority/TrustedMountBinding.hpp"
#include "OrvelSyncModel/TrustedAuthority/TrustedMountRebindReceipt.hpp"
#include "OrvelSyncModel/TrustedAuthority/TrustedMountRebindRequest.hpp"
#include "OrvelSyncModel/TrustedAuthority/TrustedMountRequest.hpp"
#include "OrvelSyncModel/TrustedAuthority/TrustedNodeHandle.hpp"
#include "OrvelSyncModel/TrustedAuthority/TrustedPublicationStatus.hpp"
#include "OrvelSyncModel/TrustedAuthority/TrustedReadResult.hpp"
#include "OrvelSyncModel/TrustedAuthority/TrustedViewBinding.hpp"

namespace orvel::sync_model {

// How the FSKit boundary reaches the trusted authority for a mount adapter.
// Every operation blocks its caller until it returns its result or throws;
// the interface fixes no error type and keeps no state: the mount and lease
// are named in each call. It places no limit on concurrent calls.
//
// The boundary calls, in this order: negotiate, bindMount, acquireView on
// activation; lookup and readRange while active; releaseView then
// closeMount on deactivation and in clean-up, dropping their failures.
class TrustedAuthorityClient {
public:
    virtual ~TrustedAuthorityClient() = default;

    // 1. Agrees on the protocol and asks for at least these capabilities.
    virtual TrustedAuthorityNegotiation negotiate(const std::set<TrustedAuthorityCapability>& requiredCapabilities) = 0;
    // 2. Binds a mount for the request.
    virtual TrustedMountBinding bindMount(const TrustedMountRequest& request) = 0;
    // 3. Moves a bound mount to the caller's current peer session.
    virtual TrustedMountRebindReceipt rebindMount(const TrustedMountRebindRequest& request) = 0;
    // 4. Ends the mount.
    virtual void closeMount(const std::string& mountID) = 0;
    // 5. Leases the view whose hash is expected, for `ttlMilliseconds`.
    virtual TrustedViewBinding acquireView(const std::string& mountID, const std::string& requestID,
                                           const std::string& expectedViewHash, std::int64_t ttlMilliseconds) = 0;
    // 6. Extends a lease by a new lifetime.
    virtual void renewView(const std::string& mountID, const std::string& leaseID, const std::string& requestID,
                           std::int64_t ttlMilliseconds) = 0;
    // 7. Ends a lease.
    virtual void releaseView(const std::string& mountID, const std::string& leaseID) = 0;
    // 8. The child of a directory by name.
    virtual TrustedNodeHandle lookup(const std::string& mountID, const std::string& parentHandleID,
                                     const std::string& name) = 0;
    // 9. The children of a directory.
    virtual std::vector<TrustedNodeHandle> enumerate(const std::string& mountID, const std::string& parentHandleID) = 0;
    // 10. At most `length` bytes of a node's content from byte `offset`.
    virtual TrustedReadResult readRange(const std::string& mountID, const std::string& handleID, std::int64_t offset,
                                        std::int64_t length) = 0;
    // 11. Submits a logical mutation under a lease against the request's expected view.
    virtual TrustedLogicalMutationReceipt mutate(const std::string& mountID, const std::string& leaseID,
                                                 const TrustedLogicalMutationRequest& request) = 0;
    // 12. The authority's publication state.
    virtual TrustedPublicationStatus publicationStatus() = 0;
    // 13. Runs publication recovery and returns the resulting state.
    virtual TrustedPublicationStatus recoverPublication() = 0;
    // 14. An integrity attestation of the view with that hash.
    virtual TrustedIntegrityAttestation attestIntegrity(const std::string& viewHash) = 0;
};

}  // namespace orvel::sync_model
