/*
 * Gives the tests known-good inputs and turns thrown errors into values they can compare. A test
 * takes a RequestSpec from forOperation, changes the field under test if it wants to, and calls
 * build, which passes the values to the request constructor. The functions that end in Of run a
 * callable and hand back what it threw, or an empty optional if it returned normally, so one
 * EXPECT_EQ catches both a missing throw and a wrong one.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "OrvelTrustedIPC/TrustedBoundedXPCFrame/TrustedBoundedXPCFrameError.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlane.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneFailure.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneRequest.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCError.hpp"

namespace orvel::trusted_ipc::testing {

// A valid 64-character lowercase hash made of one repeated digit.
inline std::string hashOf(char digit) { return std::string(64, digit); }

inline Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// RequestSpec::binding and validProvisional both take their hash from here, so a commit or abort
// request carries the same binding hash in both places.
inline const std::string& bindingHash() {
    static const std::string value = hashOf('b');
    return value;
}

inline TrustedXPCDataPlaneScope validScope() {
    return TrustedXPCDataPlaneScope{"account-1", "checkout-1", "namespace-1", "mount-1",
                                    hashOf('1'), "lease-1",    hashOf('2'),   hashOf('3')};
}

inline TrustedXPCProvisionalMountAccess validProvisional() {
    return TrustedXPCProvisionalMountAccess{"provisional-1", "mount-9", hashOf('4'), hashOf('5'),
                                            hashOf('6'),     1234,      bindingHash()};
}

// The arguments of a data-plane request; `forOperation` fills in a shape
// that passes validation for that operation.
struct RequestSpec {
    std::int64_t version = TrustedXPCDataPlane::protocolVersion;
    std::string capabilitySet{TrustedXPCDataPlane::capabilitySet};
    TrustedXPCDataPlaneOperation operation = TrustedXPCDataPlaneOperation::lookup;
    std::string sessionID = "session-1";
    std::string binding = bindingHash();
    std::string requestID = "request-1";
    std::int64_t sequence = 1;
    std::optional<TrustedXPCDataPlaneScope> scope;
    std::optional<TrustedXPCProvisionalMountAccess> provisional;
    std::optional<std::string> openID;
    std::optional<std::string> mutationID;
    std::int64_t chunkIndex = 0;
    bool finalChunk = true;
    Bytes payload = bytesOf("{}");

    // The scope follows requiresBoundAccess and the mutation ID follows isMutation, so a change to
    // either predicate changes the shapes built here. Commit and abort also get a provisional
    // access and an empty payload in place of the default "{}".
    static RequestSpec forOperation(TrustedXPCDataPlaneOperation op) {
        RequestSpec spec;
        spec.operation = op;
        if (requiresBoundAccess(op)) spec.scope = validScope();
        if (op == TrustedXPCDataPlaneOperation::commitCartridge || op == TrustedXPCDataPlaneOperation::abortCartridge) {
            spec.provisional = validProvisional();
            spec.payload.clear();
        }
        if (isMutation(op)) spec.mutationID = "mutation-1";
        if (op == TrustedXPCDataPlaneOperation::closeFile) spec.openID = "open-1";
        return spec;
    }

    TrustedXPCDataPlaneRequest build() const {
        return TrustedXPCDataPlaneRequest(version, capabilitySet, operation, sessionID, binding, requestID, sequence,
                                          scope, provisional, openID, mutationID, chunkIndex, finalChunk, payload);
    }
};

// Runs `action` and returns the data-plane failure it throws.
inline std::optional<TrustedXPCDataPlaneFailure> dataPlaneFailureOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const TrustedXPCDataPlaneFailure& failure) {
        return failure;
    }
    return std::nullopt;
}

inline std::optional<TrustedXPCError> xpcErrorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const TrustedXPCError& error) {
        return error;
    }
    return std::nullopt;
}

// Returns just the error's case, so two frame errors that differ in other details compare equal
// here.
inline std::optional<TrustedBoundedXPCFrameError::Case> frameErrorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const TrustedBoundedXPCFrameError& error) {
        return error.errorCase();
    }
    return std::nullopt;
}

}  // namespace orvel::trusted_ipc::testing
