// Raw values, digests, the signing payload and the genesis state of the
// root multi-authority registry's records.

#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedActivationCanonical.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedAuthorityRegistryKeys.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedAuthorityRegistryState.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedUnifiedAuthorityCutoverEvidence.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedUnifiedAuthorityRegistrationAuthorization.hpp"

namespace orvel::trusted_core_service {

namespace {

// Order must follow the enumerator values, as text() indexes by them. The names also become the
// first part of every resource key, so renaming one would make existing keys impossible to find.
constexpr std::array<std::string_view, 5> kScopedResourceKindNames{
    "mount", "lease", "openPin", "replay", "releaseFence",
};

// Follows the same rule: the position of a name is the numeric value of its Action.
constexpr std::array<std::string_view, 7> kRegistryReceiptActionNames{
    "registered",    "switchStaged",    "switchCommitted", "switchAborted",
    "resourceBound", "resourceRetired", "recovered",
};

// Gives every record type here the same recipe, the canonical form and then its digest. A change
// to the canonical form of a record therefore changes its digest as well.
template <typename Record>
std::string registryRecordDigest(const Record& record) {
    return TrustedActivationCanonical::digest(TrustedActivationCanonical::data(record));
}

}  // namespace

// The kind must be a declared enumerator, because the index is not checked.
std::string_view text(TrustedUnifiedScopedResourceKind kind) noexcept {
    return kScopedResourceKindNames[static_cast<std::size_t>(kind)];
}

// Shares its table with text(), so every written name can be read back.
std::optional<TrustedUnifiedScopedResourceKind> parseTrustedUnifiedScopedResourceKind(std::string_view raw) noexcept {
    return parseUnifiedEnumeration<TrustedUnifiedScopedResourceKind>(kScopedResourceKindNames, raw);
}

std::string_view text(TrustedUnifiedAuthorityRegistryReceipt::Action action) noexcept {
    return kRegistryReceiptActionNames[static_cast<std::size_t>(action)];
}

std::optional<TrustedUnifiedAuthorityRegistryReceipt::Action> parseTrustedUnifiedAuthorityRegistryReceiptAction(
    std::string_view raw) noexcept {
    return parseUnifiedEnumeration<TrustedUnifiedAuthorityRegistryReceipt::Action>(kRegistryReceiptActionNames, raw);
}

std::string TrustedUnifiedAuthorityDescriptor::digest() const { return registryRecordDigest(*this); }

// Collects the signed fields together with the registration domain, which the signature thereby
// covers too. The values are positional and must follow the declaration of Unsigned.
TrustedUnifiedAuthorityRegistrationAuthorization::Unsigned
TrustedUnifiedAuthorityRegistrationAuthorization::unsignedPayload() const {
    return Unsigned{std::string(registrationDomain), operationID,           descriptor,
                    issuedAtMilliseconds,           expiresAtMilliseconds, authorizationNonce};
}

// Signer and verifier have to work on exactly these bytes. Changing a field or the canonical form
// would leave signatures made earlier without a match.
Bytes TrustedUnifiedAuthorityRegistrationAuthorization::signingPayload() const {
    return platform::crypto::toBytes(TrustedActivationCanonical::data(unsignedPayload()));
}

std::string TrustedUnifiedAuthorityTargetPreflight::digest() const { return registryRecordDigest(*this); }

std::string TrustedUnifiedAuthorityCutoverEvidence::digest() const { return registryRecordDigest(*this); }

std::string TrustedRegistryResource::key() const { return TrustedAuthorityRegistryKeys::resourceKey(kind, resourceID); }

// Covers the whole record, whereas key() covers only the kind and the resource ID. Two versions of
// one resource can share a key and still differ in digest.
std::string TrustedRegistryResource::digest() const { return registryRecordDigest(*this); }

// The local static is computed on first use, and the language makes that initialisation safe
// between threads. The returned reference stays valid for later callers.
const std::string& TrustedAuthorityRegistryState::genesisHeadHash() {
    static const std::string hash = TrustedActivationCanonical::digest(genesisText);
    return hash;
}

// Sets only the head hash; the other members keep their declared defaults. The registry's
// constructor passes this state to the store's bootstrap as the starting point.
TrustedAuthorityRegistryState TrustedAuthorityRegistryState::genesis() {
    TrustedAuthorityRegistryState state;
    state.headHash = genesisHeadHash();
    return state;
}

}  // namespace orvel::trusted_core_service
