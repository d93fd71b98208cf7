// Materialising an overlay's events over its generation: the events applied
// in order with their preconditions, and the versions a replay gives.

#include <gtest/gtest.h>

#include "OrvelTrustedCoreTests/ProtectedViewStoreOverlays/ProtectedViewStoreOverlaysTesting.hpp"

namespace orvel::trusted_core::protected_view_store_overlays_tests {

// Materialisation applies the events in order with their preconditions; the
// first refusal passes through unchanged. The generation's own content is
// never verified here, whatever the caller asks for the events.
TEST_F(ProtectedViewStoreOverlaysTest, MaterialisingAppliesTheEventsInOrderAndPassesRefusalsThrough) {
    const auto pinned = [](TrustedOverlayEvent event, const std::string& logicalID,
                           const std::optional<std::string>& version) {
        event.operation.preconditions.push_back({logicalID, version});
        return event;
    };
    const auto two = chainOf(2);
    const struct {
        const char* name;
        Events events;
        std::string expected;
    } cases[] = {
        {"a chain", two, "ok"},
        {"the same directory twice", {two[0], two[0]}, "conflict(\"create target exists\")"},
        {"a pin on the root's version", {pinned(two[0], kRoot, rootVersion())}, "ok"},
        {"a pin on another version", {pinned(two[0], kRoot, hashOf("old"))},
         "conflict(\"precondition failed for " + kRoot + "\")"},
        {"an absence that holds", {pinned(two[0], idOf("d9"), std::nullopt)}, "ok"},
        {"an absence that fails", {two[0], pinned(two[1], idOf("d1"), std::nullopt)},
         "conflict(\"absence precondition failed for " + idOf("d1") + "\")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcomeOf([&] { Internals::materialize(*store, generationID, c.events, true); }), c.expected);
    }

    for (const auto& entry : fs::recursive_directory_iterator(root() / "content-chunks-v2")) {
        if (entry.is_regular_file()) fs::remove(entry.path());
    }
    const auto nodes = Internals::materialize(*store, generationID, two, true);
    EXPECT_EQ(nodes.size(), 5u);
    EXPECT_EQ(nodes.at(idOf("a")).size, 5);
}

// A replay re-versions what each event changes and nothing else; the map it
// returns carries the versions of re-versioning the whole tree. Here "docs"
// and its file move into a directory the first event created.
TEST_F(ProtectedViewStoreOverlaysTest, MaterialisedVersionsEqualWholeTreeReversioning) {
    const auto base = Internals::materialize(*store, generationID, {}, false);
    auto events = chainOf(1);
    const auto created = Internals::materialize(*store, generationID, events, false);
    const auto& docs = created.at(idOf("docs"));
    internal::OverlayEventIdentity identity;
    identity.sequence = 2;
    identity.requestID = "request-move";
    identity.requestHash = hashOf(identity.requestID);
    identity.operation.kind = TrustedMutationKind::rename;
    identity.operation.logicalID = idOf("docs");
    identity.operation.parentLogicalID = idOf("d1");
    identity.operation.name = "docs";
    identity.operation.metadata = docs.metadata;
    identity.operation.resultingItemVersion = TrustedAuthorityIdentity::itemVersion(
        idOf("docs"), idOf("d1"), created.at(idOf("d1")).itemVersion, "d1/docs", "docs", TrustedNodeKind::directory,
        std::nullopt, docs.metadata);
    identity.operation.preconditions = {{idOf("docs"), docs.itemVersion}};
    identity.previousEventHash = events.back().eventHash;
    events.push_back(identity.sealed());

    const auto nodes = Internals::materialize(*store, generationID, events, false);
    EXPECT_EQ(nodes, TrustedNodeMapApplication::authorityVersionedNodes(nodes, kRoot));
    EXPECT_NE(nodes.at(idOf("a")).itemVersion, base.at(idOf("a")).itemVersion);
    EXPECT_EQ(nodes.at(kRoot), base.at(kRoot));
}

}  // namespace orvel::trusted_core::protected_view_store_overlays_tests
