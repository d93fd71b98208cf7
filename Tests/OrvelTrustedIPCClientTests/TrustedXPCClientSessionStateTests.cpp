/*
 * Drives the client's side of a session through its whole life: a negotiation request draws a
 * nonce, an accepted reply turns it into a session, and envelopes then carry that session's ID,
 * its binding and a rising sequence number. Replies are judged in layers, first the envelope
 * rules, then ok, code and the fields allowed for the reply's shape. Failure tests check both the
 * error and the state left behind, since a refused step must not lose the nonce or session it
 * started with. The last tests connect the state to the core's own authorizer, so that both sides
 * must derive the same binding.
 */
#include "OrvelTrustedIPCClient/TrustedXPCClientSessionState.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedPeerSessionBinding.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCError.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCSessionAuthorizer.hpp"
#include "OrvelTrustedIPCClient/TrustedXPCClientError.hpp"

namespace orvel::trusted_ipc_client::trusted_xpc_client_session_state_tests {
namespace {

using platform::crypto::Bytes;
using trusted_ipc::TrustedCodeRequirementProfile;
using trusted_ipc::TrustedCodeSigningRequirements;
using trusted_ipc::TrustedPeerSessionBinding;
using trusted_ipc::TrustedXPCError;
using trusted_ipc::TrustedXPCPeerFacts;
using trusted_ipc::TrustedXPCReply;
using Shape = TrustedXPCClientSessionState::ReplyShape;
using ErrorCase = TrustedXPCClientError::Case;

const TrustedXPCPeerFacts kPeer{100007, 501, 20, 4242};
const std::string kServiceBuild = "1.2.3+4";
// Sixty-four lower-case characters pass as a hash in the envelope check, while the same length in
// upper case is refused as malformed. Being made up, it is well formed without being the binding
// of any negotiation here.
const std::string kHash(64, 'a');

// Catches the errors that the session state raises on its own judgement. A TrustedXPCError is let
// through and fails the test, so the choice between this helper and the next one also asserts the
// error's type.
std::optional<TrustedXPCClientError> clientErrorOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const TrustedXPCClientError& error) {
        return error;
    }
    return std::nullopt;
}

// For errors the session state passes on unchanged: a bad request ID, a bad expected service
// build, a failing nonce source or a binding hash that can't be computed.
std::optional<TrustedXPCError> xpcErrorOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const TrustedXPCError& error) {
        return error;
    }
    return std::nullopt;
}

// A nonce source that hands out the bytes it is given, one call at a time,
// and counts the calls.
class ScriptedNonceSource final : public trusted_ipc::TrustedXPCNonceSource {
public:
    explicit ScriptedNonceSource(std::vector<Bytes> nonces) : nonces_(std::move(nonces)) {}
    // The index wraps around, so the list must not be empty. With the fixture's two default
    // nonces, the first request gets 0x11 bytes, the second 0x22 and a third would get 0x11 again.
    Bytes nonce() override { return nonces_.at(calls_++ % nonces_.size()); }
    std::size_t calls() const noexcept { return calls_; }

private:
    std::vector<Bytes> nonces_;
    std::size_t calls_ = 0;
};

// Members are initialised in the order they are declared, and later ones read earlier ones:
// clientBuild comes from profile, and state takes profile, clientBuild and nonces. Moving state up
// would hand it members that are not yet constructed. The nonce source is shared with the state,
// so a test can count the draws from outside.
struct Fixture {
    TrustedCodeRequirementProfile profile = TrustedCodeSigningRequirements::hostControl("1.2.3");
    std::string clientBuild = profile.authenticatedBuildIdentity();
    std::shared_ptr<ScriptedNonceSource> nonces;
    TrustedXPCClientSessionState state;

    explicit Fixture(std::vector<Bytes> clientNonces = {Bytes(32, 0x11), Bytes(32, 0x22)},
                     std::string expectedServiceBuild = kServiceBuild)
        : nonces(std::make_shared<ScriptedNonceSource>(std::move(clientNonces))),
          state(profile, clientBuild, std::move(expectedServiceBuild), kPeer, nonces) {}

    // The reply the trusted core sends for a negotiation with `clientNonce`.
    TrustedXPCReply negotiationReply(const Bytes& clientNonce, const Bytes& serverNonce = Bytes(32, 0x77)) const {
        // The binding covers both nonces, so a reply fits just the request whose nonce was passed
        // in. The session ID is "session-" plus the first 48 characters of that hash, 56
        // characters in all. A test that changes one of these fields afterwards breaks the match
        // on purpose.
        const std::string binding =
            TrustedPeerSessionBinding::hash(profile, clientBuild, kServiceBuild, kPeer, clientNonce, serverNonce);
        TrustedXPCReply reply;
        reply.ok = true;
        reply.code = "ok";
        reply.message = "negotiated";
        reply.sessionID = "session-" + binding.substr(0, 48);
        reply.peerSessionBindingHash = binding;
        reply.serverNonce = serverNonce;
        reply.serviceBuild = kServiceBuild;
        return reply;
    }

    // Runs one full round and uses up one nonce of the source. The reply is returned so that a
    // test can present it a second time.
    TrustedXPCReply negotiate() {
        const auto request = state.negotiationRequest();
        TrustedXPCReply reply = negotiationReply(request.clientNonce);
        state.acceptNegotiation(reply);
        return reply;
    }
};

