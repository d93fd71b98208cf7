#pragma once

#include <concepts>
#include <span>

#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeWireCoding.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneOperation.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneRequest.hpp"

namespace orvel::trusted_ipc {

// What makes a type a volume request payload:
// - `operations()`: the data-plane operations under which a request may
//   carry it (a property of the type);
// - `validateEnvelope(payload, request)`: checks the payload against the
//   request's own fields;
// - `validateSemantics(payload, request)`: checks the payload's own fields.
// Both checks throw only TrustedXPCDataPlaneFailure.
//
// A payload type provides these as a static `operations()` and, where it has
// checks of its own, members `validateEnvelope(request)` and
// `validateSemantics(request)`; a check it leaves out accepts everything.
// A type that cannot carry members (it belongs to another concept) gets a
// specialisation of this template instead.
template <typename T>
struct TrustedXPCVolumeRequestPayloadConformance;

template <typename T>
    requires requires {
        { T::operations() } -> std::convertible_to<std::span<const TrustedXPCDataPlaneOperation>>;
    }
struct TrustedXPCVolumeRequestPayloadConformance<T> {
    static std::span<const TrustedXPCDataPlaneOperation> operations() { return T::operations(); }

    static void validateEnvelope(const T& payload, const TrustedXPCDataPlaneRequest& request) {
        if constexpr (requires { payload.validateEnvelope(request); }) payload.validateEnvelope(request);
    }

    static void validateSemantics(const T& payload, const TrustedXPCDataPlaneRequest& request) {
        if constexpr (requires { payload.validateSemantics(request); }) payload.validateSemantics(request);
    }
};

template <typename T>
concept TrustedXPCVolumeRequestPayload =
    TrustedVolumeWireCodable<T> &&
    requires(const T& payload, const TrustedXPCDataPlaneRequest& request) {
        {
            TrustedXPCVolumeRequestPayloadConformance<T>::operations()
        } -> std::convertible_to<std::span<const TrustedXPCDataPlaneOperation>>;
        TrustedXPCVolumeRequestPayloadConformance<T>::validateEnvelope(payload, request);
        TrustedXPCVolumeRequestPayloadConformance<T>::validateSemantics(payload, request);
    };

}  // namespace orvel::trusted_ipc
