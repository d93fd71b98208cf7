/*
 * Answers view-plane requests against a single resolved view: node lookup and attributes,
 * directory pages, volume statistics and synchronize, with file open, close and read dispatched
 * from here too. A request has its view resolved first, is then checked against the store's replay
 * record, and is decoded and handed to its handler if no earlier answer exists. The lookup,
 * attributes, enumerate, statistics and synchronize handlers read their data, encode a wire value
 * and finish in commitControlResult under the request's replay key, so a resent request gets the
 * recorded answer. Enumeration also uses an optional cursor cache, which saves rereading a listing
 * from its start but does not decide what a page contains. The remaining helpers build wire nodes,
 * directory verifiers, successor lease IDs and modification times.
 */
#include "OrvelTrustedCoreService/TrustedNativeUnifiedProtectedCoreAuthority/TrustedNativeUnifiedProtectedCoreAuthority.hpp"

#include <algorithm>
#include <charconv>
#include <exception>
#include <limits>
#include <new>
#include <utility>
#include <vector>

#include "OrvelTrustedCoreService/TrustedNativeUnifiedProtectedCoreAuthority/TrustedNativeEnumerationCursorCache.hpp"
#include "OrvelTrustedIPC/TrustedIPCValidationSupport/TrustedIPCSHA256.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedDirectoryPage.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeStatistics.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedXPCVolumeWireCodec.hpp"
#include "OrvelTrustedIPC/TrustedWireAuthorityIdentity/TrustedDurabilityReceipt.hpp"

