#pragma once

#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "OrvelSyncModel/WorkerClient/DaemonProtocolError.hpp"

namespace orvel::sync_model::testing {

// The error of type E that `body` throws, or none when it returns or throws
// anything else.
template <class E>
std::optional<E> thrownError(const std::function<void()>& body) {
    try {
        body();
    } catch (const E& e) {
        return e;
    } catch (...) {
        return std::nullopt;
    }
    return std::nullopt;
}

inline std::optional<DaemonProtocolError> protocolErrorOf(const std::function<void()>& body) {
    return thrownError<DaemonProtocolError>(body);
}

inline ::testing::AssertionResult throwsProtocolError(const std::function<void()>& body,
                                                      const DaemonProtocolError& expected) {
    auto thrown = protocolErrorOf(body);
    if (thrown && *thrown == expected) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got " << (thrown ? thrown->what() : "<no DaemonProtocolError>")
                                         << ", want " << expected.what();
}

}  // namespace orvel::sync_model::testing

// Expects `expr` to throw exactly `expected` (case and text); streamable.
#define EXPECT_PROTOCOL_ERROR(expr, expected) \
    EXPECT_TRUE(::orvel::sync_model::testing::throwsProtocolError([&] { (void)(expr); }, (expected)))
