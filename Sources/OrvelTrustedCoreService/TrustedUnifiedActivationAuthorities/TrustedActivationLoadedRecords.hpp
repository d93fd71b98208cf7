#pragma once

#include <memory>
#include <string>

#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedActivationBootstrapMarker.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedActivationEnvelope.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedActivationSlottedMarker.hpp"
#include "OrvelTrustedDurability/TrustedDescriptorBoundRead.hpp"
#include "Platform/Files/UniqueFd.hpp"

namespace orvel::trusted_core_service {

// A proven envelope, shared unchanged between every load of the same bytes.
using TrustedActivationDocumentEnvelopeRef = std::shared_ptr<const TrustedActivationDocumentEnvelope>;

// A file the store has read and validated. Each owns the open read-only
// descriptor it was read through, so later steps can prove through the same
// descriptor that the file has not changed; the descriptor is closed when
// the last reference is released. Shared by reference: a selection and its
// `selected` envelope hold the same object.
class TrustedActivationLoadedEnvelope {
public:
    TrustedActivationLoadedEnvelope(std::string name, platform::files::UniqueFd descriptor,
                                    trusted_durability::TrustedDescriptorBoundReadSnapshot snapshot,
                                    TrustedActivationDocumentEnvelopeRef envelope, std::string envelopeHash)
        : name_(std::move(name)),
          descriptor_(std::move(descriptor)),
          snapshot_(std::move(snapshot)),
          envelope_(std::move(envelope)),
          envelopeHash_(std::move(envelopeHash)) {}
    TrustedActivationLoadedEnvelope(std::string name, platform::files::UniqueFd descriptor,
                                    trusted_durability::TrustedDescriptorBoundReadSnapshot snapshot,
                                    TrustedActivationDocumentEnvelope envelope, std::string envelopeHash)
        : TrustedActivationLoadedEnvelope(std::move(name), std::move(descriptor), std::move(snapshot),
                                          std::make_shared<const TrustedActivationDocumentEnvelope>(std::move(envelope)),
                                          std::move(envelopeHash)) {}
    TrustedActivationLoadedEnvelope(const TrustedActivationLoadedEnvelope&) = delete;
    TrustedActivationLoadedEnvelope& operator=(const TrustedActivationLoadedEnvelope&) = delete;

    // The root entry it was read from.
    const std::string& name() const { return name_; }
    int descriptor() const { return descriptor_.get(); }
    const trusted_durability::TrustedDescriptorBoundReadSnapshot& snapshot() const { return snapshot_; }
    const TrustedActivationDocumentEnvelope& envelope() const { return *envelope_; }
    const TrustedActivationDocumentEnvelopeRef& sharedEnvelope() const { return envelope_; }
    // Digest of the file's exact bytes.
    const std::string& envelopeHash() const { return envelopeHash_; }

private:
    std::string name_;
    platform::files::UniqueFd descriptor_;
    trusted_durability::TrustedDescriptorBoundReadSnapshot snapshot_;
    TrustedActivationDocumentEnvelopeRef envelope_;
    std::string envelopeHash_;
};

// A marker file read and validated, with its open descriptor.
template <typename Marker>
class TrustedActivationLoadedMarker {
public:
    TrustedActivationLoadedMarker(platform::files::UniqueFd descriptor,
                                  trusted_durability::TrustedDescriptorBoundReadSnapshot snapshot, Marker marker)
        : descriptor_(std::move(descriptor)), snapshot_(std::move(snapshot)), marker_(std::move(marker)) {}
    TrustedActivationLoadedMarker(const TrustedActivationLoadedMarker&) = delete;
    TrustedActivationLoadedMarker& operator=(const TrustedActivationLoadedMarker&) = delete;

    int descriptor() const { return descriptor_.get(); }
    const trusted_durability::TrustedDescriptorBoundReadSnapshot& snapshot() const { return snapshot_; }
    const Marker& marker() const { return marker_; }

private:
    platform::files::UniqueFd descriptor_;
    trusted_durability::TrustedDescriptorBoundReadSnapshot snapshot_;
    Marker marker_;
};

using TrustedActivationLoadedSlottedMarker = TrustedActivationLoadedMarker<TrustedActivationSlottedMarker>;
using TrustedActivationLoadedBootstrapMarker = TrustedActivationLoadedMarker<TrustedActivationBootstrapMarker>;

using TrustedActivationLoadedEnvelopeRef = std::shared_ptr<const TrustedActivationLoadedEnvelope>;
using TrustedActivationLoadedSlottedMarkerRef = std::shared_ptr<const TrustedActivationLoadedSlottedMarker>;
using TrustedActivationLoadedBootstrapMarkerRef = std::shared_ptr<const TrustedActivationLoadedBootstrapMarker>;

}  // namespace orvel::trusted_core_service