namespace orvel::trusted_core_service {

namespace {

using trusted_ipc::TrustedXPCDataPlaneErrorCode;
using trusted_ipc::TrustedXPCDataPlaneFailure;
using trusted_ipc::TrustedXPCDataPlaneOperation;
using trusted_ipc::TrustedXPCVolumeWireCodec;

TrustedXPCDataPlaneFailure composedFailure(TrustedXPCDataPlaneErrorCode code) { return TrustedXPCDataPlaneFailure(code); }

// Wire modes: the record's own mode bits are not served.
constexpr std::uint32_t kComposedReadsDirectoryMode = 0700;
constexpr std::uint32_t kComposedReadsFileMode = 0600;

// The view store's bound on the records of one generation, as an unsigned
// count (a negative limit bounds nothing above 0).
std::uint64_t composedReadsGenerationEntryBound(const trusted_core::TrustedProtectedViewStore& projection) {
    // The clamp has to come before the cast: -1 cast directly would become 18446744073709551615,
    // and the cookie check in composedEnumerate would then let any cookie through.
    return static_cast<std::uint64_t>(std::max<std::int64_t>(projection.limits().maximumGenerationEntries, 0));
}

// The wire node of `record` whose parent has `parentInode`.
trusted_ipc::TrustedVolumeNode composedReadsNodeOf(const trusted_core::TrustedNodeRecord& record,
                                                   std::uint64_t parentInode,
                                                   const trusted_ipc::TrustedXPCDataPlaneRequest& request,
                                                   const trusted_ipc::TrustedXPCDataPlaneScope& scope) {
    // Any kind other than directory is put on the wire as a file, with the file mode.
    const bool directory = record.kind == trusted_core::TrustedNodeKind::directory;
    trusted_ipc::TrustedVolumeNode node;
    node.inode = record.metadata.inode;
    node.sessionID = request.fields().sessionID;
    node.mountID = scope.mountID;
    // The wire handle is the record's logical ID. That is why handles arriving in payloads can be
    // given straight to the projection's lookup, attributes and enumeration calls without a
    // translation table.
    node.handleID = record.logicalID;
    node.leaseID = scope.leaseID;
    node.viewHash = scope.viewHash;
    node.generationID = scope.generationID;
    // The parent's inode is passed in instead of read here, so a directory page can read it once
    // and reuse it for its entries.
    node.parentInode = parentInode;
    node.parentHandleID = record.parentLogicalID;
    node.name = record.name;
    node.kind = directory ? trusted_ipc::TrustedVolumeNodeKind::directory : trusted_ipc::TrustedVolumeNodeKind::file;
    // A negative stored size is served as 0; cast without the clamp it would appear as an enormous
    // unsigned size.
    node.size = static_cast<std::uint64_t>(std::max<std::int64_t>(record.size, 0));
    node.itemVersion = record.itemVersion;
    node.contentDigest = record.contentDigest;
    node.mode = directory ? kComposedReadsDirectoryMode : kComposedReadsFileMode;
    node.createdMilliseconds = record.metadata.createdMilliseconds;
    node.modifiedMilliseconds = record.metadata.modifiedMilliseconds;
    return node;
}

// Where one "view.enumerate" page starts and what it has gathered.
struct ComposedReadsListingWalk {
    // Number of entries known to lie before the walk's position, never more than the cookie. It
    // ends up equal to the cookie if the listing reaches that far, and stays below it if the
    // listing is shorter.
    std::uint64_t skipped = 0;
    // Where the next projection call continues; empty means from the start of the listing.
    std::optional<trusted_core::TrustedProjectionEnumerationCursor> cursor;
    // The page's records in listing order. The index matters: the record at index i is given the
    // wire cookie cookie + i + 1.
    std::vector<trusted_core::TrustedNodeRecord> collected;
};

// Reads the listing of `directoryHandleID` from the walk's position on until
// `limit` records past `cookie` are collected or the listing ends. Each
// projection call asks for no more than the records still to skip and to
// collect, and never for more than one projection page.
void composedReadsWalkListing(ComposedReadsListingWalk& walk, const trusted_core::TrustedProtectedViewStore& projection,
                              const trusted_core::TrustedProjectionViewCoordinate& view,
                              const std::string& directoryHandleID, std::uint64_t cookie, std::size_t limit) {
    constexpr auto pageBound =
        static_cast<std::uint64_t>(trusted_core::TrustedProtectedViewStore::maximumProjectionEnumerationPage);
    while (walk.collected.size() < limit) {
        // cookie is at most the generation bound and limit at most a few
        // entries: the sum cannot overflow.
        const std::uint64_t wanted = (cookie - walk.skipped) + (limit - walk.collected.size());
        // The subtraction above cannot wrap, because skipped either counts up and stops at the
        // cookie or is set equal to it. With cookie 5 and limit 3 the first call asks for 8
        // records; if it brings 6, five are skipped and one is collected, and the next call asks
        // for 2.
        const auto pageLimit = static_cast<std::int64_t>(std::min(wanted, pageBound));
        trusted_core::TrustedProjectionEnumerationPage page =
            projection.projectionEnumerate(view, directoryHandleID, walk.cursor, pageLimit);
        for (trusted_core::TrustedNodeRecord& record : page.entries) {
            // Skipping comes before collecting, so a single projection page can finish the skip
            // and begin the collection.
            if (walk.skipped < cookie) {
                ++walk.skipped;
            } else if (walk.collected.size() < limit) {
                // The record is moved out of a page that is discarded after this round. The size
                // test before it keeps the result within the limit even if a page holds more
                // records than were asked for.
                walk.collected.push_back(std::move(record));
            }
        }
        // When the listing ends early the walk simply stops, possibly with skipped still below the
        // cookie; the caller has to compare the two. The cursor is not stored on a full page
        // either, since composedEnumerate builds the position to remember from the last collected
        // record.
        if (walk.collected.size() >= limit || !page.nextCursor) break;
        walk.cursor = std::move(page.nextCursor);
    }
}

}  // namespace

// composedEnumerate tests its cache pointer before use, so running without a cache costs longer
// walks but leaves the pages unchanged.
std::shared_ptr<TrustedNativeEnumerationCursorCache>
TrustedNativeUnifiedProtectedCoreAuthority::makeEnumerationCursorCache() {
    return std::make_shared<TrustedNativeEnumerationCursorCache>();
}

// The order of steps matters: the view is resolved before the replay record is consulted, so a
// recorded answer is not returned to a request whose scope resolveBoundView refuses. Anything
// thrown on the way, by decoding and by the handlers as well, passes through the one catch at the
// end.
trusted_ipc::TrustedXPCDataPlaneReply TrustedNativeUnifiedProtectedCoreAuthority::handleComposedDataPlane(
    const trusted_ipc::TrustedXPCDataPlaneRequest& request, TrustedXPCDataPlaneOperation operation,
    const trusted_ipc::TrustedXPCPeerAuthorityContext& peerAuthority) {
    try {
        if (!projection_) throw composedFailure(TrustedXPCDataPlaneErrorCode::unavailable);
        const std::optional<trusted_ipc::TrustedXPCDataPlaneScope> scope = request.scope();
        if (!scope) throw composedFailure(TrustedXPCDataPlaneErrorCode::staleLease);
        // The clock is read once, and the same instant is used to resolve the view and passed on
        // to the handlers.
        const std::int64_t now = clock_();
        const std::string& recoveryIdentityHash = peerAuthority.recoveryIdentityHash;
        TrustedUnifiedPublishedView view =
            store_->resolveBoundView(*scope, request.peerSessionBindingHash(), recoveryIdentityHash, now, false);
        // The chunk index is part of the key, so chunks 0 and 1 sent under one request ID have
        // separate recorded answers.
        TrustedUnifiedReplayKey key{recoveryIdentityHash, request.operation(), request.requestID(),
                                    request.fields().chunkIndex};

        // A hit returns before the payload is decoded or a handler runs, so a repeated request is
        // not carried out a second time.
        if (const auto replay = store_->replay(key, request.replayDigest(), request.requestID())) {
            // A replayed read takes its own path, which is given the projection as well as the
            // record; the other operations are answered from the recorded fields alone.
            if (operation == TrustedXPCDataPlaneOperation::read) return replayRead(request, *replay, *projection_);
            std::optional<TrustedXPCDataPlaneErrorCode> code;
            // The code stays empty when the record holds none, as distinct from a record that
            // names one.
            if (replay->code) code = trusted_ipc::parseTrustedXPCDataPlaneErrorCode(*replay->code);
            return trusted_ipc::TrustedXPCDataPlaneReply(request, replay->ok, code, replay->message, true,
                                                         replay->payload, std::nullopt, std::nullopt);
        }

        // The coordinate must be built before the next statement, which moves the view away. The
        // key is moved there too, so the replay lookup has to come first.
        const trusted_core::TrustedProjectionViewCoordinate coordinate{view.viewHash, view.generationID,
                                                                       view.routeHash};
        const ComposedRequest composed{request, *scope,      std::move(view),      coordinate,
                                       std::move(key), now, recoveryIdentityHash, *projection_};
        // The payload type is chosen by the operation, so decoding happens inside the selected
        // case; a payload that fails to decode never reaches its handler.
        switch (operation) {
            case TrustedXPCDataPlaneOperation::lookup:
                return composedLookup(composed,
                                      TrustedXPCVolumeWireCodec::decodeRequest<trusted_ipc::TrustedLookupPayload>(request));
            case TrustedXPCDataPlaneOperation::enumerate:
                return composedEnumerate(
                    composed, TrustedXPCVolumeWireCodec::decodeRequest<trusted_ipc::TrustedEnumeratePayload>(request));
            case TrustedXPCDataPlaneOperation::attributes:
                return composedAttributes(
                    composed, TrustedXPCVolumeWireCodec::decodeRequest<trusted_ipc::TrustedAttributesPayload>(request));
            case TrustedXPCDataPlaneOperation::statistics:
                return composedStatistics(
                    composed, TrustedXPCVolumeWireCodec::decodeRequest<trusted_ipc::TrustedAccessPayload>(request));
            case TrustedXPCDataPlaneOperation::synchronize:
                return composedSynchronize(
                    composed, TrustedXPCVolumeWireCodec::decodeRequest<trusted_ipc::TrustedSynchronizePayload>(request));
            case TrustedXPCDataPlaneOperation::openFile:
                return openFile(composed,
                                TrustedXPCVolumeWireCodec::decodeRequest<trusted_ipc::TrustedOpenPayload>(request));
            case TrustedXPCDataPlaneOperation::closeFile:
                return closeFile(
                    composed, TrustedXPCVolumeWireCodec::decodeRequest<trusted_ipc::TrustedCloseOpenPayload>(request));
            case TrustedXPCDataPlaneOperation::read:
                return readFile(composed,
                                TrustedXPCVolumeWireCodec::decodeRequest<trusted_ipc::TrustedReadPayload>(request));
            default:
                throw composedFailure(TrustedXPCDataPlaneErrorCode::unavailable);
        }
    } catch (...) {
        // This must leave by throwing, since no reply is returned after it. It is called inside
        // the catch block so that the current exception is still there to be inspected.
        rethrowAsDataPlaneFailure();
    }
}

// --- The four view reads and synchronize.

trusted_ipc::TrustedXPCDataPlaneReply TrustedNativeUnifiedProtectedCoreAuthority::composedLookup(
    const ComposedRequest& composed, const trusted_ipc::TrustedLookupPayload& payload) {
    // The record is read at the request's coordinate, and volumeNode reads its parent at the same
    // one, so the node's own inode and its parent inode come from the same view.
    const trusted_core::TrustedNodeRecord record =
        composed.projection.projectionLookup(composed.coordinate, payload.parentHandleID, payload.name);
    const trusted_ipc::TrustedVolumeNode node =
        volumeNode(record, composed.request, composed.scope, composed.coordinate, composed.projection);
    // Committing under the request's key is what lets the replay check in handleComposedDataPlane
    // answer a resend without another lookup.
    return commitControlResult(composed.request, composed.key, TrustedXPCVolumeWireCodec::encode(node), {},
                               TrustedUnifiedReplayRetention::retainedUntilExpiry);
}

trusted_ipc::TrustedXPCDataPlaneReply TrustedNativeUnifiedProtectedCoreAuthority::composedAttributes(
    const ComposedRequest& composed, const trusted_ipc::TrustedAttributesPayload& payload) {
    // The handle may name a directory or a file. For a record without a parent, volumeNode reports
    // the record's own inode as the parent inode.
    const trusted_core::TrustedNodeRecord record =
        composed.projection.projectionAttributes(composed.coordinate, payload.handleID);
    const trusted_ipc::TrustedVolumeNode node =
        volumeNode(record, composed.request, composed.scope, composed.coordinate, composed.projection);
    return commitControlResult(composed.request, composed.key, TrustedXPCVolumeWireCodec::encode(node), {},
                               TrustedUnifiedReplayRetention::retainedUntilExpiry);
}

// A page is the listing from the cookie's position on. Without a remembered
// position the listing is read from its start and the cookie's entries are
// skipped; with one, it is read from the cursor after the entry before the
// cookie. Both read the same view, so both give the same page and the same
// refusals; a remembered position the projection no longer takes is dropped
// and the page read again from the start.
trusted_ipc::TrustedXPCDataPlaneReply TrustedNativeUnifiedProtectedCoreAuthority::composedEnumerate(
    const ComposedRequest& composed, const trusted_ipc::TrustedEnumeratePayload& payload) {
    const trusted_core::TrustedProtectedViewStore& projection = composed.projection;
    const std::string& directory = payload.directoryHandleID;
    // The verifier depends on the view hash and the directory, so a cookie carried over from
    // another view or directory arrives with a verifier that does not match.
    const std::uint64_t expected = directoryVerifier(composed.view.viewHash, directory);
    // A request without a verifier is accepted, which allows a first page before the client has
    // been given one.
    if (payload.verifier && *payload.verifier != expected) {
        throw composedFailure(TrustedXPCDataPlaneErrorCode::invalidDirectoryCookie);
    }
    const std::uint64_t cookie = payload.cookie;
    // A cookie equal to the bound is still allowed, because it can stand for the position after
    // the last entry: with a bound of 100, cookie 100 passes and 101 is refused. Checking here
    // also avoids a long walk for a cookie that is far too large.
    if (cookie > composedReadsGenerationEntryBound(projection)) {
        throw composedFailure(TrustedXPCDataPlaneErrorCode::invalidDirectoryCookie);
    }
    // The payload check bounds the limit to a few entries.
    const auto limit = static_cast<std::size_t>(std::max<std::int64_t>(payload.limit, 1));

    ComposedReadsListingWalk walk;
    bool resumed = false;
    if (enumerationCursors_) {
        if (auto cursor = enumerationCursors_->find(composed.coordinate, directory, cookie, expected)) {
            // The cursor already stands behind the cookie's entries, so they are counted as
            // skipped. For cookie 40 and limit 4 the walk then asks for 4 records instead of 44,
            // and the position check after the walk still holds.
            walk.skipped = cookie;
            walk.cursor = std::move(cursor);
            resumed = true;
        }
    }
    if (resumed) {
        try {
            composedReadsWalkListing(walk, projection, composed.coordinate, directory, cookie, limit);
        } catch (const trusted_core::TrustedViewStoreError&) {
            // The entry is forgotten so that the next request for this cookie does not fail on it
            // again. The walk is reset as a whole because it claims the cookie's entries as
            // skipped and may hold records from before the failure; continuing with it would give
            // a wrong page.
            enumerationCursors_->forget(composed.coordinate, directory, cookie);
            walk = ComposedReadsListingWalk{};
            resumed = false;
        }
    }
    // This walk is outside the try, so a refusal from the projection here goes to the client
    // instead of causing another attempt.
    if (!resumed) composedReadsWalkListing(walk, projection, composed.coordinate, directory, cookie, limit);
    // The listing ended before the cookie's position. With 3 entries, cookie 5 leaves skipped at 3
    // and is refused, while cookie 3 matches and yields an empty page, which is the normal end of
    // a listing.
    if (walk.skipped != cookie) throw composedFailure(TrustedXPCDataPlaneErrorCode::invalidDirectoryCookie);

    trusted_ipc::TrustedDirectoryPage page;
    page.verifier = expected;
    if (!walk.collected.empty()) {
        // Every entry is a child of the listed directory: its inode is the
        // parent inode of all of them, read once in the same view.
        const std::uint64_t parentInode =
            projection.projectionAttributes(composed.coordinate, directory).metadata.inode;
        page.entries.reserve(walk.collected.size());
        for (std::size_t i = 0; i < walk.collected.size(); ++i) {
            // The record is only referenced, not moved, because the last one is needed again below
            // for the cursor. If its parent ID is absent or differs from the listed directory,
            // volumeNode works out the parent inode instead.
            const trusted_core::TrustedNodeRecord& record = walk.collected[i];
            const std::uint64_t parentOfRecord =
                record.parentLogicalID && *record.parentLogicalID == directory
                    ? parentInode
                    : volumeNode(record, composed.request, composed.scope, composed.coordinate, projection).parentInode;
            // An entry's cookie is the position just after it. A page of three from cookie 10
            // hands out 11, 12 and 13, and sending 13 back continues with the fourteenth entry.
            page.entries.push_back(trusted_ipc::TrustedDirectoryEntry{
                composedReadsNodeOf(record, parentOfRecord, composed.request, composed.scope), cookie + i + 1});
        }
        // The position is stored under the cookie of the page's last entry, so a client continuing
        // from there finds it. Continuing from an entry in the middle may find nothing and then
        // walks from the start. An empty page has no last record and stores nothing.
        if (enumerationCursors_) {
            const trusted_core::TrustedNodeRecord& last = walk.collected.back();
            enumerationCursors_->remember(
                composed.coordinate, directory, cookie + walk.collected.size(), expected,
                trusted_core::TrustedProjectionEnumerationCursor::after(composed.view.viewHash, directory, last.name,
                                                                        last.logicalID));
        }
    }
    return commitControlResult(composed.request, composed.key, TrustedXPCVolumeWireCodec::encode(page), {},
                               TrustedUnifiedReplayRetention::retainedUntilExpiry);
}

// The free-file count is what the generation bound leaves of the view's
// nodes, and 0 once an overlay has pushed the view past that bound.
trusted_ipc::TrustedXPCDataPlaneReply TrustedNativeUnifiedProtectedCoreAuthority::composedStatistics(
    const ComposedRequest& composed, const trusted_ipc::TrustedAccessPayload&) {
    const trusted_core::TrustedProjectionStatistics counts =
        composed.projection.projectionStatistics(composed.coordinate);
    const trusted_core::TrustedProjectionStorageCapacity capacity = composed.projection.projectionStorageCapacity();
    const std::uint64_t totalFiles = composedReadsGenerationEntryBound(composed.projection);
    // The count is made non-negative before the cast, so that a negative value is not taken for a
    // huge number of nodes.
    const auto nodeCount = static_cast<std::uint64_t>(std::max<std::int64_t>(counts.nodeCount, 0));

    trusted_ipc::TrustedVolumeStatistics statistics;
    statistics.totalBytes = capacity.totalBytes;
    statistics.availableBytes = capacity.availableBytes;
    // The capacity read guarantees availableBytes <= totalBytes.
    statistics.usedBytes = capacity.totalBytes - std::min(capacity.availableBytes, capacity.totalBytes);
    statistics.totalFiles = totalFiles;
    // The comparison guards the unsigned subtraction: with a bound of 1000, 990 nodes leave 10
    // free, while 1005 nodes give 0 instead of wrapping around.
    statistics.freeFiles = nodeCount < totalFiles ? totalFiles - nodeCount : 0;
    return commitControlResult(composed.request, composed.key, TrustedXPCVolumeWireCodec::encode(statistics), {},
                               TrustedUnifiedReplayRetention::retainedUntilExpiry);
}

// A durability receipt naming the journal head the store holds now; every
// decision the store answered is in the journal behind that head, so
// waiting or not makes no difference.
trusted_ipc::TrustedXPCDataPlaneReply TrustedNativeUnifiedProtectedCoreAuthority::composedSynchronize(
    const ComposedRequest& composed, const trusted_ipc::TrustedSynchronizePayload&) {
    // The head is read before this request's own result is committed, so the receipt names the
    // head as it stood before that commit.
    const TrustedUnifiedCommitPreflightReceipt head = store_->preflight();
    // A journal sequence of 0 or below is reported as 0, which keeps a negative value from turning
    // into a large unsigned one.
    const std::uint64_t sequence = head.journalSequence < 1 ? 0 : static_cast<std::uint64_t>(head.journalSequence);
    // Held in an optional so that it can be filled inside the try and used after it; both catch
    // blocks throw, so it is set whenever the encoding below is reached.
    std::optional<trusted_ipc::TrustedDurabilityReceipt> durability;
    try {
        durability = trusted_ipc::TrustedDurabilityReceipt::sealing(sequence, head.journalHeadHash);
    } catch (const std::bad_alloc&) {
        // Running out of memory says nothing about the journal, so it is passed on unchanged and
        // not reported as an integrity failure.
        throw;
    } catch (...) {
        throw composedFailure(TrustedXPCDataPlaneErrorCode::integrityFailure);
    }
    return commitControlResult(composed.request, composed.key, TrustedXPCVolumeWireCodec::encode(*durability), {},
                               TrustedUnifiedReplayRetention::retainedUntilExpiry);
}

// --- Helpers shared with the composed mutations.

trusted_ipc::TrustedVolumeNode TrustedNativeUnifiedProtectedCoreAuthority::volumeNode(
    const trusted_core::TrustedNodeRecord& record, const trusted_ipc::TrustedXPCDataPlaneRequest& request,
    const trusted_ipc::TrustedXPCDataPlaneScope& scope, const trusted_core::TrustedProjectionViewCoordinate& view,
    const trusted_core::TrustedProtectedViewStore& projection) {
    // A record without a parent is treated as its own parent, so one with inode 7 gets parent
    // inode 7. Any other record costs a further projection read, and a failure of that read fails
    // the whole node.
    const std::uint64_t parentInode = record.parentLogicalID
                                          ? projection.projectionAttributes(view, *record.parentLogicalID).metadata.inode
                                          : record.metadata.inode;
    return composedReadsNodeOf(record, parentInode, request, scope);
}

// Computed from its two arguments alone, with no stored state, so a verifier handed out with one
// page can be checked on a later request by computing it again.
std::uint64_t TrustedNativeUnifiedProtectedCoreAuthority::directoryVerifier(const std::string& viewHash,
                                                                           const std::string& directoryHandleID) {
    const std::string digest =
        trusted_ipc::TrustedIPCSHA256::hex("directory-v2:" + viewHash + ":" + directoryHandleID);
    std::uint64_t value = 0;
    const char* first = digest.data();
    // Sixteen hexadecimal digits fill the 64-bit value exactly; the minimum keeps the range inside
    // a shorter string. A digest beginning 00000000000000ff gives 255.
    const char* last = first + std::min<std::size_t>(digest.size(), 16);
    const auto [end, error] = std::from_chars(first, last, value, 16);
    // The whole prefix has to parse. A short digest or a character that is not hexadecimal gives
    // the fixed value 1 instead of a partly parsed number.
    if (digest.size() < 16 || error != std::errc() || end != last) return 1;
    return value;
}

// Works in two stages so that the error tells them apart: IDs that fail validation are an invalid
// argument, while a failure to mint from IDs already validated is an integrity failure.
trusted_ipc::TrustedWireLeaseID TrustedNativeUnifiedProtectedCoreAuthority::wireSuccessorLeaseID(
    const std::string& predecessor, const std::string& mountID, const std::string& newViewHash) {
    std::optional<trusted_ipc::TrustedWireMountID> mount;
    std::optional<trusted_ipc::TrustedWireLeaseID> lease;
    try {
        mount = trusted_ipc::TrustedWireMountID::validating(mountID);
        lease = trusted_ipc::TrustedWireLeaseID::validating(predecessor);
    } catch (const std::bad_alloc&) {
        // Memory exhaustion is kept apart from both refusals here, so a shortage is not blamed on
        // the IDs.
        throw;
    } catch (...) {
        throw composedFailure(TrustedXPCDataPlaneErrorCode::invalidArgument);
    }
    try {
        return trusted_ipc::TrustedWireLeaseID::mintedSuccessor(*lease, *mount, newViewHash);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (...) {
        throw composedFailure(TrustedXPCDataPlaneErrorCode::integrityFailure);
    }
}

// The result is strictly later than the previous time and never earlier than the current one, even
// if the clock has gone back or has not moved between two changes.
std::int64_t TrustedProtectedTimestamp::successor(std::optional<std::int64_t> previousMilliseconds,
                                                  std::int64_t trustedNowMilliseconds) {
    // Checked before the missing-previous case, so a negative current time is refused for a first
    // timestamp as well.
    if (trustedNowMilliseconds < 0) throw TrustedUnifiedAuthorityError::invalidDecision("trusted modification time");
    if (!previousMilliseconds) return trustedNowMilliseconds;
    const std::int64_t previous = *previousMilliseconds;
    // The largest value has no successor, and adding 1 to it would overflow a signed integer,
    // which is undefined behaviour. A negative previous time is refused with the same error.
    if (previous < 0 || previous == std::numeric_limits<std::int64_t>::max()) {
        throw TrustedUnifiedAuthorityError::of(TrustedUnifiedAuthorityError::Case::capacityUnavailable);
    }
    // Previous 1000 and now 5000 give 5000; previous 5000 and now 1000 give 5001; two changes at
    // 5000 also give 5001.
    return std::max(previous + 1, trustedNowMilliseconds);
}

}  // namespace orvel::trusted_core_service
