/*
 * Checks on real files in a temporary directory that writing evidence can be repeated and does not
 * overwrite a different file. Each test writes through TrustedActivationEvidenceFile, sometimes
 * after planting a file at the target, and then reads the bytes back. A planted file that differs
 * is tolerated only if it is the legacy form of the same verification; otherwise the write throws
 * and the file stays as it was.
 */
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationEvidenceFile.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "OrvelTrustedDurability/TrustedImmutableFilePublication.hpp"

namespace orvel::sync_model {
namespace {

class TrustedActivationEvidenceFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/activation-evidence-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        directory_ = pattern;
    }
    void TearDown() override {
        // With an error code remove_all does not throw on a file system error, so failed cleanup
        // cannot hide the test's own result.
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }

    // The fill character changes only the cartridge binding digest. Verifications made with 'a'
    // and 'b' thus agree in all other fields.
    static TrustedActivationVerification activationVerification(char fill = 'a') {
        TrustedActivationVerification v;
        v.activationID = "activation-1";
        v.authorityKeyID = "authority-1";
        v.authorizationIssuedAtMs = 1700000000000;
        v.authorizationNotBeforeMs = 1700000000000;
        v.expiresAtMs = 1700000900000;
        v.cartridgeVolumeUUID = "6F1B2C3D-0000-4000-8000-000000000001";
        v.cartridgeBindingDigest = std::string(64, fill);
        v.keyringDigest = std::string(64, 'c');
        v.appBuild = "2026.1.7";
        v.headSequence = 7;
        v.evidenceDigest = std::string(64, 'e');
        return v;
    }

    // A file that cannot be opened reads as an empty string, so a missing file fails the
    // comparison with the expected evidence.
    std::string contents(const std::filesystem::path& path) const {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    void plant(const std::filesystem::path& path, const std::string& bytes) const {
        // The temporary stream is closed at the end of this statement, so the bytes are written
        // before the mode becomes read-only for the owner.
        std::ofstream(path, std::ios::binary) << bytes;
        ::chmod(path.c_str(), 0400);
    }

    std::filesystem::path directory_;
};

TEST_F(TrustedActivationEvidenceFileTest, SameEvidenceTwiceSucceedsAndIsNeverReplaced) {
    const auto url = directory_ / "activation-evidence.json";
    const auto verification = activationVerification();
    TrustedActivationEvidenceFile::writeVerifiedActivation(verification, url);
    // The second call meets the file left by the first and must return without throwing.
    TrustedActivationEvidenceFile::writeVerifiedActivation(verification, url);
    EXPECT_EQ(contents(url), platform::crypto::toString(verification.evidenceJSON()));
}

TEST_F(TrustedActivationEvidenceFileTest, ExistingDifferentFileStaysOnlyWhenItIsAcceptedLegacy) {
    const auto verification = activationVerification();

    const auto legacyUrl = directory_ / "legacy.json";
    // Built from the same verification and its own expiry time, so only the format differs from
    // what the writer would produce.
    const std::string legacy = platform::crypto::toString(verification.legacyEvidenceJSON(verification.expiresAtMs));
    plant(legacyUrl, legacy);
    TrustedActivationEvidenceFile::writeVerifiedActivation(verification, legacyUrl);
    EXPECT_EQ(contents(legacyUrl), legacy);

    const auto otherUrl = directory_ / "other.json";
    const std::string other = platform::crypto::toString(activationVerification('b').evidenceJSON());
    plant(otherUrl, other);
    // The publication reports a refused legacy file as an identity collision.
    EXPECT_THROW(TrustedActivationEvidenceFile::writeVerifiedActivation(verification, otherUrl),
                 trusted_durability::TrustedImmutableFilePublicationError);
    EXPECT_EQ(contents(otherUrl), other);

    // Past the legacy bound the file is not even offered to the validator.
    const auto largeUrl = directory_ / "large.json";
    // One byte more than 512 * 1024.
    const std::string large(524289, ' ');
    plant(largeUrl, large);
    EXPECT_THROW(TrustedActivationEvidenceFile::writeVerifiedActivation(verification, largeUrl),
                 trusted_durability::TrustedImmutableFilePublicationError);
    EXPECT_EQ(contents(largeUrl), large);
}

TEST_F(TrustedActivationEvidenceFileTest, BuildTransitionEvidenceIsWrittenOnce) {
    TrustedBuildTransitionVerification verification;
    verification.transitionID = "transition-1";
    verification.authorityKeyID = "authority-1";
    verification.expiresAtMs = 1700000900000;
    verification.evidenceDigest = std::string(64, 'e');
    const auto url = directory_ / "transition-evidence.json";
    TrustedActivationEvidenceFile::writeVerifiedBuildTransition(verification, url);
    // As with activation evidence, repeating the write with equal content must succeed.
    TrustedActivationEvidenceFile::writeVerifiedBuildTransition(verification, url);
    EXPECT_EQ(contents(url), platform::crypto::toString(verification.evidenceJSON()));
}

}  // namespace
}  // namespace orvel::sync_model
