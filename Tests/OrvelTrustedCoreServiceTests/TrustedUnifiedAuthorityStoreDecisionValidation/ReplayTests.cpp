// The replay a decision stores: its key, cursor and result, a lifecycle
// reply bound to its one change, the chunks only reads and writes have, the
// retention each operation's reply must have, and the exact coordinate of a
// read reply.

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityStore/TrustedUnifiedAuthorityStore.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedCanonical.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedReadReplayCoordinate.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedRebindReplayPayload.hpp"
#include "OrvelTrustedCoreServiceTests/TrustedUnifiedAuthorityStoreDecisionValidation/TrustedUnifiedAuthorityStoreDecisionValidationTesting.hpp"
#include "OrvelTrustedCoreServiceTests/UnifiedRecordTestSupport.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneOperation.hpp"

namespace orvel::trusted_core_service {
namespace trusted_unified_authority_store_decision_validation_tests {

// Checks what may be stored as the reply to a request, from the outside in: first that key, digest
// and result belong together, then the binding of lifecycle replies, the chunk rule, the retention
// table and the payload of reads. Tables of mutated decisions go through the full decision check,
// while the chunk and retention tests call single validators of Store, which lets them cross each
// operation with each value. Expected results are texts, "passes" or the exact refusal, so the
// order of checks matters wherever a decision has two faults.
TEST(TrustedUnifiedAuthorityStoreDecisionValidation, ReplayTupleCursorAndResultFaults) {
    // Names the shared preparation builder; its reply carries the provisional group, which the
    // rows below break up, mix with the mount group or put on a failed result.
    const auto preparation = keyedPreparation;
    // A lookup must be retained until expiry, so this pairing fits the retention table and leaves
    // each mutation as the reason for refusal.
    const auto lookup = [] { return keyed("view.lookup", Retention::retainedUntilExpiry); };
    // Three levels show in the expected texts: missing parts give "replay tuple", malformed parts
    // give their field path, and a cursor or stable identifier of the wrong shape gives texts of
    // its own. The limits depend on retention too: 1025 payload bytes are too many for a
    // recomputable read, while the lookup row goes to 4097 before it expects a refusal.
    expectRows({
        {"key without digest, its operation unchecked", lookup,
         [](Decision& d) {
             // Leaves a key without its digest, which is refused before the key's own fields are
             // looked at.
             d.replayDigest.reset();
             // A second fault on purpose. An empty operation would give replayKey.operation if the
             // key were checked first, so the expected tuple text fixes the order of the two
             // checks.
             d.replayKey->operation = "";
         },
         invalid("replay tuple")},
        {"digest without key", bare, [](Decision& d) { d.replayDigest = repeated('8'); }, invalid("replay tuple")},
        {"key without result", lookup, [](Decision& d) { d.replayResult.reset(); }, invalid("replay tuple")},
        {"acknowledgement beside a stored reply", lookup,
         [](Decision& d) { d.replayAcknowledgement = acknowledgement().replayAcknowledgement; },
         invalid("replay acknowledgement")},
        {"recovery identity", lookup, [](Decision& d) { d.replayKey->recoveryIdentityHash = "7"; },
         invalid("replayKey.recoveryIdentityHash")},
        {"operation", lookup, [](Decision& d) { d.replayKey->operation = "view lookup"; },
         invalid("replayKey.operation")},
        {"stable identifier", lookup, [](Decision& d) { d.replayKey->stableID = ".x"; },
         invalid("replayKey.stableID")},
        {"chunk 3 of a create", [] { return keyed("overlay.create", Retention::retainedUntilAcknowledged); },
         [](Decision& d) { d.replayKey->chunkIndex = 3; }, invalid("replayKey.chunkIndex")},
        {"negative chunk of a write", [] { return keyed("overlay.write", Retention::retainedUntilAcknowledged); },
         [](Decision& d) { d.replayKey->chunkIndex = -1; }, invalid("replayKey.chunkIndex")},
        {"negative chunk of a read", keyedRead, [](Decision& d) { d.replayKey->chunkIndex = -1; },
         invalid("replayKey.chunkIndex")},
        {"stable identifier not a request identifier", lookup,
         [](Decision& d) { d.replayKey->stableID = "request-1"; }, "invalidReplayCursor"},
        {"cursor not a request identifier", lookup, [](Decision& d) { d.replayCursorRequestID = "lookup-1"; },
         "invalidReplayCursor"},
        {"cursor of upper-case hex", lookup,
         [](Decision& d) { d.replayCursorRequestID = "request-1700000000000-" + repeated('A'); },
         "invalidReplayCursor"},
        {"cursor outside the identifier grammar", lookup, [](Decision& d) { d.replayCursorRequestID = "bad id"; },
         "wire invalid replay requestID"},
        {"replay digest", lookup, [](Decision& d) { d.replayDigest = repeated('8', 63); }, invalid("replayDigest")},
        {"empty message", lookup, [](Decision& d) { d.replayResult->message.clear(); }, invalid("replay result")},
        {"message of 1025 bytes", lookup, [](Decision& d) { d.replayResult->message = repeated('m', 1025); },
         invalid("replay result")},
        {"message not UTF-8", lookup, [](Decision& d) { d.replayResult->message = "ok\xff"; },
         invalid("replay result")},
        {"payload of 4097 bytes", lookup, [](Decision& d) { d.replayResult->payload = Bytes(4097, 1); },
         invalid("replay result")},
        {"recomputable payload of 1025 bytes", keyedRead,
         [](Decision& d) { d.replayResult->payload = Bytes(1025, 1); }, invalid("replay result")},
        {"success with a code", lookup, [](Decision& d) { d.replayResult->code = "busy"; },
         invalid("replay result status")},
        {"failure without a code", lookup, [](Decision& d) { d.replayResult->ok = false; },
         invalid("replay result status")},
        {"code grammar", lookup,
         [](Decision& d) {
             // A failed result needs a code and a successful one may not have any, so the status
             // is flipped before the code is set.
             d.replayResult->ok = false;
             // The space breaks the code's grammar. Status and code now agree, which takes the
             // refusal past the status check to the code itself.
             d.replayResult->code = "bad code";
         },
         invalid("replayResult.code")},
        {"half a mount group", [] { return keyedLifecycle(Kind::mount); },
         [](Decision& d) { d.replayResult->rebindCapability.reset(); }, invalid("mount replay tuple")},
        {"failed result with code and the mount group", [] { return keyedLifecycle(Kind::mount); },
         [](Decision& d) {
             // The mount group stays complete while the result turns into a failure: a failed
             // reply may not hand out mount authority.
             d.replayResult->ok = false;
             // Without a code the result would be refused earlier in kind, as "replay result
             // status", and not for the mount group.
             d.replayResult->code = "refused";
         },
         invalid("mount replay status")},
        {"mount incarnation", [] { return keyedLifecycle(Kind::mount); },
         [](Decision& d) { d.replayResult->mountIncarnationID = "2"; }, invalid("replayResult.mountIncarnationID")},
        {"half a provisional group", preparation,
         [](Decision& d) { d.replayResult->provisionalAbortCapability.reset(); }, invalid("provisional replay tuple")},
        {"both groups", preparation,
         [](Decision& d) {
             // All four mount fields are filled in, because a partial group is refused as "mount
             // replay tuple". Only with both groups complete does the rule that a reply carries
             // one of them at most come into play.
             d.replayResult->mountID = "mount-1";
             d.replayResult->mountIncarnationID = repeated('2');
             d.replayResult->rebindCapability = repeated('5');
             d.replayResult->activePeerSessionBindingHash = repeated('3');
         },
         invalid("replay authority tuple")},
        {"failed result with the provisional group", preparation,
         [](Decision& d) {
             // The same rule as for the mount group, with its own text: provisional capabilities
             // may not travel on a failure, even one with a valid code.
             d.replayResult->ok = false;
             d.replayResult->code = "refused";
         },
         invalid("provisional replay status")},
        {"provisional mount", preparation, [](Decision& d) { d.replayResult->provisionalMountID = "+m"; },
         invalid("replayResult.provisionalMountID")},
        {"provisional commit capability", preparation,
         [](Decision& d) { d.replayResult->provisionalCommitCapability = "c"; },
         invalid("replayResult.provisionalCommitCapability")},
        {"provisional expiry 0", preparation, [](Decision& d) { d.replayResult->provisionalExpiresAtMilliseconds = 0; },
         invalid("provisional expiry")},
        {"unkeyed cursor", bare, [](Decision& d) { d.replayCursorRequestID = kRequestID; }, invalid("replay cursor")},
        {"unkeyed retention", bare, [](Decision& d) { d.replayRetention = Retention::recomputableRead; },
         invalid("unkeyed replay retention")},
        {"acknowledged key's chunk", acknowledgement,
         [](Decision& d) { d.replayAcknowledgement->key.chunkIndex = -1; },
         invalid("replayAcknowledgement.key.chunkIndex")},
        {"acknowledged key's operation", acknowledgement,
         [](Decision& d) { d.replayAcknowledgement->key.operation = ""; },
         invalid("replayAcknowledgement.key.operation")},
        {"acknowledged digest", acknowledgement, [](Decision& d) { d.replayAcknowledgement->digest = "8"; },
         invalid("replayAcknowledgement.digest")},
    });
}

// A lifecycle reply is compared with the change stored beside it. Key operation, message,
// capabilities, lease, expiry and view must all tell the same story, since a replayed reply stands
// in for the change that was really made.
TEST(TrustedUnifiedAuthorityStoreDecisionValidation, LifecycleRepliesBindToTheirOneChange) {
    // Turns a kind into a builder, so each row gets a new keyed decision for that kind; the kind
    // is copied because the inner lambda outlives the call.
    const auto of = [](Kind kind) { return [kind] { return keyedLifecycle(kind); }; };
    // The payload rule differs by kind: mount and release replies may have none, acquire and renew
    // carry a lease payload, and rebind carries its own record. An acquire must also answer with
    // the decision's expected view, whereas the renew row only shows that its view must be well
    // formed.
    expectRows({
        {"acquire answered otherwise", of(Kind::acquire), [](Decision& d) { d.replayResult->message = "acquire-granted"; },
         invalid("lifecycle replay operation")},
        {"acquire under the renew key", of(Kind::acquire),
         [](Decision& d) { d.replayKey->operation = "lifecycle.renew"; }, invalid("lifecycle replay operation")},
        {"two lifecycles", of(Kind::acquire),
         [](Decision& d) {
             // A release of another lease is no duplicate of the acquire, so the refusal comes
             // from the count: a lifecycle reply answers exactly one change.
             auto other = lifecycle(Kind::release);
             other.leaseID = "lease-2";
             d.lifecycles.push_back(other);
         },
         invalid("lifecycle replay binding")},
        {"no lifecycle", of(Kind::release), [](Decision& d) { d.lifecycles.clear(); },
         invalid("lifecycle replay binding")},
        {"reply with the provisional group", of(Kind::release),
         [](Decision& d) { d.replayResult = keyedPreparation().replayResult; },
         invalid("lifecycle replay binding")},
        {"mount reply naming another mount", of(Kind::mount), [](Decision& d) { d.replayResult->mountID = "mount-2"; },
         invalid("mount replay binding")},
        {"mount reply with another capability", of(Kind::mount),
         [](Decision& d) { d.replayResult->rebindCapability = repeated('0'); }, invalid("mount replay binding")},
        {"mount reply with another peer", of(Kind::mount),
         [](Decision& d) { d.replayResult->activePeerSessionBindingHash = repeated('0'); },
         invalid("mount replay binding")},
        {"mount reply with a payload", of(Kind::mount), [](Decision& d) { d.replayResult->payload = bytesOf("{}"); },
         invalid("mount replay binding")},
        {"rebind reply with the mount group", of(Kind::rebind),
         [](Decision& d) {
             // The group is complete and would pass as a tuple; it is refused because it does not
             // belong on a rebind reply.
             d.replayResult->mountID = "mount-1";
             d.replayResult->mountIncarnationID = repeated('2');
             d.replayResult->rebindCapability = repeated('5');
             d.replayResult->activePeerSessionBindingHash = repeated('3');
         },
         invalid("rebind replay binding")},
        {"rebind reply with another receipt", of(Kind::rebind),
         [](Decision& d) {
             // Written by the canonical encoder from well-formed digests, so a value that differs
             // from the change is at fault, not the encoding.
             d.replayResult->payload = bytesOf(TrustedUnifiedCanonical::data(
                 TrustedUnifiedRebindReplayPayload{repeated('6'), repeated('3'), repeated('0')}));
         },
         invalid("rebind replay payload")},
        {"rebind reply under another request", of(Kind::rebind),
         [](Decision& d) { d.replayKey->stableID = "request-1700000000001-" + repeated('a'); },
         invalid("rebind replay payload")},
        {"acquire reply of another view", of(Kind::acquire),
         [](Decision& d) { d.replayResult->payload = leasePayload(repeated('1')); }, invalid("acquire replay view")},
        {"acquire reply of another expiry", of(Kind::acquire),
         [](Decision& d) { d.replayResult->payload = leasePayload(d.expectedViewHash, kExpiry + 1); },
         invalid("lease replay payload")},
        {"acquire reply of another lease", of(Kind::acquire),
         [](Decision& d) { d.replayResult->payload = leasePayload(d.expectedViewHash, kExpiry, "lease-2"); },
         invalid("lease replay payload")},
        {"acquire reply not canonical", of(Kind::acquire),
         [](Decision& d) {
             // The space after the first colon is legal JSON but not canonical. The view is taken
             // from the decision, so the payload is refused for its bytes and not for naming
             // another view.
             d.replayResult->payload = bytesOf("{\"expiresAtMilliseconds\": 1700000060000,\"leaseID\":\"lease-1\","
                                               "\"viewHash\":\"" + d.expectedViewHash + "\"}");
         },
         invalid("lease replay payload")},
        {"acquire reply not JSON", of(Kind::acquire), [](Decision& d) { d.replayResult->payload = bytesOf("lease"); },
         invalid("lease replay payload")},
        {"renew reply of no view", of(Kind::renew), [](Decision& d) { d.replayResult->payload = leasePayload("view"); },
         invalid("renew replay view")},
        {"release reply with a payload", of(Kind::release),
         [](Decision& d) { d.replayResult->payload = bytesOf("x"); }, invalid("release replay binding")},
    });

    // These kinds have no stored reply at all, so even the unmodified decision is refused, with
    // one text for the three of them.
    for (const Kind kind : {Kind::detach, Kind::close, Kind::revoke}) {
        Decision d = keyedLifecycle(kind);
        // The kind is printed on failure because the loop would otherwise not show which of them
        // went wrong.
        EXPECT_EQ(decisionOutcome(d), invalid("unsupported lifecycle replay operation"))
            << TrustedUnifiedEnumText<Kind>::text(kind);
    }

    // Reached directly only: a chunked lifecycle key is refused by the key check first.
    const Decision acquire = keyedLifecycle(Kind::acquire);
    // The key is copied because the decision is const; its result and lifecycles are passed on
    // unchanged.
    TrustedUnifiedReplayKey chunked = *acquire.replayKey;
    // Any chunk but 0 will do: a lifecycle reply is never split, and the binding check holds to
    // that without relying on the key check.
    chunked.chunkIndex = 1;
    EXPECT_EQ(outcome([&] {
                  // The view is handed over separately because an acquire reply is compared with
                  // it.
                  Store::validateLifecycleReplayBinding(chunked, *acquire.replayResult, acquire.lifecycles,
                                                        acquire.expectedViewHash);
              }),
              invalid("lifecycle replay binding"));
}

// Runs the key check over each operation with four chunk numbers, so an operation added to the
// data-plane list is taken to be unchunked until this test says otherwise.
TEST(TrustedUnifiedAuthorityStoreDecisionValidation, OnlyReadsAndWritesAreChunked) {
    // One lifecycle and one sync name are added by hand, since they follow rules of their own
    // beside the data-plane names appended below.
    std::vector<std::string> operations = {"lifecycle.acquire", "sync.push"};
    for (const auto operation : trusted_ipc::allTrustedXPCDataPlaneOperations()) {
        operations.emplace_back(trusted_ipc::wireText(operation));
    }
    for (const auto& operation : operations) {
        // The expectation is spelled out by wire name, not asked of the code under test, so a
        // change there cannot silently change the expected result as well.
        const bool chunked = operation == "handle.read" || operation == "overlay.write";
        // Calls the key validator alone. That allows operations such as the replay
        // acknowledgement, which could not get through the retention check.
        const auto check = [&](std::int64_t chunk) {
            return outcome([&] {
                // The last argument is the prefix of the refusal path, which is why a bad chunk
                // reads key.chunkIndex here and replayKey.chunkIndex in a whole decision.
                Store::validateReplayKey(TrustedUnifiedReplayKey{repeated('7'), operation, "stable-1", chunk}, "key");
            });
        };
        // Chunk 0 is how an unchunked request is written, so it must pass for each operation.
        EXPECT_EQ(check(0), "passes") << operation;
        // Only a read or a write may go beyond 0; for example 3 passes for overlay.write and is
        // refused for sync.push.
        EXPECT_EQ(check(3), chunked ? "passes" : invalid("key.chunkIndex")) << operation;
        // Being chunked does not permit negative numbers, so reads and writes are refused here
        // too.
        EXPECT_EQ(check(-1), invalid("key.chunkIndex")) << operation;
        // The smallest 64-bit value has no positive counterpart, so a check that negated the
        // number or took its absolute value would overflow on it.
        EXPECT_EQ(check(std::numeric_limits<std::int64_t>::min()), invalid("key.chunkIndex")) << operation;
    }
}

// The retention each data-plane operation's stored reply must have, and the
// text of its refusal.
struct RetentionRule {
    // The single retention that is accepted; the test expects each other one to be refused.
    Retention required;
    // The bare label, which the caller wraps with invalid() to get the full text.
    const char* text;
};

// The expected table, written out separately from the validator so that the two can disagree. It
// falls into queries, mutations, reads and the rest.
RetentionRule ruleOf(trusted_ipc::TrustedXPCDataPlaneOperation operation) {
    using Op = trusted_ipc::TrustedXPCDataPlaneOperation;
    switch (operation) {
        case Op::checkCartridge:
        case Op::lookup:
        case Op::enumerate:
        case Op::attributes:
        case Op::statistics: return {Retention::retainedUntilExpiry, "query replay retention"};
        // Mutations are kept until acknowledged, not until a time limit, so their stored reply
        // does not go by expiry as a query's does.
        case Op::create:
        case Op::remove:
        case Op::rename:
        case Op::write:
        case Op::truncate: return {Retention::retainedUntilAcknowledged, "mutation replay retention"};
        // A read stands alone: its reply is marked recomputable and carries a coordinate in place
        // of a larger result.
        case Op::read: return {Retention::recomputableRead, "read replay retention"};
        // Takes in the remaining data-plane operations. acknowledgeReplay would land here too, but
        // the test handles it before asking for a rule. A new operation also falls through to this
        // line, so check whether until-expiry is right for it.
        default: return {Retention::retainedUntilExpiry, "lifecycle replay retention"};
    }
}

// Crosses each data-plane operation with the listed retentions, then does the same for lifecycle,
// sync and unknown names, which are not part of the enumeration.
TEST(TrustedUnifiedAuthorityStoreDecisionValidation, RetentionFollowsTheOperationTable) {
    const std::vector<Retention> retentions = {Retention::retainedUntilExpiry, Retention::recomputableRead,
                                               Retention::retainedUntilAcknowledged};
    TrustedUnifiedReplayResult ok;
    ok.ok = true;
    ok.message = "ok";
    // One result serves all operations. A read passes only with a valid coordinate as payload, and
    // the others are not refused for having one in this check.
    ok.payload = coordinateBytes(coordinate());
    // Goes straight to the retention validator, so no key, digest or lifecycle has to fit the
    // operation under test.
    const auto retention = [&](const std::string& operation, Retention r, const TrustedUnifiedReplayResult& result) {
        return outcome([&] { Store::validateReplayRetention(operation, r, result); });
    };

    for (const auto operation : trusted_ipc::allTrustedXPCDataPlaneOperations()) {
        const std::string text(trusted_ipc::wireText(operation));
        for (const Retention r : retentions) {
            std::string expected;
            // An acknowledgement may not itself be stored as a reply, or it would need
            // acknowledging in turn. It is refused under each retention, so the table is not
            // consulted.
            if (operation == trusted_ipc::TrustedXPCDataPlaneOperation::acknowledgeReplay) {
                expected = invalid("recursive replay acknowledgement");
            } else {
                const RetentionRule rule = ruleOf(operation);
                // For handle.read, recomputableRead gives "passes" and the other two give the text
                // "read replay retention".
                expected = r == rule.required ? "passes" : invalid(rule.text);
            }
            EXPECT_EQ(retention(text, r, ok), expected) << text << " " << TrustedUnifiedEnumText<Retention>::text(r);
        }
    }

    for (const Retention r : retentions) {
        // Differs from the table above although the text is the same: a "lifecycle." name must be
        // kept until acknowledged, while the lifecycle operations of the data plane are kept until
        // expiry.
        const std::string expectedLifecycle =
            r == Retention::retainedUntilAcknowledged ? "passes" : invalid("lifecycle replay retention");
        EXPECT_EQ(retention("lifecycle.acquire", r, ok), expectedLifecycle);
        const std::string expectedSync =
            r == Retention::retainedUntilAcknowledged ? "passes" : invalid("sync replay retention");
        EXPECT_EQ(retention("sync.push", r, ok), expectedSync);
        // Near misses: a bare "lifecycle" or "sync" without a dotted remainder, a known name in
        // the wrong case, and an empty one. Each is refused as an operation whatever the
        // retention, so none is matched loosely.
        for (const char* unknown : {"volume.read", "lifecycle", "sync", "handle.READ", ""}) {
            EXPECT_EQ(retention(unknown, r, ok), invalid("replay operation")) << unknown;
        }
    }

    // The retention below is the right one for sync, so the refusal can only come from the mount
    // identifier added to the result.
    TrustedUnifiedReplayResult mounted = ok;
    mounted.mountID = "mount-1";
    EXPECT_EQ(retention("sync.push", Retention::retainedUntilAcknowledged, mounted), invalid("sync replay retention"));
    // Built from the plain result, not from the mounted one, so that each group is refused on its
    // own account. One field of the group is enough.
    TrustedUnifiedReplayResult provisionalReply = ok;
    provisionalReply.provisionalID = "provisional-1";
    EXPECT_EQ(retention("sync.push", Retention::retainedUntilAcknowledged, provisionalReply),
              invalid("sync replay retention"));
}

// Each row rewrites a valid coordinate and stores it as the payload of a read; whatever is wrong
// with it, the refusal has the same text and names no field.
TEST(TrustedUnifiedAuthorityStoreDecisionValidation, ReadRepliesCarryAnExactCoordinate) {
    using Coordinate = TrustedUnifiedReadReplayCoordinate;
    struct Row {
        const char* name;
        std::function<void(Coordinate&)> mutate;
        // A flag is enough in place of an expected text, because all refusals in this table share
        // one.
        bool passes;
    };
    // The two offset rows meet at the 64-bit limit, assuming a length of 16: max - 16 ends exactly
    // at max and passes, while max - 15 would end at max + 1, which wraps to 0. The identifier row
    // sets logicalID and handleID alike, so that the grammar fails and not their equality.
    const std::vector<Row> rows = {
        {"as built", [](Coordinate&) {}, true},
        {"inode 2, length 4096", [](Coordinate& c) { c.inode = 2; c.length = 4096; }, true},
        {"range ending at the largest offset",
         [](Coordinate& c) { c.offset = std::numeric_limits<std::uint64_t>::max() - 16; }, true},
        {"inode 1", [](Coordinate& c) { c.inode = 1; }, false},
        {"handle differs", [](Coordinate& c) { c.handleID = "item-2"; }, false},
        {"length 4097", [](Coordinate& c) { c.length = 4097; }, false},
        {"negative length", [](Coordinate& c) { c.length = -1; }, false},
        {"range past 64 bits", [](Coordinate& c) { c.offset = std::numeric_limits<std::uint64_t>::max() - 15; }, false},
        {"view", [](Coordinate& c) { c.viewHash = "1"; }, false},
        {"generation", [](Coordinate& c) { c.generationID = repeated('E'); }, false},
        {"result digest", [](Coordinate& c) { c.resultDigest = ""; }, false},
        {"logical identifier", [](Coordinate& c) { c.logicalID = c.handleID = "item..1"; }, false},
    };
    for (const auto& row : rows) {
        // A new coordinate for each row, so no mutation carries over into the next.
        Coordinate c = coordinate();
        row.mutate(c);
        Decision d = keyedRead();
        // Encoded again after the mutation, so the bytes stay canonical and only the values are
        // judged.
        d.replayResult->payload = coordinateBytes(c);
        EXPECT_EQ(decisionOutcome(d), row.passes ? "passes" : invalid("read replay coordinate")) << row.name;
    }

    Decision spaced = keyedRead();
    std::string bytes = TrustedUnifiedCanonical::data(coordinate());
    // Puts a space behind the opening character. The values are untouched and it still parses as
    // JSON, but the bytes no longer equal the canonical form.
    bytes.insert(1, " ");
    spaced.replayResult->payload = bytesOf(bytes);
    EXPECT_EQ(decisionOutcome(spaced), invalid("read replay coordinate"));
    Decision empty = keyedRead();
    // A successful read may not leave its coordinate out; an empty payload is refused like a wrong
    // one.
    empty.replayResult->payload.clear();
    EXPECT_EQ(decisionOutcome(empty), invalid("read replay coordinate"));

    Decision failed = keyed("handle.read", Retention::recomputableRead);
    // With a code set as well, the status check is satisfied and the payload is what remains to be
    // refused.
    failed.replayResult->ok = false;
    failed.replayResult->code = "not-found";
    // The coordinate is valid, yet it describes a result that a failed read does not have, so it
    // gets a text of its own.
    failed.replayResult->payload = coordinateBytes(coordinate());
    EXPECT_EQ(decisionOutcome(failed), invalid("read replay error payload"));
}

}  // namespace trusted_unified_authority_store_decision_validation_tests
}  // namespace orvel::trusted_core_service