TEST(TrustedXPCClientSessionState, NegotiatesAndNumbersItsRequests) {
    Fixture f;
    const auto request = f.state.negotiationRequest();
    EXPECT_EQ(request.protocolVersion, 2);
    EXPECT_EQ(request.role, "host-control");
    EXPECT_EQ(request.clientBuild, "com.vorne.orvel@1.2.3");
    EXPECT_EQ(request.clientNonce, Bytes(32, 0x11));
    // Between request and acceptance the state holds a nonce but no session. Acceptance swaps the
    // two, as the checks further down show, and numbering then starts at 1.
    EXPECT_TRUE(f.state.hasClientNonce());
    EXPECT_FALSE(f.state.session().has_value());

    const TrustedXPCReply reply = f.negotiationReply(request.clientNonce);
    f.state.acceptNegotiation(reply);
    ASSERT_TRUE(f.state.session().has_value());
    EXPECT_EQ(*f.state.session(), (trusted_ipc::TrustedXPCSession{*reply.sessionID, *reply.peerSessionBindingHash,
                                                                 Bytes(32, 0x77), f.clientBuild, kServiceBuild}));
    EXPECT_FALSE(f.state.hasClientNonce());
    EXPECT_EQ(f.state.activePeerSessionBindingHash(), reply.peerSessionBindingHash);

    const auto first = f.state.envelope("request-1");
    EXPECT_EQ(first, (TrustedXPCClientSessionState::Envelope{*reply.sessionID, *reply.peerSessionBindingHash,
                                                             "request-1", 1}));
    EXPECT_EQ(f.state.envelope("request-2").sequence, 2);
}


TEST(TrustedXPCClientSessionState, ResetForgetsTheSessionUntilTheNextNegotiation) {
    Fixture f;
    f.negotiate();
    EXPECT_EQ(f.state.envelope("request-1").sequence, 1);
    f.state.reset();
    EXPECT_FALSE(f.state.session().has_value());
    EXPECT_EQ(clientErrorOf([&] { f.state.envelope("request-2"); }),
              TrustedXPCClientError::invalidReply("session unavailable"));
    // This second round draws the 0x22 nonce, so it gets a different binding and a new session
    // whose numbering starts over at 1.
    f.negotiate();
    EXPECT_EQ(f.state.envelope("request-3").sequence, 1);
}

TEST(TrustedXPCClientSessionState, ABadRequestIdentifierKeepsTheSequence) {
    Fixture f;
    f.negotiate();
    // The identifier is checked before the sequence moves on, so the refused call uses up no
    // number and the next good one still gets 1.
    EXPECT_EQ(xpcErrorOf([&] { f.state.envelope("request..1"); }), TrustedXPCError::invalidRequest("requestID"));
    EXPECT_EQ(f.state.envelope("request-1").sequence, 1);
}

// ---------------------------------------------------------------------------
// Reply shapes

TEST(TrustedXPCClientSessionState, ReplyShapesHaveTheirRawValues) {
    const std::vector<std::pair<Shape, std::string>> shapes{
        {Shape::negotiation, "negotiation"}, {Shape::health, "health"},   {Shape::mount, "mount"},
        {Shape::rebind, "rebind"},           {Shape::acquire, "acquire"}, {Shape::empty, "empty"}};
    for (const auto& [shape, raw] : shapes) {
        EXPECT_EQ(TrustedXPCClientSessionState::rawValue(shape), raw);
        EXPECT_EQ(TrustedXPCClientSessionState::replyShape(raw), shape);
    }
    // Parsing is exact: upper case, a trailing blank, a near word or an empty text gives nullopt
    // instead of a guess at a shape.
    for (const char* other : {"", "Mount", "mount ", "lease", "negotiate"}) {
        EXPECT_EQ(TrustedXPCClientSessionState::replyShape(other), std::nullopt) << other;
    }
}

// The thirteen optional fields of a reply, each with a value that passes
// the envelope check.
struct OptionalField {
    const char* name;
    bool negotiationGroup;
    // Called with present set to false it clears the field, so one call per field brings a reply
    // to a known state.
    std::function<void(TrustedXPCReply&, bool present)> set;
};

// T is deduced from both the member and the value, so the two must agree exactly. That is why the
// table below writes std::string("mount-1") and not a bare literal. The value is captured by copy,
// because the returned function outlives this call.
template <typename T>
std::function<void(TrustedXPCReply&, bool)> setter(std::optional<T> TrustedXPCReply::*member, T value) {
    return [member, value](TrustedXPCReply& reply, bool present) {
        if (present) {
            reply.*member = value;
        } else {
            (reply.*member).reset();
        }
    };
}

// The values must satisfy the envelope rules. Otherwise a presence test would stop at "malformed
// reply" and say nothing about which fields a shape allows.
const std::vector<OptionalField>& optionalFields() {
    static const std::vector<OptionalField> fields{
        {"sessionID", true, setter(&TrustedXPCReply::sessionID, std::string("session-") + std::string(48, 'a'))},
        {"peerSessionBindingHash", true, setter(&TrustedXPCReply::peerSessionBindingHash, kHash)},
        {"serverNonce", true, setter(&TrustedXPCReply::serverNonce, Bytes(32, 0x77))},
        {"serviceBuild", true, setter(&TrustedXPCReply::serviceBuild, kServiceBuild)},
        {"mountID", false, setter(&TrustedXPCReply::mountID, std::string("mount-1"))},
        {"mountIncarnationID", false, setter(&TrustedXPCReply::mountIncarnationID, kHash)},
        {"rebindCapability", false, setter(&TrustedXPCReply::rebindCapability, kHash)},
        {"previousPeerSessionBindingHash", false, setter(&TrustedXPCReply::previousPeerSessionBindingHash, kHash)},
        {"activePeerSessionBindingHash", false, setter(&TrustedXPCReply::activePeerSessionBindingHash, kHash)},
        {"receiptHash", false, setter(&TrustedXPCReply::receiptHash, kHash)},
        {"leaseID", false, setter(&TrustedXPCReply::leaseID, std::string("lease-1"))},
        {"viewHash", false, setter(&TrustedXPCReply::viewHash, kHash)},
        {"status", false, setter(&TrustedXPCReply::status, std::string("healthy"))},
    };
    return fields;
}

