/*
 * Checks how a bundle's info becomes a build text and an "identifier@version" identity, and which
 * error each missing or bad entry leads to. One table runs currentBuild and current on the same
 * bundle, so a row states two outcomes, each either a value or an error. Thrown errors are turned
 * into values and compared with two shared constants. A bundle constructed without any info is
 * tested on its own.
 */
#include "OrvelTrustedIPCClient/TrustedXPCBuildIdentity.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCError.hpp"

namespace orvel::trusted_ipc_client::trusted_xpc_build_identity_tests {
namespace {

using platform::bundle::BundleInfo;
using platform::json::Json;
using trusted_ipc::TrustedXPCError;

// Gives nullopt when body returns normally, so comparing the result with an expected error also
// fails if nothing was thrown. An exception of another type is not caught and fails the test.
std::optional<TrustedXPCError> xpcErrorOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const TrustedXPCError& error) {
        return error;
    }
    return std::nullopt;
}

Json object(std::vector<std::pair<std::string, Json>> members) {
    Json value = Json::object();
    for (auto& [key, member] : members) value[key] = std::move(member);
    return value;
}

// Expected when an entry is missing or is not a string, and also for an empty identifier.
const TrustedXPCError kSessionDenied(TrustedXPCError::Case::sessionDenied);
// Expected when the version is a string but breaks the format: empty, containing a blank, or 65
// characters long.
const TrustedXPCError kBadVersion = TrustedXPCError::invalidRequest("CFBundleVersion");

// An empty build or identity selects the error check, so the matching error must then be set.
// Leaving both empty would instead assert that nothing is thrown.
struct BundleCase {
    const char* name;
    Json info;
    std::optional<std::string> build;     // currentBuild, when it succeeds
    std::optional<std::string> identity;  // current, when it succeeds
    std::optional<TrustedXPCError> buildError;
    std::optional<TrustedXPCError> identityError;
};

TEST(TrustedXPCBuildIdentity, ReadsTheBundleVersionAndIdentifier) {
    const std::vector<BundleCase> cases{
        {"valid", object({{"CFBundleIdentifier", "com.vorne.orvel"}, {"CFBundleVersion", "1.2.3+4"}}), "1.2.3+4",
         "com.vorne.orvel@1.2.3+4", std::nullopt, std::nullopt},
        {"sixty-four characters", object({{"CFBundleIdentifier", "a"}, {"CFBundleVersion", std::string(64, '7')}}),
         std::string(64, '7'), "a@" + std::string(64, '7'), std::nullopt, std::nullopt},
        {"no version", object({{"CFBundleIdentifier", "com.vorne.orvel"}}), std::nullopt, std::nullopt, kSessionDenied,
         kSessionDenied},
        {"number as version", object({{"CFBundleIdentifier", "com.vorne.orvel"}, {"CFBundleVersion", 123}}),
         std::nullopt, std::nullopt, kSessionDenied, kSessionDenied},
        {"null as version", object({{"CFBundleIdentifier", "com.vorne.orvel"}, {"CFBundleVersion", nullptr}}),
         std::nullopt, std::nullopt, kSessionDenied, kSessionDenied},
        {"blank in version", object({{"CFBundleIdentifier", "com.vorne.orvel"}, {"CFBundleVersion", "1.2 3"}}),
         std::nullopt, std::nullopt, kBadVersion, kBadVersion},
        {"sixty-five characters", object({{"CFBundleIdentifier", "com.vorne.orvel"}, {"CFBundleVersion", std::string(65, '7')}}),
         std::nullopt, std::nullopt, kBadVersion, kBadVersion},
        {"empty version", object({{"CFBundleIdentifier", "com.vorne.orvel"}, {"CFBundleVersion", ""}}), std::nullopt,
         std::nullopt, kBadVersion, kBadVersion},
        {"empty identifier", object({{"CFBundleIdentifier", ""}, {"CFBundleVersion", "1.2.3"}}), "1.2.3", std::nullopt,
         std::nullopt, kSessionDenied},
        {"no identifier", object({{"CFBundleVersion", "1.2.3"}}), "1.2.3", std::nullopt, std::nullopt, kSessionDenied},
        {"number as identifier", object({{"CFBundleIdentifier", 5}, {"CFBundleVersion", "1.2.3"}}), "1.2.3", std::nullopt,
         std::nullopt, kSessionDenied},
        // The identifier is checked before the version.
        {"empty identifier, no version", object({{"CFBundleIdentifier", ""}}), std::nullopt, std::nullopt,
         kSessionDenied, kSessionDenied},
        {"empty identifier, bad version", object({{"CFBundleIdentifier", ""}, {"CFBundleVersion", "1 2"}}), std::nullopt,
         std::nullopt, kBadVersion, kSessionDenied},
    };
    // The two outcomes can differ, because currentBuild does not look at the identifier. With an
    // empty identifier and the version "1 2", currentBuild reports the bad version while current
    // reports sessionDenied. With the good version "1.2.3" and no identifier, currentBuild still
    // succeeds.
    for (const BundleCase& c : cases) {
        SCOPED_TRACE(c.name);
        const BundleInfo bundle(c.info);
        if (c.build) {
            EXPECT_EQ(TrustedXPCBuildIdentity::currentBuild(bundle), *c.build);
        } else {
            EXPECT_EQ(xpcErrorOf([&] { TrustedXPCBuildIdentity::currentBuild(bundle); }), c.buildError);
        }
        if (c.identity) {
            EXPECT_EQ(TrustedXPCBuildIdentity::current(bundle), *c.identity);
        } else {
            EXPECT_EQ(xpcErrorOf([&] { TrustedXPCBuildIdentity::current(bundle); }), c.identityError);
        }
    }
}

// A default-constructed bundle must be refused like one whose info lacks both entries.
TEST(TrustedXPCBuildIdentity, AnEmptyBundleIsRefused) {
    const BundleInfo bundle;
    EXPECT_EQ(xpcErrorOf([&] { TrustedXPCBuildIdentity::currentBuild(bundle); }), kSessionDenied);
    EXPECT_EQ(xpcErrorOf([&] { TrustedXPCBuildIdentity::current(bundle); }), kSessionDenied);
}

}  // namespace
}  // namespace orvel::trusted_ipc_client::trusted_xpc_build_identity_tests
