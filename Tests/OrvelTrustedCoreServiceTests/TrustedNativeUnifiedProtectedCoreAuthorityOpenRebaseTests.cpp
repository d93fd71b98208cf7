#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OrvelTrustedCoreService/TrustedNativeUnifiedProtectedCoreAuthority/TrustedNativeUnifiedProtectedCoreAuthority.hpp"
#include "OrvelTrustedCoreTests/ProtectedViewStoreTestSupport.hpp"
#include "UnifiedProjectionCoordinatorTestSupport.hpp"

namespace orvel::trusted_core_service {
namespace native_authority_open_rebase_tests {

using namespace unified_projection_coordinator_test_support;
using Authority = TrustedNativeUnifiedProtectedCoreAuthority;
using Entry = trusted_core::TrustedGenerationEntryInput;
using trusted_core::protected_view_store_projection_test_support::kRootID;
using trusted_core::protected_view_store_test_support::bytesOf;
using trusted_core::protected_view_store_test_support::hashOf;
using trusted_core::protected_view_store_test_support::idOf;
using trusted_core::protected_view_store_test_support::meta;
using trusted_ipc::TrustedVolumeOpenMode;
using trusted_ipc::TrustedXPCDataPlaneErrorCode;
using trusted_ipc::TrustedXPCDataPlaneFailure;

// How a tree of the test differs from the first one: root / "docs" / "notes.txt",
// and root / "top.txt" beside it.
struct TreeShape {
    std::string directoryName = "docs";
    std::string notesContent = "first";
    bool withNotes = true;
    std::string topContent = "top";
    std::string otherContent = "other";  // root / "other.txt", never pinned
};

trusted_core::TrustedGenerationInput treeInput(const TreeShape& shape) {
    trusted_core::TrustedGenerationInput input;
    input.sourceRef = "refs/heads/main";
    input.sourceEpoch = 1;
    input.semanticCommitID = hashOf(shape.directoryName + "/" + shape.notesContent + "/" + shape.topContent + "/" +
                                    shape.otherContent + (shape.withNotes ? "+" : "-"));
    input.entries = {Entry::directory(kRootID, std::nullopt, "", meta(2)),
                     Entry::directory(idOf("docs"), kRootID, shape.directoryName, meta(3)),
                     Entry::file(idOf("top"), kRootID, "top.txt", bytesOf(shape.topContent), meta(5, 0644)),
                     Entry::file(idOf("other"), kRootID, "other.txt", bytesOf(shape.otherContent), meta(6, 0644))};
    if (shape.withNotes) {
        input.entries.push_back(
            Entry::file(idOf("notes"), idOf("docs"), "notes.txt", bytesOf(shape.notesContent), meta(4, 0644)));
    }
    return input;
}

// A view store holding a view of the first tree and of any other tree a
// test asks for.
class OpenRebaseViews {
public:
    OpenRebaseViews() : view_(stores_.openView()), first_(viewOf(TreeShape{})) {}

    Coordinate viewOf(const TreeShape& shape) const {
        using Internals = trusted_core::TrustedProtectedViewStoreInternals;
        const auto generation = view_->prepareGeneration(treeInput(shape)).generationID;
        const auto route = Internals::buildOverlayRoute(*view_, generation, {});
        return trusted_core::protected_view_store_test_support::coordinateOf(
            Internals::persistView(*view_, generation, route));
    }

    // The view the first one becomes when the directory "docs" is renamed in
    // place: only that directory's record changes, its children keep theirs.
    Coordinate firstWithDirectoryRenamed(const std::string& name) const {
        const auto docs = view_->projectionAttributes(first_, idOf("docs"));
        const auto root = view_->projectionAttributes(first_, kRootID);
        trusted_core::TrustedMutationRequest request;
        request.requestID = "rename-docs-" + name;
        request.expectedViewHash = first_.viewHash;
        request.expectedRouteHash = first_.routeHash;
        request.kind = trusted_core::TrustedMutationKind::rename;
        request.logicalID = docs.logicalID;
        request.parentLogicalID = kRootID;
        request.name = name;
        request.metadata = docs.metadata;
        request.preconditions = {{docs.logicalID, docs.itemVersion}, {kRootID, root.itemVersion}};
        const auto prepared = view_->prepareProjectionMutation(request, first_);
        return trusted_core::protected_view_store_test_support::coordinateOf(prepared.candidate.publication.newView);
    }

    // The pin an open of `logicalID` in the first view holds.
    TrustedUnifiedValidatedOpenPin pinOf(const std::string& logicalID) const {
        const auto record = view_->projectionAttributes(first_, logicalID);
        TrustedUnifiedValidatedOpenPin pin;
        pin.openID = "open-" + std::string(48, 'a');
        pin.mountID = "mount-1";
        pin.leaseID = "lease-1";
        pin.view = publishedOf(first_);
        pin.node = TrustedUnifiedNodeBinding{record.logicalID,
                                             record.metadata.inode,
                                             record.logicalID,
                                             record.metadata.mode,
                                             record.metadata.createdMilliseconds,
                                             record.metadata.modifiedMilliseconds,
                                             record.itemVersion,
                                             record.contentDigest};
        pin.mode = TrustedVolumeOpenMode::readWrite;
        return pin;
    }

