/*
 * Runs a piece of code and turns what it throws into a gtest result, so that a failed check tells
 * the error that came from the one expected. The macro wraps an expression in a lambda for the
 * function, which compares the caught error as a whole.
 */
#pragma once

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "OrvelSyncModel/OrvelE2EEError.hpp"

namespace orvel::sync_model::testing {

// Passes when `body` throws exactly `expected` (case and both texts).
inline ::testing::AssertionResult throwsE2EEError(const std::function<void()>& body, const OrvelE2EEError& expected) {
    try {
        body();
    } catch (const OrvelE2EEError& e) {
        if (e == expected) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "got OrvelE2EEError " << static_cast<int>(e.errorCase()) << " \""
                                             << e.what() << "\", want " << static_cast<int>(expected.errorCase())
                                             << " \"" << expected.what() << "\"";
    } catch (const std::exception& e) {
        // Only types derived from std::exception are reported here; anything else thrown passes on
        // to the caller.
        return ::testing::AssertionFailure() << "got another error: " << e.what();
    }
    return ::testing::AssertionFailure() << "nothing thrown, want \"" << expected.what() << "\"";
}

}  // namespace orvel::sync_model::testing

// The lambda captures by reference, so `expr` can use the test's locals, and its value is
// discarded.
#define EXPECT_E2EE_ERROR(expr, expected) \
    EXPECT_TRUE(::orvel::sync_model::testing::throwsE2EEError([&] { (void)(expr); }, (expected)))
