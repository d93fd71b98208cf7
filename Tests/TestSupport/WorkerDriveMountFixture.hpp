#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "TestSupport/WorkerDriveMount.hpp"

namespace orvel::file_provider::testing {

// A test with a WorkerDriveMount of its own, made before each test and not
// yet mounted; the test is skipped, saying why, where this process cannot
// mount.
class WorkerDriveMountFixture : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto reason = WorkerDriveMount::unavailableReason(); !reason.empty()) {
            GTEST_SKIP() << reason;
        }
        drive = std::make_unique<WorkerDriveMount>();
    }

    std::unique_ptr<WorkerDriveMount> drive;
};

}  // namespace orvel::file_provider::testing