    const ViewStore& store() const { return *view_; }
    const Coordinate& first() const { return first_; }

private:
    CoordinatorStores stores_;
    std::shared_ptr<const ViewStore> view_;
    Coordinate first_;
};

// The refusal message of the rebase, or nothing when it passes; any other
// failure fails the test.
std::optional<std::string> rebaseRefusal(const TrustedUnifiedValidatedOpenPin& pin, const Coordinate& current,
                                         const ViewStore& store) {
    try {
        Authority::requireSafeOpenRebase(pin, current, store);
    } catch (const TrustedXPCDataPlaneFailure& failure) {
        EXPECT_EQ(failure.code(), TrustedXPCDataPlaneErrorCode::busy);
        return failure.message();
    }
    return std::nullopt;
}

TEST(NativeAuthorityOpenHandlesRebase, CarriesAnOpenOnlyWhenItsFileAndAncestorsAreTheSameObjects) {
    const OpenRebaseViews views;
    struct Case {
        const char* name;
        std::string pinned;  // "notes" (under "docs") or "top" (at the root)
        TreeShape current;
        std::optional<std::string> refusal;
        bool renameInPlace = false;  // the current view renames "docs" to "papers" by a mutation
    };
    const auto shaped = [](auto change) {
        TreeShape shape;
        change(shape);
        return shape;
    };
    const std::vector<Case> cases{
        {"same view", "notes", TreeShape{}, std::nullopt},
        {"an unrelated file changed", "notes", shaped([](TreeShape& s) { s.otherContent = "changed"; }), std::nullopt},
        // Renaming a directory gives everything below it new item versions,
        // so the file itself no longer matches its pin: the rename is refused
        // at the file, before the ancestor walk sees the other name.
        {"parent directory renamed", "notes", TreeShape{}, "open-rebase-target-conflict", true},
        {"parent renamed in a new generation", "notes", shaped([](TreeShape& s) { s.directoryName = "papers"; }),
         "open-rebase-target-conflict"},
        {"content changed", "notes", shaped([](TreeShape& s) { s.notesContent = "second"; }),
         "open-rebase-target-conflict"},
        {"file removed", "notes", shaped([](TreeShape& s) { s.withNotes = false; }), "open-rebase-target-missing"},
        // A file at the root has no ancestor to walk: only the file itself is compared.
        {"root file, sibling directory renamed", "top", TreeShape{}, std::nullopt, true},
        {"root file, content changed", "top", shaped([](TreeShape& s) { s.topContent = "changed"; }),
         "open-rebase-target-conflict"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Coordinate current =
            c.renameInPlace ? views.firstWithDirectoryRenamed("papers") : views.viewOf(c.current);
        EXPECT_EQ(rebaseRefusal(views.pinOf(idOf(c.pinned)), current, views.store()), c.refusal);
    }
}

TEST(NativeAuthorityOpenHandlesRebase, APinThatNoLongerMatchesItsOwnViewOrAMissingViewIsRefused) {
    const OpenRebaseViews views;
    auto stalePin = views.pinOf(idOf("notes"));
    stalePin.node.itemVersion = std::string(64, 'f');
    EXPECT_EQ(rebaseRefusal(stalePin, views.first(), views.store()), "open-rebase-target-conflict");

    auto otherInode = views.pinOf(idOf("notes"));
    otherInode.node.inode += 100;
    EXPECT_EQ(rebaseRefusal(otherInode, views.first(), views.store()), "open-rebase-target-conflict");

    // A view the store does not hold is absorbed into the missing refusal.
    const Coordinate unknown{std::string(64, 'b'), std::string(64, 'c'), std::string(64, 'd')};
    EXPECT_EQ(rebaseRefusal(views.pinOf(idOf("notes")), unknown, views.store()), "open-rebase-target-missing");
    auto pinnedToUnknown = views.pinOf(idOf("notes"));
    pinnedToUnknown.view = publishedOf(unknown);
    EXPECT_EQ(rebaseRefusal(pinnedToUnknown, views.first(), views.store()), "open-rebase-target-missing");
}

TEST(NativeAuthorityOpenHandlesPinChange, CopiesEveryFieldOfThePinUnderTheGivenKind) {
    const OpenRebaseViews views;
    const auto pin = views.pinOf(idOf("notes"));
    for (const auto kind : {TrustedUnifiedOpenPinChange::Kind::pin, TrustedUnifiedOpenPinChange::Kind::unpin}) {
        const auto change = Authority::pinChange(kind, pin);
        EXPECT_EQ(change.kind, kind);
        EXPECT_EQ(change.openID, pin.openID);
        EXPECT_EQ(change.mountID, pin.mountID);
        EXPECT_EQ(change.leaseID, pin.leaseID);
        EXPECT_EQ(change.viewHash, pin.view.viewHash);
        EXPECT_EQ(change.mode, pin.mode);
        // The node binding round-trips, the node's permission bits included.
        EXPECT_EQ(change.nodeBinding(), pin.node);
        EXPECT_EQ(change.nodeMode, 0644u);
        EXPECT_TRUE(change.contentDigest.has_value());
    }
}

}  // namespace native_authority_open_rebase_tests
}  // namespace orvel::trusted_core_service