struct ShapeRow {
    Shape shape;
    std::vector<std::string> present;  // the optional fields the shape requires
};

// The order of the rows matters: tests below take the negotiation row with front() or index 0, the
// mount row with index 2 and the rebind row with index 3. A new shape belongs at the end, unless
// those uses are changed too.
const std::vector<ShapeRow>& shapeRows() {
    static const std::vector<ShapeRow> rows{
        {Shape::negotiation, {"sessionID", "peerSessionBindingHash", "serverNonce", "serviceBuild"}},
        {Shape::health, {"status"}},
        {Shape::mount, {"mountID", "mountIncarnationID", "rebindCapability"}},
        {Shape::rebind,
         {"mountID", "mountIncarnationID", "previousPeerSessionBindingHash", "activePeerSessionBindingHash",
          "receiptHash"}},
        {Shape::acquire, {"leaseID", "viewHash"}},
        {Shape::empty, {}},
    };
    return rows;
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Builds a successful reply that carries exactly the named fields. A name that matches no entry of
// optionalFields() is silently ignored, so a misspelt name shows up as an absent field.
TrustedXPCReply replyWith(const std::vector<std::string>& present) {
    TrustedXPCReply reply;
    reply.ok = true;
    reply.code = "ok";
    reply.message = "whatever the core says";
    for (const OptionalField& field : optionalFields()) field.set(reply, contains(present, field.name));
    return reply;
}

// The text names the shape that was asked for, not the one the reply resembles: a health reply
// judged as a mount gives "unexpected mount reply fields".
std::string unexpectedFields(Shape shape) {
    return "unexpected " + std::string(TrustedXPCClientSessionState::rawValue(shape)) + " reply fields";
}

TEST(TrustedXPCClientSessionState, EachShapeAcceptsExactlyItsRow) {
    Fixture f;
    for (const ShapeRow& row : shapeRows()) {
        SCOPED_TRACE(std::string(TrustedXPCClientSessionState::rawValue(row.shape)));
        // Six rows are each accepted by their own shape and refused by the other five, which makes
        // 6 acceptances and 30 refusals. No reply can therefore pass for two kinds of answer.
        EXPECT_NO_THROW(f.state.validateSuccess(replyWith(row.present), row.shape));
        // Every other shape refuses this row.
        for (const ShapeRow& other : shapeRows()) {
            if (other.shape == row.shape) continue;
            EXPECT_EQ(clientErrorOf([&] { f.state.validateSuccess(replyWith(row.present), other.shape); }),
                      TrustedXPCClientError::invalidReply(unexpectedFields(other.shape)));
        }
    }
}

// Six shapes times thirteen fields give 78 replies, each one field away from a valid row. For
// health, flipping status leaves no field at all, and flipping leaseID leaves status plus a stray
// leaseID; both must be refused.
TEST(TrustedXPCClientSessionState, OneFieldTooManyOrTooFewFailsEveryShape) {
    Fixture f;
    for (const ShapeRow& row : shapeRows()) {
        for (const OptionalField& field : optionalFields()) {
            // Flip one field: absent where the row wants it, present where it must not be. Flipping a
            // field of the negotiation group leaves that group partly present, for every shape.
            std::vector<std::string> present = row.present;
            if (contains(present, field.name)) {
                present.erase(std::find(present.begin(), present.end(), field.name));
            } else {
                present.push_back(field.name);
            }
            // The word is taken from the original row, not from the flipped list, so "absent"
            // means that a required field was removed.
            SCOPED_TRACE(std::string(TrustedXPCClientSessionState::rawValue(row.shape)) + " with " + field.name +
                         (contains(row.present, field.name) ? " absent" : " present"));
            EXPECT_EQ(clientErrorOf([&] { f.state.validateSuccess(replyWith(present), row.shape); }),
                      TrustedXPCClientError::invalidReply(unexpectedFields(row.shape)));
        }
    }
}

TEST(TrustedXPCClientSessionState, APartlyPresentNegotiationGroupFailsEveryShape) {
    Fixture f;
    const std::vector<std::vector<std::string>> partialGroups{
        {"sessionID", "peerSessionBindingHash"},
        {"serverNonce", "serviceBuild"},
        {"sessionID", "peerSessionBindingHash", "serverNonce"},
        {"peerSessionBindingHash", "serverNonce", "serviceBuild"},
    };
    for (const ShapeRow& row : shapeRows()) {
        for (const auto& group : partialGroups) {
            std::vector<std::string> present = group;
            for (const std::string& name : row.present) {
                // Adds the shape's own fields but leaves out those of the negotiation group.
                // Without that filter the negotiation row would fill up the partial group and the
                // reply would be valid. For health, the first group gives sessionID,
                // peerSessionBindingHash and status.
                if (!contains(present, name) && !contains(shapeRows().front().present, name)) present.push_back(name);
            }
            SCOPED_TRACE(std::string(TrustedXPCClientSessionState::rawValue(row.shape)));
            EXPECT_EQ(clientErrorOf([&] { f.state.validateSuccess(replyWith(present), row.shape); }),
                      TrustedXPCClientError::invalidReply(unexpectedFields(row.shape)));
        }
    }
}

TEST(TrustedXPCClientSessionState, TheNamedShapeMistakesAreRefused) {
    Fixture f;
    // Each of the three replies starts from a complete row, so the one extra field is the sole
    // reason for the refusal.
    TrustedXPCReply negotiation = replyWith(shapeRows()[0].present);
    negotiation.status = "healthy";
    EXPECT_EQ(clientErrorOf([&] { f.state.validateSuccess(negotiation, Shape::negotiation); }),
              TrustedXPCClientError::invalidReply("unexpected negotiation reply fields"));

    TrustedXPCReply mount = replyWith(shapeRows()[2].present);
    mount.receiptHash = kHash;
    EXPECT_EQ(clientErrorOf([&] { f.state.validateSuccess(mount, Shape::mount); }),
              TrustedXPCClientError::invalidReply("unexpected mount reply fields"));

    TrustedXPCReply rebind = replyWith(shapeRows()[3].present);
    rebind.rebindCapability = kHash;
    EXPECT_EQ(clientErrorOf([&] { f.state.validateSuccess(rebind, Shape::rebind); }),
              TrustedXPCClientError::invalidReply("unexpected rebind reply fields"));
}

TEST(TrustedXPCClientSessionState, EnvelopeOkAndCodeAreJudgedInThatOrder) {
    Fixture f;
    // A refusal is reported as the core's code before any presence rule.
    TrustedXPCReply denied = replyWith({"mountID", "leaseID", "sessionID"});
    denied.ok = false;
    denied.code = "replay-denied";
    EXPECT_EQ(clientErrorOf([&] { f.state.validateSuccess(denied, Shape::health); }),
              TrustedXPCClientError::remoteDenied("replay-denied"));
    // The same outcome with a reply made by the core's own failure builder, which ties the replay
    // error to the code "replay-denied".
    EXPECT_EQ(clientErrorOf([&] { f.state.validateSuccess(TrustedXPCReply::failure(
                                                              TrustedXPCError(TrustedXPCError::Case::replay)),
                                                          Shape::health); }),
              TrustedXPCClientError::remoteDenied("replay-denied"));

    // "healthy" is a well-formed code, so the reply gets past the envelope rules and is refused
    // because a successful reply must use the code "ok".
    TrustedXPCReply healthy = replyWith({"status"});
    healthy.code = "healthy";
    EXPECT_EQ(clientErrorOf([&] { f.state.validateSuccess(healthy, Shape::health); }),
              TrustedXPCClientError::invalidReply("successful reply used non-ok code"));

    // A reply that breaks the envelope rules is malformed, whatever its ok and code say.
    struct Malformed {
        const char* name;
        std::function<void(TrustedXPCReply&)> spoil;
    };
    // Each entry spoils one thing in an otherwise valid health reply. The refusal with a blank in
    // its code must come out as malformed, not as remoteDenied, so a code that breaks the rules is
    // not passed on in an error. The entries that add a nonce, hash or build would also break the
    // health shape, and the malformed error shows that the envelope is judged first.
    const std::vector<Malformed> malformed{
        {"code not an identifier", [](TrustedXPCReply& r) { r.code = "not ok"; }},
        {"empty code", [](TrustedXPCReply& r) { r.code.clear(); }},
        {"refusal with a bad code", [](TrustedXPCReply& r) { r.ok = false; r.code = "replay denied"; }},
        {"message over 1024 bytes", [](TrustedXPCReply& r) { r.message = std::string(1025, 'm'); }},
        {"status over 255 bytes", [](TrustedXPCReply& r) { r.status = std::string(256, 's'); }},
        {"short server nonce", [](TrustedXPCReply& r) { r.serverNonce = Bytes(31, 1); }},
        {"upper-case hash", [](TrustedXPCReply& r) { r.viewHash = std::string(64, 'A'); }},
        {"bad service build", [](TrustedXPCReply& r) { r.serviceBuild = "1 2"; }},
    };
    for (const Malformed& m : malformed) {
        SCOPED_TRACE(m.name);
        TrustedXPCReply reply = replyWith({"status"});
        m.spoil(reply);
        EXPECT_EQ(clientErrorOf([&] { f.state.validateSuccess(reply, Shape::health); }),
                  TrustedXPCClientError::invalidReply("malformed reply"));
    }

    // The message is never looked at.
    TrustedXPCReply anyMessage = replyWith({"status"});
    // 1024 bytes is the longest message accepted, as 1025 is refused above. It is filled with a
    // control character to show that such content is no obstacle.
    anyMessage.message = std::string(1024, '\x7f');
    EXPECT_NO_THROW(f.state.validateSuccess(anyMessage, Shape::health));
}

TEST(TrustedXPCClientSessionState, JudgingAReplyChangesNothing) {
    Fixture f;
    f.negotiate();
    const auto session = f.state.session();
    // One failed and one successful judgement: neither may touch the session or use up a sequence
    // number.
    EXPECT_THROW(f.state.validateSuccess(replyWith({}), Shape::health), TrustedXPCClientError);
    f.state.validateSuccess(replyWith({}), Shape::empty);
    EXPECT_EQ(f.state.session(), session);
    EXPECT_EQ(f.state.nextSequence(), 1);
}

// ---------------------------------------------------------------------------
// Negotiation

TEST(TrustedXPCClientSessionState, TheSessionIDMustBeSessionAndTheFirst48CharactersOfTheBinding) {
    struct PrefixCase {
        std::size_t characters;
        bool accepted;
    };
    // All four IDs are cut from the true binding, so a loose prefix comparison would let wrong
    // ones through. The match must be exact: 47, 49 and the full 64 characters are refused,
    // although each agrees with the binding as far as it goes.
    for (const PrefixCase& c : {PrefixCase{48, true}, PrefixCase{47, false}, PrefixCase{49, false},
                                PrefixCase{64, false}}) {
        SCOPED_TRACE(c.characters);
        Fixture f;
        const auto request = f.state.negotiationRequest();
        TrustedXPCReply reply = f.negotiationReply(request.clientNonce);
        reply.sessionID = "session-" + reply.peerSessionBindingHash->substr(0, c.characters);
        if (c.accepted) {
            f.state.acceptNegotiation(reply);
            ASSERT_TRUE(f.state.session().has_value());
            EXPECT_EQ(f.state.session()->sessionID, *reply.sessionID);
        } else {
            EXPECT_EQ(clientErrorOf([&] { f.state.acceptNegotiation(reply); }),
                      TrustedXPCClientError::invalidReply("peer binding mismatch"));
            // The refusal leaves the negotiation open, with the nonce kept and no session formed.
            EXPECT_FALSE(f.state.session().has_value());
            EXPECT_TRUE(f.state.hasClientNonce());
        }
    }
}

TEST(TrustedXPCClientSessionState, AFailedAcceptanceStaysNegotiating) {
    struct AcceptCase {
        const char* name;
        std::function<void(TrustedXPCReply&)> change;
        std::function<bool(const std::exception&)> matches;
    };
    const auto clientError = [](TrustedXPCClientError expected) {
        // The expected error is captured by value, since the predicate is called long after the
        // parameter is gone. A thrown exception of another type gives a null pointer and so counts
        // as no match.
        return [expected](const std::exception& thrown) {
            const auto* error = dynamic_cast<const TrustedXPCClientError*>(&thrown);
            return error != nullptr && *error == expected;
        };
    };
    // Each change is applied to a correct reply. The case with build "1.2.4" leaves the binding as
    // it was and must report the build mismatch, so the service build is compared before the
    // binding. A changed server nonce is still well formed, and shows up because the binding
    // computed from it no longer equals the one in the reply.
    const std::vector<AcceptCase> cases{
        {"refused", [](TrustedXPCReply& r) { r = TrustedXPCReply::failure(TrustedXPCError(TrustedXPCError::Case::roleDenied)); },
         clientError(TrustedXPCClientError::remoteDenied("role-denied"))},
        {"malformed", [](TrustedXPCReply& r) { r.serverNonce = Bytes(33, 1); },
         clientError(TrustedXPCClientError::invalidReply("malformed reply"))},
        {"negotiation field missing", [](TrustedXPCReply& r) { r.serviceBuild.reset(); },
         clientError(TrustedXPCClientError::invalidReply("unexpected negotiation reply fields"))},
        {"other service build", [](TrustedXPCReply& r) { r.serviceBuild = "1.2.4"; },
         clientError(TrustedXPCClientError::serviceBuildMismatch(kServiceBuild, "1.2.4"))},
        {"other server nonce",
         [](TrustedXPCReply& r) { r.serverNonce = Bytes(32, 0x78); },
         clientError(TrustedXPCClientError::invalidReply("peer binding mismatch"))},
        {"other binding with a matching session",
         [](TrustedXPCReply& r) {
             // The session ID fits this binding, so the reply agrees with itself. It can be
             // refused only by computing the binding again from the client's own values.
             r.peerSessionBindingHash = kHash;
             r.sessionID = "session-" + kHash.substr(0, 48);
         },
         clientError(TrustedXPCClientError::invalidReply("peer binding mismatch"))},
    };
    for (const AcceptCase& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        const auto request = f.state.negotiationRequest();
        TrustedXPCReply reply = f.negotiationReply(request.clientNonce);
        c.change(reply);
        try {
            f.state.acceptNegotiation(reply);
            ADD_FAILURE() << "accepted";
        } catch (const std::exception& error) {
            EXPECT_TRUE(c.matches(error)) << error.what();
        }
        EXPECT_FALSE(f.state.session().has_value());
        EXPECT_TRUE(f.state.hasClientNonce());
        EXPECT_EQ(clientErrorOf([&] { f.state.envelope("request-1"); }),
                  TrustedXPCClientError::invalidReply("session unavailable"));
        // The nonce is still the one in flight: the right reply is still accepted.
        f.state.acceptNegotiation(f.negotiationReply(request.clientNonce));
        EXPECT_TRUE(f.state.session().has_value());
    }
}

// A reply is usable just while a nonce is held. Without one, even a correct reply fails with
// "missing negotiation fields", the same text in all three situations below: before a request,
// after acceptance and after a reset.
TEST(TrustedXPCClientSessionState, AReplyWithoutANegotiationInFlightIsMissingItsFields) {
    Fixture f;
    // Nothing asked yet.
    EXPECT_EQ(clientErrorOf([&] { f.state.acceptNegotiation(f.negotiationReply(Bytes(32, 0x11))); }),
              TrustedXPCClientError::invalidReply("missing negotiation fields"));
    EXPECT_FALSE(f.state.session().has_value());

    // The same reply a second time, after the first was accepted.
    const TrustedXPCReply reply = f.negotiate();
    const auto session = f.state.session();
    EXPECT_EQ(clientErrorOf([&] { f.state.acceptNegotiation(reply); }),
              TrustedXPCClientError::invalidReply("missing negotiation fields"));
    // Presenting the accepted reply again must not disturb the session it once created.
    EXPECT_EQ(f.state.session(), session);

    // And after a reset.
    f.state.reset();
    EXPECT_EQ(clientErrorOf([&] { f.state.acceptNegotiation(reply); }),
              TrustedXPCClientError::invalidReply("missing negotiation fields"));
}

TEST(TrustedXPCClientSessionState, TheBindingHashErrorPassesThrough) {
    const TrustedXPCPeerFacts noProcess{1, 501, 20, 0};
    TrustedCodeRequirementProfile profile = TrustedCodeSigningRequirements::hostControl("1.2.3");
    TrustedXPCClientSessionState state(profile, profile.authenticatedBuildIdentity(), kServiceBuild, noProcess,
                                       std::make_shared<trusted_ipc::TrustedFixedNonceSource>(Bytes(32, 0x11)));
    state.negotiationRequest();
    // This reply has the right shape and the expected service build, so it passes the earlier
    // checks and reaches the computation of the binding hash. That step rejects the peer facts,
    // and its TrustedXPCError arrives unwrapped. The request before it succeeded, so the facts are
    // not judged until a reply is accepted.
    TrustedXPCReply reply = replyWith(shapeRows()[0].present);
    EXPECT_EQ(xpcErrorOf([&] { state.acceptNegotiation(reply); }), TrustedXPCError(TrustedXPCError::Case::invalidPeer));
    EXPECT_TRUE(state.hasClientNonce());
    EXPECT_FALSE(state.session().has_value());
}

TEST(TrustedXPCClientSessionState, ARefusedNegotiationRequestKeepsTheSession) {
    struct RequestCase {
        const char* name;
        Bytes refusedNonce;  // handed to the second negotiation request
    };
    const TrustedCodeRequirementProfile profile = TrustedCodeSigningRequirements::hostControl("1.2.3");
    const std::vector<RequestCase> cases{
        {"empty nonce", Bytes()},
        {"31-byte nonce", Bytes(31, 2)},
        {"33-byte nonce", Bytes(33, 2)},
    };
    for (const RequestCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The first nonce has the required 32 bytes and sets up a session; the second has a wrong
        // length and is meant for the request that must fail.
        auto nonces = std::make_shared<ScriptedNonceSource>(std::vector<Bytes>{Bytes(32, 1), c.refusedNonce});
        TrustedXPCClientSessionState state(profile, profile.authenticatedBuildIdentity(), kServiceBuild, kPeer, nonces);
        const auto request = state.negotiationRequest();
        // Used just to compute a matching reply. It shares the profile, client build, service
        // build and peer with the state under test, and the nonce is passed in, so its binding is
        // the one that state expects.
        Fixture helper;
        state.acceptNegotiation(helper.negotiationReply(request.clientNonce));
        EXPECT_EQ(state.envelope("request-1").sequence, 1);
        const auto session = state.session();

        EXPECT_EQ(clientErrorOf([&] { state.negotiationRequest(); }), TrustedXPCClientError::invalidLocalIdentity());
        // Two calls show that the bad nonce was really drawn and then refused. The old session
        // must outlive this, so it can be dropped only once a good nonce is in hand, and the
        // numbering goes on with 2.
        EXPECT_EQ(nonces->calls(), 2u);
        EXPECT_EQ(state.session(), session);
        EXPECT_FALSE(state.hasClientNonce());
        EXPECT_EQ(state.envelope("request-2").sequence, 2);
    }
}

TEST(TrustedXPCClientSessionState, TheLocalChecksComeBeforeTheNonce) {
    const TrustedCodeRequirementProfile profile = TrustedCodeSigningRequirements::hostControl("1.2.3");
    struct LocalCase {
        const char* name;
        std::string clientBuild;
        std::string expectedServiceBuild;
        bool buildError;  // otherwise invalidLocalIdentity
    };
    const std::vector<LocalCase> cases{
        {"blank in the expected build", profile.authenticatedBuildIdentity(), "1.2 3", true},
        {"empty expected build", profile.authenticatedBuildIdentity(), "", true},
        {"65-character expected build", profile.authenticatedBuildIdentity(), std::string(65, '1'), true},
        // The release build is checked before the client build.
        {"both wrong", "com.vorne.orvel@9.9.9", "1.2 3", true},
        {"client build of another version", "com.vorne.orvel@9.9.9", kServiceBuild, false},
        {"client build of another bundle", "com.vorne.other@1.2.3", kServiceBuild, false},
    };
    for (const LocalCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto nonces = std::make_shared<ScriptedNonceSource>(std::vector<Bytes>{Bytes(32, 1)});
        TrustedXPCClientSessionState state(profile, c.clientBuild, c.expectedServiceBuild, kPeer, nonces);
        if (c.buildError) {
            EXPECT_EQ(xpcErrorOf([&] { state.negotiationRequest(); }),
                      TrustedXPCError::invalidRequest("expectedServiceBuild"));
        } else {
            EXPECT_EQ(clientErrorOf([&] { state.negotiationRequest(); }),
                      TrustedXPCClientError::invalidLocalIdentity());
        }
        // No nonce was drawn, so a request that can't succeed for local reasons uses up no
        // randomness and leaves nothing in flight.
        EXPECT_EQ(nonces->calls(), 0u);
        EXPECT_FALSE(state.hasClientNonce());
    }
}

// Hands out one good nonce, then fails the way the system source fails.
class FailingNonceSource final : public trusted_ipc::TrustedXPCNonceSource {
public:
    Bytes nonce() override {
        // The counter is compared before it is raised, so just the first call returns a nonce and
        // each later one throws.
        if (calls_++ == 0) return Bytes(32, 0x11);
        throw TrustedXPCError(TrustedXPCError::Case::sessionDenied);
    }

private:
    int calls_ = 0;
};

TEST(TrustedXPCClientSessionState, TheNonceSourcesFailurePassesThrough) {
    Fixture helper;
    TrustedXPCClientSessionState state(helper.profile, helper.clientBuild, kServiceBuild, kPeer,
                                       std::make_shared<FailingNonceSource>());
    state.acceptNegotiation(helper.negotiationReply(state.negotiationRequest().clientNonce));
    EXPECT_EQ(state.envelope("request-1").sequence, 1);
    const auto session = state.session();

    // The source's own error comes out as it was thrown, not turned into a client error. As with a
    // nonce of the wrong length, the current session stays usable and its numbering continues at
    // 2.
    EXPECT_EQ(xpcErrorOf([&] { state.negotiationRequest(); }), TrustedXPCError(TrustedXPCError::Case::sessionDenied));
    EXPECT_EQ(state.session(), session);
    EXPECT_FALSE(state.hasClientNonce());
    EXPECT_EQ(state.envelope("request-2").sequence, 2);
}

TEST(TrustedXPCClientSessionState, EveryRoleNamesItselfInTheNegotiationRequest) {
    const std::vector<std::pair<TrustedCodeRequirementProfile, std::string>> roles{
        {TrustedCodeSigningRequirements::mountAdapter("7"), "mount-adapter"},
        {TrustedCodeSigningRequirements::hostControl("7"), "host-control"},
        {TrustedCodeSigningRequirements::syncAgent("7"), "sync-agent"},
    };
    for (const auto& [profile, role] : roles) {
        TrustedXPCClientSessionState state(profile, profile.authenticatedBuildIdentity(), kServiceBuild, kPeer,
                                           std::make_shared<trusted_ipc::TrustedFixedNonceSource>(Bytes(32, 3)));
        const auto request = state.negotiationRequest();
        // Comparing the whole request pins protocol version 2, the role's text, the build from the
        // same profile and the unchanged nonce.
        EXPECT_EQ(request, (trusted_ipc::TrustedXPCNegotiationRequest{2, role, profile.authenticatedBuildIdentity(),
                                                                      Bytes(32, 3)}));
    }
}

TEST(TrustedXPCClientSessionState, ANewNegotiationRequestDiscardsTheSessionAndTheSequence) {
    Fixture f;
    f.negotiate();
    EXPECT_EQ(f.state.envelope("request-1").sequence, 1);
    EXPECT_EQ(f.state.envelope("request-2").sequence, 2);
    const auto request = f.state.negotiationRequest();
    EXPECT_EQ(request.clientNonce, Bytes(32, 0x22));
    // A successful request ends the old session at once, before any reply arrives. From here until
    // acceptance no envelope can be made. A request that fails on its nonce keeps the session
    // instead.
    EXPECT_FALSE(f.state.session().has_value());
    EXPECT_EQ(f.state.activePeerSessionBindingHash(), std::nullopt);
    EXPECT_EQ(f.state.nextSequence(), 1);
    EXPECT_EQ(clientErrorOf([&] { f.state.envelope("request-3"); }),
              TrustedXPCClientError::invalidReply("session unavailable"));
    f.state.acceptNegotiation(f.negotiationReply(request.clientNonce));
    EXPECT_EQ(f.state.envelope("request-3").sequence, 1);
}

// ---------------------------------------------------------------------------
// Envelopes

TEST(TrustedXPCClientSessionState, NoEnvelopeWithoutASession) {
    Fixture f;
    EXPECT_EQ(clientErrorOf([&] { f.state.envelope("request-1"); }),
              TrustedXPCClientError::invalidReply("session unavailable"));
    // Not even with a bad identifier: the session is looked at first.
    EXPECT_EQ(clientErrorOf([&] { f.state.envelope("request..1"); }),
              TrustedXPCClientError::invalidReply("session unavailable"));
    // A negotiation in flight is not yet a session, so the error is the same as before the
    // request.
    f.state.negotiationRequest();
    EXPECT_EQ(clientErrorOf([&] { f.state.envelope("request-1"); }),
              TrustedXPCClientError::invalidReply("session unavailable"));
    EXPECT_EQ(f.state.nextSequence(), 1);
}

TEST(TrustedXPCClientSessionState, RefusedRequestIdentifiersKeepTheSequence) {
    Fixture f;
    f.negotiate();
    EXPECT_EQ(f.state.envelope("request-1").sequence, 1);
    // Two dots in a row, an empty text, a leading hyphen, a blank and 256 characters are refused.
    // The 255 characters after the loop are accepted, which fixes the upper limit.
    for (const std::string& bad : {std::string("request..2"), std::string(""), std::string("-request"),
                                   std::string("request 2"), std::string(256, 'r')}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(xpcErrorOf([&] { f.state.envelope(bad); }), TrustedXPCError::invalidRequest("requestID"));
        EXPECT_EQ(f.state.nextSequence(), 2);
    }
    EXPECT_EQ(f.state.envelope(std::string(255, 'r')).sequence, 2);
}

TEST(TrustedXPCClientSessionState, TheLargestSequenceIsNeverHandedOut) {
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    Fixture f;
    f.negotiate();
    // Jumps close to the end of the range. max - 1 is the last number handed out; the counter then
    // stands at max and is refused there, so it is never raised beyond what the type can hold.
    f.state.setNextSequence(max - 1);
    EXPECT_EQ(f.state.envelope("request-1").sequence, max - 1);
    EXPECT_EQ(f.state.nextSequence(), max);
    // Two attempts show that the refusal is lasting and does not move the counter.
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_EQ(clientErrorOf([&] { f.state.envelope("request-2"); }),
                  TrustedXPCClientError::invalidReply("sequence exhausted"));
        EXPECT_EQ(f.state.nextSequence(), max);
    }
    // A bad identifier is reported before the exhausted sequence.
    EXPECT_EQ(xpcErrorOf([&] { f.state.envelope("request..2"); }), TrustedXPCError::invalidRequest("requestID"));

    // Numbers below 1 are also treated as exhausted, and the counter keeps the value it was given
    // instead of being corrected.
    for (std::int64_t outOfRange : {std::int64_t{0}, std::int64_t{-1}, std::numeric_limits<std::int64_t>::min()}) {
        f.state.setNextSequence(outOfRange);
        EXPECT_EQ(clientErrorOf([&] { f.state.envelope("request-3"); }),
                  TrustedXPCClientError::invalidReply("sequence exhausted"));
        EXPECT_EQ(f.state.nextSequence(), outOfRange);
    }
    // A new negotiation starts the numbering again.
    f.negotiate();
    EXPECT_EQ(f.state.envelope("request-4").sequence, 1);
}

