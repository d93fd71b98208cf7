// How the trusted-core test server serves a connection: each frame
// received, checked and admitted, and each operation dispatched to its
// answer, with the refusals and replies it writes.

#include "TestSupport/TrustedCoreTestServer/TrustedCoreTestServerInternals.hpp"

namespace orvel::test_support {

namespace {

std::string hexOf(std::string_view text) { return ipc::TrustedIPCSHA256::hex(text); }

// Judges by the raw operation code, with both ends of each range included: 85 passes for the mount
// adapter and 86 does not. The sync agent's codes 128 to 132 pass here but are still denied at the
// end of dispatch. A role outside the three cases is allowed nothing.
bool roleAllows(TrustedXPCRole role, Op operation) {
    const auto code = ipc::rawValue(operation);
    const bool control = code >= 1 && code <= 7;
    const bool dataPlane = code >= 64 && code <= 85;
    const bool sync = code >= 128 && code <= 132;
    switch (role) {
        case TrustedXPCRole::mountAdapter: return control || dataPlane;
        case TrustedXPCRole::hostControl: return operation == Op::negotiate || operation == Op::health;
        case TrustedXPCRole::syncAgent: return operation == Op::negotiate || operation == Op::health || sync;
    }
    return false;
}

// Puts an authority error into the data plane's own codes and keeps its wire code as the text.
// Cases not listed become unauthenticated, so a sessionDenied thrown by boundMount reaches the
// client that way.
ipc::TrustedXPCDataPlaneFailure dataPlaneFailure(const XPCError& error) {
    using C = XPCError::Case;
    switch (error.errorCase()) {
        case C::replay: return {DataCode::replayConflict, error.wireCode()};
        case C::unavailable: return {DataCode::unavailable, error.wireCode()};
        case C::invalidRequest: return {DataCode::invalidArgument, error.wireCode()};
        default: return {DataCode::unauthenticated, error.wireCode()};
    }
}

ipc::TrustedXPCReply controlFailure(std::string code) {
    ipc::TrustedXPCReply reply;
    reply.ok = false;
    // The code is copied into the message before it is moved from; in the other order the message
    // would take a moved-from string.
    reply.message = code;
    reply.code = std::move(code);
    return reply;
}

ipc::TrustedXPCReply success(std::string message) {
    ipc::TrustedXPCReply reply;
    reply.ok = true;
    reply.code = "ok";
    reply.message = std::move(message);
    return reply;
}

// The request's own words, read without validation, for refusal frames.
struct RawWords {
    // Defaults for a message that cannot be decoded: its refusal then goes out as a health reply
    // with sequence 0.
    Op operation = Op::health;
    std::uint64_t sequence = 0;
    ipc::TrustedBoundedXPCContext context;
};

RawWords rawWords(ByteView message) {
    RawWords words;
    // Words are filled in one at a time, so a throw part way leaves the rest at their defaults.
    // Nothing escapes, since this runs while a refusal is already being written.
    try {
        const XpcDictionary dictionary = platform::xpc::XpcMessageCodec::decode(message);
        if (auto op = ipc::parseTrustedBoundedXPCOperation(dictionary.uint64("op").value_or(0))) words.operation = *op;
        words.sequence = dictionary.uint64("seq").value_or(0);
        words.context = ipc::TrustedBoundedXPCContext(dictionary.uint64("c0").value_or(0),
                                                      dictionary.uint64("c1").value_or(0),
                                                      dictionary.uint64("c2").value_or(0),
                                                      dictionary.uint64("c3").value_or(0));
    } catch (const std::exception&) {
    }
    return words;
}

// Messages are admitted on the connection's facts alone; the message's own
// bytes play no part in who sent it.
const XpcDictionary& noMessage() {
    static const XpcDictionary empty;
    return empty;
}

// The request a frame carries, decoded canonically without any check.
TrustedCoreDecodedRequest decodeForRecord(Op operation, ByteView payload) {
    // A payload that does not decode, or an operation that is neither listed nor on the data
    // plane, gives the empty alternative. The request's record then stands without a body, and the
    // scripted answer goes ahead.
    try {
        switch (operation) {
            case Op::negotiate: return Codec::decodeNegotiation(payload);
            case Op::health: return Codec::decodeSession(payload);
            case Op::mount: return Codec::decodeMount(payload);
            case Op::rebind: return Codec::decodeRebind(payload);
            case Op::acquire: return Codec::decodeAcquire(payload);
            case Op::renew: return Codec::decodeRenew(payload);
            case Op::release: return Codec::decodeRelease(payload);
            default: break;
        }
        if (ipc::dataPlaneOperation(operation)) return Codec::decodeDataPlaneRequest(payload, operation);
    } catch (const std::exception&) {
    }
    return std::monostate{};
}

}  // namespace

// What dispatch hands back to receive. Dispatch fills in a reply object and leaves the payload
// empty; receive encodes it after any script has had its turn. A data-plane reply must come with
// its request, because the encoder is given both.
struct TrustedCoreTestServer::Answer {
    std::uint64_t status = statusSuccess;
    Bytes payload;
    // The normal reply objects, kept so a script can change them.
    std::optional<ipc::TrustedXPCReply> control;
    std::optional<ipc::TrustedXPCDataPlaneReply> dataPlane;
    std::optional<ipc::TrustedXPCDataPlaneRequest> dataPlaneRequest;
};

// Takes one message through admission, frame parsing, script choice, dispatch, encoding and any
// scripted damage, in that order. An empty result means there is no reply to send. The
// connection's own fields are used without a lock, while mutex_ covers what connections share: the
// counts, the records, the scripts and the mounts.
std::optional<Bytes> TrustedCoreTestServer::receive(Connection& connection, ByteView message) {
    if (connection.silenced) return std::nullopt;

    // Admission comes first: nothing of the message is read for a peer whose
    // code does not satisfy the role. Such a peer gets no answer; its session
    // is revoked and its connection closed.
    ipc::TrustedBoundedXPCAdmission admission;
    try {
        admission = ipc::TrustedAuthenticatedXPCPeerIdentity::admitReceivedMessage(
            *connection.identity, profile_, connection.server->facts(), noMessage());
    } catch (const std::exception&) {
        // The session is revoked before the connection is cancelled, and the lock for the count is
        // released before cancel is called.
        connection.authorizer->revoke();
        {
            std::lock_guard lock(mutex_);
            ++refusedAdmissions_;
        }
        changed_.notify_all();
        connection.server->cancel();
        return std::nullopt;
    }

    // Frames and encodes a reply in one step for the refusals and for scripted answers that need
    // no change to the frame's own words.
    const auto respond = [](Op operation, std::uint64_t sequence, std::uint64_t status,
                            const ipc::TrustedBoundedXPCContext& context, ByteView payload) -> std::optional<Bytes> {
        try {
            return platform::xpc::XpcMessageCodec::encode(
                Frame::makeResponse(nullptr, operation, sequence, status, context, payload));
        } catch (const std::exception&) {
            return std::nullopt;  // a reply that cannot be framed is not sent
        }
    };
    const auto frameRefusal = [&](const ipc::TrustedBoundedXPCFrameError& error) {
        // The words are read again from the raw message because the frame may not have parsed. The
        // refusal echoes the operation and sequence found there but carries an empty context. The
        // same path serves an operation denied after parsing.
        const auto words = rawWords(message);
        auto reply = controlFailure("frame-refused");
        reply.message = std::string(error.wireText());
        return respond(words.operation, words.sequence, statusFrameRefused, ipc::TrustedBoundedXPCContext{},
                       Codec::encode(reply));
    };

    // The frame, with this connection's expected sequence; its number is
    // spent once it parses.
    ipc::TrustedBoundedXPCFrameView frame{};
    try {
        // The largest 64-bit number is refused before parsing, since accepting it would wrap the
        // next expected sequence to 0.
        if (connection.expectedSequence == ~std::uint64_t{0}) {
            throw ipc::TrustedBoundedXPCFrameError(ipc::TrustedBoundedXPCFrameError::Case::sequenceExhausted);
        }
        frame = Frame::parseRequestInPlace(message, admission, connection.expectedSequence, connection.metrics);
        // Reached only when parsing did not throw. If 5 is expected and the frame is refused, 5 is
        // still expected next; if it parses, 6 is expected even when dispatch later refuses the
        // request.
        ++connection.expectedSequence;
    } catch (const ipc::TrustedBoundedXPCFrameError& error) {
        return frameRefusal(error);
    }

    // Where the request's record is kept (nowhere without keepRequests).
    std::optional<std::size_t> record;
    std::optional<TrustedCoreScript> script;
    {
        // The record is added and the script taken under one lock, so with several connections the
        // order of the records matches the order in which scripts were handed out.
        std::lock_guard lock(mutex_);
        ++admittedRequests_;
        if (options_.keepRequests) {
            // The position is kept rather than a reference, because other connections may append
            // records while this request is being served.
            record = requests_.size();
            requests_.push_back(TrustedCoreReceivedRequest{connection.index, frame.operation, frame.sequence, {}, {}});
        }
        script = takeScript(frame.operation);
    }

    // Misbehaviours that replace the answer altogether. The request is still
    // decoded for the record (nothing else is done with it), so a test sees
    // what every attempt carried.
    if (script) {
        using Kind = TrustedCoreScript::Kind;
        // This first switch only fills in the record, and the second one acts. The payload is
        // decoded before the lock is taken. These four kinds return without reaching the line that
        // sets answeredStatus, so their records keep it unset.
        switch (script->kind) {
            case Kind::neverAnswer:
            case Kind::dropConnection:
            case Kind::refuseInFrame:
            case Kind::replacePayload: {
                if (!record) break;
                TrustedCoreDecodedRequest decoded = decodeForRecord(frame.operation, frame.payload);
                std::lock_guard lock(mutex_);
                requests_[*record].request = std::move(decoded);
                break;
            }
            default: break;
        }
        switch (script->kind) {
            case Kind::neverAnswer:
                // From here on, every message on this connection is dropped at the top of receive,
                // before admission and without spending a sequence number or a script.
                connection.silenced = true;
                changed_.notify_all();
                return std::nullopt;
            case Kind::dropConnection:
                changed_.notify_all();
                connection.server->cancel();
                return std::nullopt;
            case Kind::refuseInFrame: {
                changed_.notify_all();
                // The script's own payload is sent if it has one; otherwise a control failure is
                // built from its code. The operation, sequence and context match the request, so
                // the refusal is a well-formed answer to it.
                return respond(frame.operation, frame.sequence, script->status, frame.context,
                               script->payload.empty() ? Codec::encode(controlFailure(script->code)) : script->payload);
            }
            case Kind::replacePayload:
                changed_.notify_all();
                // The frame is correct and reports success, so what the client has to judge is the
                // payload alone.
                return respond(frame.operation, frame.sequence, statusSuccess, frame.context, script->payload);
            default: break;
        }
    }

    Answer answer;
    try {
        // The role is checked before dispatch, so a denied operation leaves its record without a
        // decoded request.
        if (!roleAllows(options_.role, frame.operation)) {
            throw ipc::TrustedBoundedXPCFrameError(ipc::TrustedBoundedXPCFrameError::Case::operationDenied);
        }
        if (script && script->kind == TrustedCoreScript::Kind::refuseInReply) {
            // The operation is really carried out and only its reply is replaced. A scripted
            // refusal of an acquire, for example, still leaves the new lease on the mount.
            answer = dispatch(connection, frame.operation, frame.payload, record);
            if (answer.dataPlaneRequest) {
                // A code the parser does not know becomes ioFailure, while the script's text is
                // still passed along with it.
                const auto code = ipc::parseTrustedXPCDataPlaneErrorCode(script->code).value_or(DataCode::ioFailure);
                answer.dataPlane.emplace(*answer.dataPlaneRequest, ipc::TrustedXPCDataPlaneFailure(code, script->code));
                answer.control.reset();
            } else {
                answer.control = controlFailure(script->code);
            }
        } else {
            answer = dispatch(connection, frame.operation, frame.payload, record);
        }
    } catch (const ipc::TrustedBoundedXPCFrameError& error) {
        changed_.notify_all();
        // A denied operation is answered as a refused frame although the frame parsed, and its
        // sequence number stays spent.
        return frameRefusal(error);
    } catch (const std::exception&) {
        // Validation, authorization and session errors.
        changed_.notify_all();
        // Whatever check failed, the client is told just authority-refused in the frame's
        // application-refused status. Refusals that dispatch has already turned into reply objects
        // do not come this way.
        return respond(frame.operation, frame.sequence, statusApplicationRefused, frame.context,
                       Codec::encode(controlFailure("authority-refused")));
    }

    if (script && script->kind == TrustedCoreScript::Kind::mutateReply) {
        // A hook runs only when its kind of reply exists, so a control hook on a data-plane
        // request changes nothing. The data-plane reply is changed through a set of its fields and
        // then rebuilt from them.
        if (answer.control && script->mutateControl) script->mutateControl(*answer.control);
        if (answer.dataPlane && script->mutateDataPlane) {
            auto fields = answer.dataPlane->fields();
            script->mutateDataPlane(fields);
            answer.dataPlane = ipc::TrustedXPCDataPlaneReply::fromStoredFields(std::move(fields));
        }
    }
    try {
        // Encoding waits until the script has made its changes. A reply the encoder rejects by
        // throwing becomes an application refusal.
        if (answer.dataPlane) {
            answer.payload = Codec::encode(*answer.dataPlane, *answer.dataPlaneRequest);
        } else if (answer.control) {
            answer.payload = Codec::encode(*answer.control);
        }
    } catch (const std::exception&) {
        changed_.notify_all();
        return respond(frame.operation, frame.sequence, statusApplicationRefused, frame.context,
                       Codec::encode(controlFailure("authority-refused")));
    }
    if (record) {
        std::lock_guard lock(mutex_);
        // The status is stored before any hold, so a test can read it while the answer is still
        // waiting.
        requests_[*record].answeredStatus = answer.status;
    }
    changed_.notify_all();

    if (script && script->kind == TrustedCoreScript::Kind::holdAnswer) {
        std::unique_lock lock(mutex_);
        // The generation is read under the same lock as the wait, so only a change made after the
        // hold began lets it go. A hold that starts at generation 3 ignores earlier releases and
        // ends once the value is no longer 3. One change frees all the answers held at that time.
        const std::uint64_t generation = releaseGeneration_;
        ++heldCount_;
        // Announces the new heldCount_, so a thread waiting on changed_ can see that the answer is
        // now held.
        changed_.notify_all();
        changed_.wait(lock, [&] { return stopping_ || releaseGeneration_ != generation; });
        --heldCount_;
    }

    if (!script) {
        // Nothing to change in the reply: sealed straight into its message.
        try {
            Bytes sealed;
            Frame::makeResponse(sealed, frame.operation, frame.sequence, answer.status, frame.context, answer.payload);
            return sealed;
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    // A scripted reply is built as a dictionary so that single words can be changed before
    // encoding. An empty dictionary stands for a reply that could not be framed, and the count
    // check below then sends nothing.
    XpcDictionary reply = [&] {
        try {
            return Frame::makeResponse(nullptr, frame.operation, frame.sequence, answer.status, frame.context,
                                       answer.payload);
        } catch (const std::exception&) {
            return XpcDictionary{};
        }
    }();
    if (reply.count() == 0) return std::nullopt;

    if (script) {
        using Kind = TrustedCoreScript::Kind;
        switch (script->kind) {
            // The damage is done after the frame is complete, one word at a time. A request with
            // sequence 7 gets a reply that says 8.
            case Kind::wrongSequence: reply.setUInt64("seq", frame.sequence + 1); break;
            case Kind::wrongOperation:
                // Health is swapped for negotiate and everything else for health, so the operation
                // in the reply always differs from the one asked.
                reply.setUInt64("op", ipc::rawValue(frame.operation == Op::health ? Op::negotiate : Op::health));
                break;
            // Flipping the lowest bit always changes the word: 6 becomes 7 and 7 becomes 6. The
            // digest case below works the same way.
            case Kind::wrongContext: reply.setUInt64("c0", frame.context.words[0] ^ 1); break;
            case Kind::wrongDigest: reply.setUInt64("h0", reply.uint64("h0").value_or(0) ^ 1); break;
            case Kind::overLongFrame:
                // More than any client takes: refused as soon as its length
                // prefix is in.
                return Bytes(trusted_ipc_client::TrustedBoundedXPCWireClient::maximumReplyMessageBytes() + 1, 0);
            case Kind::closeMidFrame: {
                const Bytes whole = platform::xpc::XpcMessageCodec::frameMessage(reply);
                // Half the framed bytes, rounded down, are written directly to the connection: 50
                // of 101, for example. The empty return keeps a second reply from following them.
                connection.server->writeRawAndClose(ByteView(whole.data(), whole.size() / 2));
                return std::nullopt;
            }
            default: break;
        }
    }
    // Kinds that did their work earlier, such as mutateReply, holdAnswer and refuseInReply, arrive
    // here with the frame unchanged.
    return platform::xpc::XpcMessageCodec::encode(reply);
}

// Decodes, records, checks and performs one operation, returning its reply unencoded. Errors from
// decoding, validation and authorization leave as exceptions and become an application refusal in
// receive. An XPCError raised inside backend, or in the data-plane block, becomes a failure reply
// in a successful frame. That split decides which kind of refusal the client sees, so a check
// moved across it changes the answer.
TrustedCoreTestServer::Answer TrustedCoreTestServer::dispatch(Connection& connection, Op operation, ByteView payload,
                                                              std::optional<std::size_t> record) {
    auto& authorizer = *connection.authorizer;
    const TrustedXPCRole role = options_.role;
    const auto remember = [&](const auto& request) {
        // Called straight after decoding, so a request refused by a later check is still on
        // record. It locks mutex_ itself and must run before a case takes that lock.
        if (!record) return;
        std::lock_guard lock(mutex_);
        requests_[*record].request = request;
    };
    // Backend refusals of the control operations travel as failure replies
    // in a status-0 frame.
    const auto backend = [&](auto&& call) -> ipc::TrustedXPCReply {
        try {
            return call();
        } catch (const XPCError& error) {
            return ipc::TrustedXPCReply::failure(error);
        }
    };
    // The mount a request names, bound to the requesting session.
    const auto boundMount = [&](const std::string& mountID, const std::string& binding) -> TrustedCoreTestMount& {
        // Does not lock; callers hold mutex_ for the lookup and for as long as they use the
        // returned reference. An unknown mount is an invalid request, while a known one bound to
        // another session is a denied session.
        auto found = mounts_.find(mountID);
        if (found == mounts_.end()) throw XPCError::invalidRequest("mountID");
        if (found->second.activePeerSessionBindingHash != binding) throw XPCError(XPCError::Case::sessionDenied);
        return found->second;
    };

    Answer answer;
    switch (operation) {
        case Op::negotiate: {
            auto request = Codec::decodeNegotiation(payload);
            remember(request);
            {
                std::lock_guard lock(mutex_);
                // Counted before the authorizer decides, so refused negotiations are included, but
                // payloads that do not decode are not.
                ++negotiations_;
            }
            const auto session = authorizer.negotiate(request);
            auto reply = success("authenticated");
            reply.sessionID = session.sessionID;
            reply.peerSessionBindingHash = session.peerSessionBindingHash;
            reply.serverNonce = session.serverNonce;
            reply.serviceBuild = session.serviceBuild;
            answer.control = std::move(reply);
            return answer;
        }
        case Op::health: {
            auto request = Codec::decodeSession(payload);
            remember(request);
            // Health is authorized for the server's own role because roleAllows lets all three
            // roles ask for it. The mount and data-plane operations name the mount adapter
            // instead.
            authorizer.authorize(request, role);
            auto reply = success("healthy");
            std::lock_guard lock(mutex_);
            reply.status = options_.healthStatus;
            answer.control = std::move(reply);
            return answer;
        }
        case Op::mount: {
            auto request = Codec::decodeMount(payload);
            remember(request);
            ipc::TrustedXPCRequestValidation::mount(request);
            authorizer.authorize(request, TrustedXPCRole::mountAdapter);
            (void)authorizer.peerAuthorityContext();
            answer.control = backend([&] {
                std::lock_guard lock(mutex_);
                // The ID depends only on the four request fields, so mounting the same things
                // again gives the same ID: "mount-" and the first 32 digits of the hash.
                const std::string mountID =
                    "mount-" + hexOf("quillbank-test-mount|" + request.accountID + "|" + request.checkoutID + "|" +
                                     request.mountInstanceID + "|" + request.namespaceID)
                                   .substr(0, 32);
                TrustedCoreTestMount mount;
                mount.mountID = mountID;
                // The counter makes each mounting a new incarnation, and the rebind capability is
                // derived from that, so both change even when the mount ID repeats.
                mount.mountIncarnationID =
                    hexOf("quillbank-test-mount-incarnation|" + mountID + "|" + std::to_string(++mintCounter_));
                mount.rebindCapability = hexOf("quillbank-test-rebind-capability|" + mount.mountIncarnationID);
                mount.activePeerSessionBindingHash = request.peerSessionBindingHash;
                // Mounting again replaces the old entry, which drops its leases and its session
                // binding.
                mounts_[mountID] = mount;
                auto reply = success("mounted");
                reply.mountID = mount.mountID;
                reply.mountIncarnationID = mount.mountIncarnationID;
                reply.rebindCapability = mount.rebindCapability;
                return reply;
            });
            return answer;
        }
        case Op::rebind: {
            auto request = Codec::decodeRebind(payload);
            remember(request);
            ipc::TrustedXPCRequestValidation::rebind(request);
            authorizer.authorize(request, TrustedXPCRole::mountAdapter);
            answer.control = backend([&] {
                std::lock_guard lock(mutex_);
                // Counts down before the mount is looked up. With the counter at 2, the next two
                // rebinds that pass authorization are refused as pending and the third is judged
                // on its merits.
                if (predecessorRefusals_ > 0) {
                    --predecessorRefusals_;
                    throw XPCError(XPCError::Case::predecessorDetachPending);
                }
                auto found = mounts_.find(request.mountID);
                if (found == mounts_.end()) throw XPCError::invalidRequest("mountID");
                auto& mount = found->second;
                // All three must match the stored mount, so a rebind has to name the session that
                // holds it now. Repeating a rebind with the old previous binding is denied once
                // the binding has moved.
                if (mount.mountIncarnationID != request.mountIncarnationID ||
                    mount.rebindCapability != request.rebindCapability ||
                    mount.activePeerSessionBindingHash != request.previousPeerSessionBindingHash) {
                    throw XPCError(XPCError::Case::sessionDenied);
                }
                // From here boundMount denies the previous session. The incarnation, the
                // capability and the leases carry over unchanged.
                mount.activePeerSessionBindingHash = request.peerSessionBindingHash;
                auto reply = success("rebound");
                reply.mountID = mount.mountID;
                reply.mountIncarnationID = mount.mountIncarnationID;
                reply.previousPeerSessionBindingHash = request.previousPeerSessionBindingHash;
                reply.activePeerSessionBindingHash = request.peerSessionBindingHash;
                reply.receiptHash = hexOf("quillbank-test-rebind-receipt|" + mount.mountID + "|" +
                                          mount.mountIncarnationID + "|" + request.previousPeerSessionBindingHash +
                                          "|" + request.peerSessionBindingHash);
                return reply;
            });
            return answer;
        }
        case Op::acquire: {
            auto request = Codec::decodeAcquire(payload);
            remember(request);
            ipc::TrustedXPCRequestValidation::acquire(request);
            authorizer.authorize(request, TrustedXPCRole::mountAdapter);
            answer.control = backend([&] {
                std::lock_guard lock(mutex_);
                auto& mount = boundMount(request.mountID, request.peerSessionBindingHash);
                // Leases draw on the same counter as mount incarnations, so their numbers can
                // skip: if the first mount takes 1, the next lease is lease-2.
                const std::string leaseID = "lease-" + std::to_string(++mintCounter_);
                mount.leases.push_back(leaseID);
                auto reply = success("leased");
                reply.leaseID = leaseID;
                // A granted view hash set on the server takes the place of the one the request
                // expected, which lets a reply disagree with its request.
                reply.viewHash = grantedViewHash_.value_or(request.expectedViewHash);
                return reply;
            });
            return answer;
        }
        case Op::renew:
        case Op::release: {
            // Renew and release decode to different types, so each branch copies out the three
            // strings that the shared lease lookup needs.
            std::string mountID, leaseID, binding;
            if (operation == Op::renew) {
                auto request = Codec::decodeRenew(payload);
                remember(request);
                ipc::TrustedXPCRequestValidation::renew(request);
                authorizer.authorize(request, TrustedXPCRole::mountAdapter);
                mountID = request.mountID, leaseID = request.leaseID, binding = request.peerSessionBindingHash;
            } else {
                auto request = Codec::decodeRelease(payload);
                remember(request);
                ipc::TrustedXPCRequestValidation::release(request);
                authorizer.authorize(request, TrustedXPCRole::mountAdapter);
                mountID = request.mountID, leaseID = request.leaseID, binding = request.peerSessionBindingHash;
            }
            answer.control = backend([&] {
                std::lock_guard lock(mutex_);
                auto& mount = boundMount(mountID, binding);
                auto lease = std::find(mount.leases.begin(), mount.leases.end(), leaseID);
                if (lease == mount.leases.end()) throw XPCError::invalidRequest("leaseID");
                // Renewing only confirms that the lease is there. Releasing removes it, so a
                // second release of the same lease is refused as an invalid request.
                if (operation == Op::release) mount.leases.erase(lease);
                return success(operation == Op::renew ? "renewed" : "released");
            });
            return answer;
        }
        default: break;
    }

    if (ipc::dataPlaneOperation(operation)) {
        auto request = Codec::decodeDataPlaneRequest(payload, operation);
        remember(request);
        // Authorization stands outside the try block, so its failure is an application refusal.
        // Failures inside the block are answered as data-plane replies to this request.
        authorizer.authorize(request.authenticated(), TrustedXPCRole::mountAdapter);
        (void)authorizer.peerAuthorityContext();
        try {
            request.validate();
            const auto parsed = request.parsedOperation();
            if (parsed && ipc::requiresBoundAccess(*parsed)) {
                // The lock covers just the binding check, and the returned reference is dropped at
                // once.
                std::lock_guard lock(mutex_);
                (void)boundMount(request.fields().mountID, request.peerSessionBindingHash());
            }
            Bytes result;
            if (parsed == ipc::TrustedXPCDataPlaneOperation::read) {
                std::lock_guard lock(mutex_);
                // A read returns the leading bytes of the configured content, at most 4096: 100
                // bytes come back whole, and 10000 are cut to 4096. The range asked for is not
                // consulted.
                const std::size_t count = std::min<std::size_t>(options_.readContent.size(), 4096);
                result.assign(options_.readContent.begin(), options_.readContent.begin() + count);
            }
            // Other operations that pass the checks succeed with an empty result and have no
            // effect on the server's mounts.
            answer.dataPlane.emplace(request, true, std::nullopt, "ok", false, std::move(result), std::nullopt,
                                     std::nullopt);
        } catch (const ipc::TrustedXPCDataPlaneFailure& failure) {
            answer.dataPlane.emplace(request, failure);
        } catch (const XPCError& error) {
            answer.dataPlane.emplace(request, dataPlaneFailure(error));
        } catch (const std::exception&) {
            answer.dataPlane.emplace(request, ipc::TrustedXPCDataPlaneFailure(DataCode::ioFailure));
        }
        // The reply is encoded for the request it answers.
        answer.dataPlaneRequest = std::move(request);
        return answer;
    }
    // The sync-agent operations are not served here.
    throw ipc::TrustedBoundedXPCFrameError(ipc::TrustedBoundedXPCFrameError::Case::operationDenied);
}

}  // namespace orvel::test_support
