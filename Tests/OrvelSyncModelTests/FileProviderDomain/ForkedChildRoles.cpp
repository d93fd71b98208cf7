#include <unistd.h>

#include <gtest/gtest.h>

#include "OrvelSyncModelTests/FileProviderDomain/ForkedChild.hpp"

namespace orvel::sync_model::testing {
namespace {

// In a process that ForkedChild started, runs the requested role before any
// test and ends the process with its exit code; in an ordinary run it does
// nothing. The environment's SetUp runs after every role of every test file
// has been registered at static initialisation.
class ForkedChildRoleRunner : public ::testing::Environment {
public:
    void SetUp() override {
        if (const auto code = ForkedChild::runRequestedRole()) ::_exit(*code);
    }
};

[[maybe_unused]] ::testing::Environment* const roleRunner =
    ::testing::AddGlobalTestEnvironment(new ForkedChildRoleRunner);

}  // namespace
}  // namespace orvel::sync_model::testing