// ---------------------------------------------------------------------------
// Against the trusted core's own session authorizer

struct CoreConnection {
    // Must be declared before the authorizer, whose initialiser reads the profile and the client
    // build from it.
    Fixture client;
    // The authorizer gets the same profile, builds and peer facts as the client, since all of them
    // go into the binding. Its fixed nonce of 0x5c bytes lets a test recognise the server's part
    // in the session.
    trusted_ipc::TrustedXPCSessionAuthorizer authorizer{
        client.profile, client.clientBuild, kServiceBuild, kPeer,
        std::make_shared<trusted_ipc::TrustedFixedNonceSource>(Bytes(32, 0x5c))};

    // What the daemon answers to a negotiation request.
    TrustedXPCReply answer(const trusted_ipc::TrustedXPCNegotiationRequest& request) {
        // A thrown refusal is turned into a failure reply, because the client sees the core's
        // errors just as codes in a reply.
        try {
            trusted_ipc::TrustedXPCSession session = authorizer.negotiate(request);
            TrustedXPCReply reply;
            reply.ok = true;
            reply.code = "ok";
            reply.message = "authenticated";
            reply.sessionID = session.sessionID;
            reply.peerSessionBindingHash = session.peerSessionBindingHash;
            reply.serverNonce = session.serverNonce;
            reply.serviceBuild = session.serviceBuild;
            return reply;
        } catch (const TrustedXPCError& error) {
            return TrustedXPCReply::failure(error);
        }
    }

