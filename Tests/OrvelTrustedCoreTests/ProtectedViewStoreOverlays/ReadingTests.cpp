// Reading a sealed overlay back: each damage refused by every reader, the
// event log read line by line against its checkpoint, and an overlay ID
// that is no fresh UUID never looked up.

#include <gtest/gtest.h>

#include "OrvelTrustedCoreTests/ProtectedViewStoreOverlays/ProtectedViewStoreOverlaysTesting.hpp"

namespace orvel::trusted_core::protected_view_store_overlays_tests {

// Each damage to a sealed overlay is refused alike by the route, view and
// projection readers.
TEST_F(ProtectedViewStoreOverlaysTest, ADamagedOverlayIsRefusedByEveryReader) {
    using Damage = std::function<void(const fs::path& overlay, const TrustedOverlayRouteReceipt&)>;
    // Each damage gets the overlay's directory and the receipt that was valid before it, and
    // changes files only; the receipt the readers are given stays the sound one.
    const struct {
        const char* name;
        Damage damage;
        std::string expected;
    } cases[] = {
        {"extra file", [](const fs::path& d, const auto&) { replaceFile(d / "notes", "x"); },
         "corruptStore(\"unexpected directory inventory\")"},
        {"no seal", [](const fs::path& d, const auto&) { fs::remove(d / "SEALED"); },
         "corruptStore(\"unsealed overlay\")"},
        // The marker check's own refusal passes through.
        {"seal with other content", [](const fs::path& d, const auto&) { replaceFile(d / "SEALED", "SEALE"); },
         "corruptStore(\"invalid transaction marker\")"},
        {"checkpoint with another epoch",
         [](const fs::path& d, const TrustedOverlayRouteReceipt& route) {
             // Only the epoch changes and the old hash is kept, so the stored checkpoint differs
             // from the one in the route.
             auto checkpoint = route.overlay;
             checkpoint.epoch += 1;
             replaceFile(d / "checkpoint.json", TrustedCanonical::encode(checkpoint));
         },
         "corruptStore(\"overlay checkpoint substitution\")"},
        {"checkpoint resealed with another base",
         [](const fs::path& d, const TrustedOverlayRouteReceipt& route) {
             // Here the stored checkpoint is sound in itself, with a hash that fits its new base.
             // It is refused because it is no longer the checkpoint the route carries.
             auto identity = internal::OverlayCheckpointIdentity::of(route.overlay);
             identity.baseGenerationID = hashOf("another generation");
             replaceFile(d / "checkpoint.json", TrustedCanonical::encode(identity.sealed()));
         },
         "corruptStore(\"overlay checkpoint substitution\")"},
        {"blank line between events",
         [](const fs::path& d, const auto&) {
             // Both events are intact and in order; the one extra line feed changes the bytes of
             // the log, and the digest covers the bytes rather than the events.
             const auto events = chainOf(2);
             replaceFile(d / "events.jsonl", TrustedCanonical::encode(events[0]) + "\n\n" +
                                                 TrustedCanonical::encode(events[1]) + "\n");
         },
         "corruptStore(\"overlay WAL digest\")"},
        {"log truncated",
         [](const fs::path& d, const auto&) {
             // One line is left where the checkpoint counts two, yet the refusal names the digest:
             // a log whose bytes do not match is reported as that before its lines are counted.
             replaceFile(d / "events.jsonl", TrustedCanonical::encode(chainOf(1)[0]) + "\n");
         },
         "corruptStore(\"overlay WAL digest\")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Route and view are built anew for each case and before the damage, so the refusals below
        // come from reading and not from building on a damaged overlay.
        const auto route = build(chainOf(2));
        const auto receipt = view(route);
        c.damage(overlayDirectory(route), route);
        // The four readers reach the same overlay from further and further out: by its checkpoint,
        // by the route's hash, by the view's hash, and by the full projection coordinate. An equal
        // outcome means that the outer ones pass the overlay's refusal on unchanged.
        EXPECT_EQ(outcomeOf([&] { Internals::readAndVerifyOverlay(*store, route.overlay); }), c.expected);
        EXPECT_EQ(outcomeOf([&] { Internals::readAndVerifyRoute(*store, route.routeHash); }), c.expected);
        EXPECT_EQ(outcomeOf([&] { Internals::readAndVerifyView(*store, receipt.viewHash); }), c.expected);
        EXPECT_EQ(outcomeOf([&] { store->verifyProjection({receipt.viewHash, generationID, route.routeHash}); }),
                  c.expected);
    }
}

// The logs are crafted so that the digest matches unless a case gives other bytes to digest.
// Without that, a wrong line or count would be refused as a digest mismatch and the later checks
// would never be reached.
TEST_F(ProtectedViewStoreOverlaysTest, AnEventLogIsReadLineByLineAgainstItsCheckpoint) {
    const auto events = chainOf(2);
    const std::string line0 = TrustedCanonical::encode(events[0]);
    const std::string line1 = TrustedCanonical::encode(events[1]);
    // A space after the opening brace leaves the JSON value the same but not its canonical bytes,
    // so the line decodes and is refused all the same.
    auto spaced = line0;
    spaced.insert(1, " ");
    auto outOfOrder = createDirectoryEvent(2, std::nullopt);  // sealed with its own, valid hash
    // After the log come the checkpoint's count and final event hash, then the bytes to digest and
    // the checkpoint hash, where {} means the ones that fit the log. In the limit case the log
    // holds six events and the count says six, so only the limit of five is left to refuse it. An
    // empty log must have no final event, and a log with events must name its last one.
    const struct {
        const char* name;
        std::string log;
        std::int64_t count;
        std::optional<std::string> finalEventHash;
        std::optional<std::string> digested;
        std::optional<std::string> checkpointHash;
        std::string expected;
    } cases[] = {
        {"a sound log", logOf(events), 2, events[1].eventHash, {}, {}, "ok"},
        {"no trailing line feed", line0 + "\n" + line1, 2, events[1].eventHash, {}, {}, "ok"},
        {"a line that is not an event", "{\"sequence\":1}\n", 1, {}, {}, {}, "corruptStore(\"overlay event\")"},
        {"a line that is not JSON", "not json\n", 1, {}, {}, {}, "corruptStore(\"overlay event\")"},
        {"a non-canonical line", spaced + "\n", 1, events[0].eventHash, {}, {}, "corruptStore(\"overlay event chain\")"},
        {"a first event of sequence 2", TrustedCanonical::encode(outOfOrder) + "\n", 1, outOfOrder.eventHash, {}, {},
         "corruptStore(\"overlay event chain\")"},
        {"events swapped", line1 + "\n" + line0 + "\n", 2, events[0].eventHash, {}, {},
         "corruptStore(\"overlay event chain\")"},
        {"fewer lines than counted", logOf(events), 3, events[1].eventHash, {}, {},
         "corruptStore(\"overlay WAL count\")"},
        {"more lines than counted", logOf(events), 1, events[1].eventHash, {}, {},
         "corruptStore(\"overlay WAL count\")"},
        {"more events than the limit", logOf(chainOf(6)), 6, chainOf(6).back().eventHash, {}, {},
         "corruptStore(\"overlay WAL count\")"},
        {"another final event", logOf(events), 2, events[0].eventHash, {}, {},
         "corruptStore(\"overlay final event\")"},
        {"a final event without events", "", 0, events[0].eventHash, {}, {}, "corruptStore(\"overlay final event\")"},
        {"no final event", logOf(events), 2, {}, {}, {}, "corruptStore(\"overlay final event\")"},
        {"a digest of other bytes", logOf(events), 2, events[1].eventHash, std::string("other"), {},
         "corruptStore(\"overlay WAL digest\")"},
        {"a checkpoint under a wrong hash", logOf(events), 2, events[1].eventHash, {}, hashOf("wrong"),
         "corruptStore(\"overlay checkpoint hash\")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto routeHash = craftRoute(c.log, c.count, c.finalEventHash, c.digested, c.checkpointHash);
        EXPECT_EQ(outcomeOf([&] { Internals::readAndVerifyRoute(*store, routeHash); }), c.expected);
    }
}

// A route names its overlay by ID, and the ID becomes a directory name: only
// a name the store could have drawn is looked up, so a sealed route cannot
// send the reader to a directory outside "overlays".
TEST_F(ProtectedViewStoreOverlaysTest, AnOverlayIDThatIsNoFreshUUIDIsNeverLookedUp) {
    // A directory that looks like a sealed overlay, next to the store's overlays.
    const auto genuine = build(chainOf(1));
    // Seen from "overlays", "../routes/decoy" leads exactly here, so the first ID below would
    // reach this directory if it were joined to the path unchecked.
    const fs::path outside = root() / "routes" / "decoy";
    // Without options the copy takes the files directly inside the directory, the seal included.
    // The refusal "unsealed overlay" expected below therefore shows that the decoy's seal was not
    // looked at.
    fs::copy(overlayDirectory(genuine), outside);
    ::chmod(outside.c_str(), 0700);
    // Besides the two names, the IDs miss the form of a UUID in one way each: 35 characters
    // instead of 36, the right length with hyphens only, and upper case letters. On a file system
    // that ignores case, the last would otherwise find the genuine directory.
    for (const std::string& overlayID :
         {std::string("../routes/decoy"), std::string("decoy"), genuine.overlay.overlayID.substr(0, 35),
          std::string(36, '-'), [&] {
              std::string upper = genuine.overlay.overlayID;
              // toupper is defined for values of unsigned char only, hence the cast before the
              // call.
              for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
              return upper;
          }()}) {
        SCOPED_TRACE(overlayID);
        // Checkpoint and route are sealed again around the changed ID, so their hashes fit and the
        // ID alone is left to be refused.
        auto identity = internal::OverlayCheckpointIdentity::of(genuine.overlay);
        identity.overlayID = overlayID;
        internal::OverlayRouteIdentity route;
        route.checkoutID = kCheckout;
        route.overlay = identity.sealed();
        const auto receipt = route.sealed();
        replaceFile(routeFile(receipt.routeHash), TrustedCanonical::encode(receipt));
        EXPECT_EQ(outcomeOf([&] { Internals::readAndVerifyRoute(*store, receipt.routeHash); }),
                  "corruptStore(\"unsealed overlay\")");
    }
}

}  // namespace orvel::trusted_core::protected_view_store_overlays_tests
