/*
 * Checks the fixed texts of the retention and fault point enumerations, how the stager opens its
 * root, and how long the stager's authority and the importer's store stay alive. The stager part
 * uses a real temporary directory and asks the system whether descriptors are still open; the
 * importer part counts references to a store handle that points at nothing. No staging or import
 * is run, and the fault injectors and directory sync are called by hand.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilityMigrationImporter.hpp"
#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilityMigrationStager.hpp"
#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilitySourceRetentionStatus.hpp"
#include "OrvelTrustedCoreServiceTests/CompatibilityMigrationTestSupport.hpp"

namespace orvel::trusted_core_service::compatibility_stager_importer_tests {

using namespace compatibility_test_support;
using Stager = TrustedCompatibilityMigrationStager;
using StagerPoint = TrustedCompatibilityMigrationStagerFaultPoint;
using ImporterPoint = TrustedCompatibilityMigrationImporterFaultPoint;
using Retention = TrustedCompatibilitySourceRetentionStatus;
using Error = TrustedCompatibilityMigrationError;

// Compares the whole list of cases with `expected` by position, so a case that is added, removed
// or moved fails here. Parsing must be exact: a capital first letter, a trailing space or an empty
// text gives no value.
template <typename E>
void checkTexts(const std::vector<std::string>& expected) {
    const auto& all = allCases<E>();
    // Stops this helper before the loop can index past the shorter list; the calling test goes on.
    ASSERT_EQ(all.size(), expected.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(rawValue(all[i]), expected[i]);
        EXPECT_EQ(fromRawValue<E>(expected[i]), all[i]);
        std::string flipped = expected[i];
        // `toupper` is undefined for negative values, which a plain `char` may hold, hence the
        // cast to unsigned first.
        flipped[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(flipped[0])));
        EXPECT_FALSE(fromRawValue<E>(flipped).has_value()) << flipped;
        EXPECT_FALSE(fromRawValue<E>(expected[i] + " ").has_value());
    }
    EXPECT_FALSE(fromRawValue<E>("").has_value());
}

TEST(TrustedCompatibilityMigrationStagerImporter, EveryTextRoundTripsAndNothingElseParses) {
    checkTexts<Retention>({"frozenRollbackEligible", "relationshipBoundRetained", "importedRetained",
                           "rolledBackTargetMustBeDiscarded"});
    checkTexts<StagerPoint>({"afterPreparedDurable", "afterCloneBeforePrivateBound", "afterSourceClone",
                             "duringPrivateSubtreeRemoval", "afterSourceClonedMarkerDurable", "afterInventoryDurable",
                             "afterSealedDurable", "afterRollbackValidation", "afterRolledBackMarkerDurable"});
    checkTexts<ImporterPoint>({"afterGenesisClaimDurable", "afterObjectDurable", "afterGenerationDurable",
                               "afterCandidateDurable", "afterRelationshipDurable", "afterProjectionFinalized",
                               "afterTargetVerified", "afterBindingDurable", "afterImportedMarkerDurable",
                               "afterImportedAuthorizationDurable", "afterAcknowledgementDurable"});
    // The helper changes only the first letter, so a wrong case inside the text is tried
    // separately.
    EXPECT_FALSE(fromRawValue<Retention>("importedretained").has_value());
    EXPECT_FALSE(fromRawValue<StagerPoint>("afterSourceclone").has_value());
}

// A temporary system root with "staging/root" below it, all 0700 and ours.
struct StagingTree {
    std::filesystem::path systemRoot;
    // `mkdtemp` replaces the X characters in place, so the pattern must be a writable array and
    // not a literal.
    StagingTree() {
        char pattern[] = "/tmp/compat-staging-XXXXXX";
        systemRoot = ::mkdtemp(pattern);
        std::filesystem::create_directories(systemRoot / "staging/root");
        // Set explicitly because the mode of newly created directories depends on the umask, and
        // the stager refuses a directory with mode 0755.
        for (const auto* p : {"staging", "staging/root"}) ::chmod((systemRoot / p).c_str(), 0700);
        ::chmod(systemRoot.c_str(), 0700);
    }
    // Removes symbolic links themselves without following them, so the link added by a test is
    // cleaned up too.
    ~StagingTree() { std::filesystem::remove_all(systemRoot); }
};

// Opens a stager only to get its error. If it opens after all, a failure is recorded and
// `sourceChanged` returned, which no caller expects, so the comparison fails as well.
Error stagerError(const StagingTree& tree, const std::string& rootURL, std::uint32_t owner, bool production = false) {
    try {
        Stager stager(tree.systemRoot, rootURL, owner, production, std::nullopt, 1024, std::nullopt);
    } catch (const Error& error) {
        return error;
    }
    ADD_FAILURE() << rootURL << " opened";
    return Error::of(Error::Case::sourceChanged);
}

// The root is reached one component at a time, with a descriptor and an ownership and mode policy
// for each link. Two components give two links over three descriptors.
TEST(TrustedCompatibilityMigrationStagerImporter, StagerOpensItsRootAsAProvenDescriptorChain) {
    StagingTree tree;
    std::vector<StagerPoint> injected;
    std::vector<std::int32_t> synced;
    std::shared_ptr<const TrustedCompatibilityStagingAuthority> authority;
    {
        // The root path starts with a slash but is resolved below `systemRoot`, not below the real
        // file system root.
        Stager stager(tree.systemRoot, "/staging/root", ::getuid(), false,
                      TrustedCompatibilityDirectorySync([&](std::int32_t fd) { synced.push_back(fd); }), 4096,
                      TrustedCompatibilityMigrationStagerFaultInjector([&](StagerPoint p) { injected.push_back(p); }));
        EXPECT_EQ(stager.expectedOwner(), ::getuid());
        EXPECT_EQ(stager.maximumCanonicalSourceInventoryBytes(), 4096);
        (*stager.faultInjector())(StagerPoint::afterSealedDurable);
        EXPECT_EQ(injected, std::vector<StagerPoint>{StagerPoint::afterSealedDurable});
        authority = stager.authority();
        const auto& links = authority->links();
        ASSERT_EQ(links.size(), 2u);
        EXPECT_EQ(links[0].name, "staging");
        EXPECT_EQ(links[1].name, "root");
        // Neighbouring links share a descriptor: the directory opened as "staging" is the one in
        // which "root" is looked up.
        EXPECT_EQ(links[0].childFD, links[1].parentFD);
        EXPECT_EQ(links[1].childPolicy.permissions, 0700);
        EXPECT_EQ(links[1].childPolicy.owner, ::getuid());
        // Calls the sync through the authority to show that the function given to the stager is
        // the one used, with the descriptor passed on unchanged.
        authority->directorySync()(links[1].childFD);
        EXPECT_EQ(synced, std::vector<std::int32_t>{links[1].childFD});
    }
    // The authority outlives the stager while held; its descriptors go with it.
    const std::vector<std::int32_t> fds{authority->links()[0].parentFD, authority->links()[0].childFD,
                                        authority->links()[1].childFD};
    // `F_GETFD` succeeds only on an open descriptor. The stager is already gone here, so the held
    // authority alone keeps these open.
    for (const int fd : fds) EXPECT_NE(::fcntl(fd, F_GETFD), -1);
    authority.reset();
    // Nothing is opened between the reset and this loop, so a closed number cannot have been
    // reused.
    for (const int fd : fds) EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << fd;

    // Refusals.
    std::filesystem::create_directory_symlink("staging/root", tree.systemRoot / "link");
    std::filesystem::create_directories(tree.systemRoot / "open");
    ::chmod((tree.systemRoot / "open").c_str(), 0755);
    struct Case {
        const char* rootURL;
        Error expected;
    };
    // Only the missing directory reports its errno. The link leads to the valid root and the ".."
    // path names the same directory, yet both are refused, as are mode 0755, a path without a
    // leading slash, and "/" with no component to open.
    const std::vector<Case> cases{
        {"/staging/missing", Error::ioFailure(ENOENT)},
        {"/link", Error::of(Error::Case::stagingCorrupt)},
        {"/open", Error::of(Error::Case::stagingCorrupt)},
        {"staging/root", Error::of(Error::Case::stagingCorrupt)},
        {"/staging/../staging/root", Error::of(Error::Case::stagingCorrupt)},
        {"/", Error::of(Error::Case::stagingCorrupt)},
    };
    for (const auto& c : cases) EXPECT_EQ(stagerError(tree, c.rootURL, ::getuid()), c.expected) << c.rootURL;
    // Another owner, and the production hierarchy (root-owned policies), refuse this tree.
    EXPECT_EQ(stagerError(tree, "/staging/root", ::getuid() + 1), Error::of(Error::Case::stagingCorrupt));
    // Same tree and owner as the successful open above; only the production flag differs.
    EXPECT_EQ(stagerError(tree, "/staging/root", ::getuid(), true), Error::of(Error::Case::stagingCorrupt));
}

TEST(TrustedCompatibilityMigrationStagerImporter, ImporterHoldsItsStoreUntilReleased) {
    const auto owner = std::make_shared<int>(0);
    // Shares ownership with `owner` but points to null, so holders can be counted without building
    // a store. This works only while nothing dereferences it.
    const std::shared_ptr<trusted_core::TrustedProtectedViewStore> store(owner, nullptr);
    const auto enrollment = sampleBasis().targetEnrollment(hex64('0'));
    std::vector<ImporterPoint> injected;
    {
        TrustedCompatibilityMigrationImporter plain(store, enrollment);
        EXPECT_FALSE(static_cast<bool>(plain.faultInjector()));
        // Has an injector but no enrollment, the reverse of `plain`, so each optional argument is
        // seen both present and absent.
        TrustedCompatibilityMigrationImporter injecting(
            store, std::nullopt, [&](ImporterPoint point) { injected.push_back(point); });
        injecting.faultInjector()(ImporterPoint::afterTargetVerified);
        EXPECT_EQ(plain.verifiedTargetEnrollment(), enrollment);
        EXPECT_FALSE(injecting.verifiedTargetEnrollment().has_value());
        // The four holders are `owner`, `store` and the two importers; once the importers are
        // destroyed the count returns to two.
        EXPECT_EQ(owner.use_count(), 4);
    }
    EXPECT_EQ(owner.use_count(), 2);
    EXPECT_EQ(injected, std::vector<ImporterPoint>{ImporterPoint::afterTargetVerified});
}

}  // namespace orvel::trusted_core_service::compatibility_stager_importer_tests