    // The fields are given by position, so their order must follow that of
    // TrustedXPCAuthenticatedRequest.
    trusted_ipc::TrustedXPCAuthenticatedRequest request(const TrustedXPCClientSessionState::Envelope& envelope) {
        return {envelope.sessionID, envelope.binding, envelope.requestID, envelope.sequence};
    }
};

TEST(TrustedXPCClientSessionState, NegotiatesWithTheTrustedCoresAuthorizer) {
    CoreConnection connection;
    TrustedXPCClientSessionState& state = connection.client.state;
    // Here the reply is not computed by the fixture. Acceptance succeeds only if the binding from
    // the core's authorizer equals the one the client derives for itself.
    const TrustedXPCReply reply = connection.answer(state.negotiationRequest());
    state.acceptNegotiation(reply);
    ASSERT_TRUE(state.session().has_value());
    EXPECT_EQ(state.session()->serverNonce, Bytes(32, 0x5c));
    EXPECT_EQ(state.session()->authenticatedBuild, "com.vorne.orvel@1.2.3");
    EXPECT_EQ(state.session()->serviceBuild, kServiceBuild);

    // The core accepts the envelopes in order and refuses a replayed one.
    const auto first = state.envelope("request-1");
    const auto second = state.envelope("request-2");
    EXPECT_NO_THROW(connection.authorizer.authorize(connection.request(first), trusted_ipc::TrustedXPCRole::hostControl));
    EXPECT_NO_THROW(connection.authorizer.authorize(connection.request(second), trusted_ipc::TrustedXPCRole::hostControl));
    EXPECT_EQ(xpcErrorOf([&] {
                  connection.authorizer.authorize(connection.request(first), trusted_ipc::TrustedXPCRole::hostControl);
              }),
              TrustedXPCError(TrustedXPCError::Case::replay));
}

TEST(TrustedXPCClientSessionState, ASecondNegotiationOnTheSameConnectionIsRefused) {
    // The core negotiates once per connection; a client that negotiates again
    // over the same connection loses its session and gets none back. This is
    // why the clients drop their transport after a failed negotiation.
    CoreConnection connection;
    TrustedXPCClientSessionState& state = connection.client.state;
    state.acceptNegotiation(connection.answer(state.negotiationRequest()));
    ASSERT_TRUE(state.session().has_value());

    // Making this request has already dropped the client's first session, while the authorizer
    // still counts the connection as negotiated and answers with a refusal. Both facts together
    // leave the client without a session.
    const TrustedXPCReply second = connection.answer(state.negotiationRequest());
    EXPECT_FALSE(second.ok);
    EXPECT_EQ(second.code, "already-negotiated");
    EXPECT_EQ(clientErrorOf([&] { state.acceptNegotiation(second); }),
              TrustedXPCClientError::remoteDenied("already-negotiated"));
    EXPECT_FALSE(state.session().has_value());
    EXPECT_EQ(clientErrorOf([&] { state.envelope("request-1"); }),
              TrustedXPCClientError::invalidReply("session unavailable"));

    // A fresh connection negotiates again.
    CoreConnection fresh;
    fresh.client.state.acceptNegotiation(fresh.answer(fresh.client.state.negotiationRequest()));
    EXPECT_TRUE(fresh.client.state.session().has_value());
}

}  // namespace
}  // namespace orvel::trusted_ipc_client::trusted_xpc_client_session_state_tests
