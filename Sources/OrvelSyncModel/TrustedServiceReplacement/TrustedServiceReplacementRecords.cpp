/*
 * Builds, checks and converts to and from JSON the records that describe a service replacement.
 * The constructors are the gate: fromJson reads the members and then calls the constructor, so a
 * decoded record meets the same rules as one built in code. Records nest, from build identity
 * through peer and observation up to intent and claim, so an outer constructor only has to check
 * how its already checked parts fit together. Field formats are left to TrustedXPCWireValidation,
 * while a broken relation between fields ends as invalidAuthorityReply. The encoded and decode
 * pairs wrap the JSON forms as text.
 */
#include "OrvelSyncModel/TrustedServiceReplacement/TrustedServiceReplacementRecords.hpp"

#include <algorithm>
#include <limits>

#include "OrvelSyncModel/TrustedServiceReplacement/TrustedServiceReplacementError.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPC.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCWireValidation.hpp"
#include "Platform/Json/CanonicalJsonWriter.hpp"
#include "Platform/Json/JsonError.hpp"

namespace orvel::sync_model {

namespace {

using platform::json::JsonView;
using trusted_ipc::TrustedXPC;
using trusted_ipc::TrustedXPCWireValidation;
using OrderedJson = nlohmann::ordered_json;

// Callers see one error case whichever relation is broken. Being noreturn, it can also end a
// branch in which no value could be produced.
[[noreturn]] void refuse() {
    throw TrustedServiceReplacementError(TrustedServiceReplacementError::Case::invalidAuthorityReply);
}

// Keys are written in the order in which toJson inserts them, so the order of the assignments in
// each toJson is part of the encoded text. Moving a line there changes the bytes.
std::string writeListed(const OrderedJson& value) {
    return platform::json::writeCanonical(value, {.keyOrder = platform::json::KeyOrder::listed});
}

template <typename Record>
Record decodeText(std::string_view text) {
    // The parsed document stays in a local for as long as the view reads from it; a temporary
    // could be gone before fromJson is done.
    const auto document = platform::json::parseStrict(text);
    return Record::fromJson(JsonView(document));
}

// A member that must be a JSON integer: a number written with a fraction or
// an exponent (5.0, 5e0) is the wrong kind even when its value is whole.
JsonView integerMember(const JsonView& value, std::string_view key) {
    auto member = value.at(key);
    // The test looks at how the number was parsed rather than at its value, so it has to come
    // before the conversions that the callers apply to the returned view.
    if (member.raw().is_number_float())
        member.fail(platform::json::JsonError::Case::wrongType, "expected an integer, found a floating-point number");
    return member;
}

// Hash combining in the order of the fields.
void combine(std::size_t& seed, std::size_t value) noexcept {
    // Mixing in the shifted seed makes the result depend on the order of the calls. A bare xor
    // would give the same hash for the same field values in another order.
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

}  // namespace

// MARK: - Signed build identity

TrustedServiceSignedBuildIdentity::TrustedServiceSignedBuildIdentity(
    std::string teamIdentifier, std::string bundleIdentifier, std::string build, std::string signingIdentifier,
    std::string designatedRequirementHash, std::string codeDirectoryHash, std::string executableHash)
    : teamIdentifier_(std::move(teamIdentifier)),
      bundleIdentifier_(std::move(bundleIdentifier)),
      build_(std::move(build)),
      signingIdentifier_(std::move(signingIdentifier)),
      designatedRequirementHash_(std::move(designatedRequirementHash)),
      codeDirectoryHash_(std::move(codeDirectoryHash)),
      executableHash_(std::move(executableHash)) {
    // The checks read the members, not the parameters, because the parameters have already been
    // moved from at this point. The second argument names the field being checked.
    TrustedXPCWireValidation::identifier(teamIdentifier_, "signedBuild.teamIdentifier");
    TrustedXPCWireValidation::identifier(bundleIdentifier_, "signedBuild.bundleIdentifier");
    TrustedXPCWireValidation::releaseBuild(build_, "signedBuild.build");
    TrustedXPCWireValidation::identifier(signingIdentifier_, "signedBuild.signingIdentifier");
    TrustedXPCWireValidation::hash(designatedRequirementHash_, "signedBuild.designatedRequirementHash");
    TrustedXPCWireValidation::hash(codeDirectoryHash_, "signedBuild.codeDirectoryHash");
    TrustedXPCWireValidation::hash(executableHash_, "signedBuild.executableHash");
    // A correct format is not enough: the team has to be the fixed one, and both the bundle and
    // the signing identifier have to be the sync agent's. A well-formed identity of another
    // program therefore cannot exist as this type. Whether the build is the expected one is not
    // decided here but in replacementWinner.
    if (teamIdentifier_ != TrustedXPC::teamIdentifier || bundleIdentifier_ != TrustedXPC::syncAgentBundleIdentifier ||
        signingIdentifier_ != TrustedXPC::syncAgentBundleIdentifier)
        refuse();
}

OrderedJson TrustedServiceSignedBuildIdentity::toJson() const {
    OrderedJson json = OrderedJson::object();
    json["teamIdentifier"] = teamIdentifier_;
    json["bundleIdentifier"] = bundleIdentifier_;
    json["build"] = build_;
    json["signingIdentifier"] = signingIdentifier_;
    json["designatedRequirementHash"] = designatedRequirementHash_;
    json["codeDirectoryHash"] = codeDirectoryHash_;
    json["executableHash"] = executableHash_;
    return json;
}

TrustedServiceSignedBuildIdentity TrustedServiceSignedBuildIdentity::fromJson(const JsonView& value) {
    // C++ does not fix the order in which these arguments are evaluated, so with several bad
    // members it is open which one is reported. The records below read into locals first, which
    // settles that order.
    return TrustedServiceSignedBuildIdentity(value.string("teamIdentifier"), value.string("bundleIdentifier"),
                                             value.string("build"), value.string("signingIdentifier"),
                                             value.string("designatedRequirementHash"),
                                             value.string("codeDirectoryHash"), value.string("executableHash"));
}

std::string TrustedServiceSignedBuildIdentity::encoded() const { return writeListed(toJson()); }

TrustedServiceSignedBuildIdentity TrustedServiceSignedBuildIdentity::decode(std::string_view text) {
    return decodeText<TrustedServiceSignedBuildIdentity>(text);
}

// MARK: - Peer incarnation

TrustedServicePeerIncarnation::TrustedServicePeerIncarnation(std::uint64_t machServiceGeneration,
                                                             std::int32_t processIdentifier,
                                                             std::string auditTokenBindingHash,
                                                             TrustedServiceSignedBuildIdentity signedBuild)
    : machServiceGeneration_(machServiceGeneration),
      processIdentifier_(processIdentifier),
      auditTokenBindingHash_(std::move(auditTokenBindingHash)),
      signedBuild_(std::move(signedBuild)) {
    // Generations of real peers start at 1, which leaves 0 free for an observation in which
    // nothing has registered yet. Zero and negative process identifiers do not name a single
    // process on POSIX systems.
    if (machServiceGeneration_ == 0 || processIdentifier_ <= 0) refuse();
    TrustedXPCWireValidation::hash(auditTokenBindingHash_, "peer.auditTokenBindingHash");
}

OrderedJson TrustedServicePeerIncarnation::toJson() const {
    OrderedJson json = OrderedJson::object();
    json["machServiceGeneration"] = machServiceGeneration_;
    json["processIdentifier"] = processIdentifier_;
    json["auditTokenBindingHash"] = auditTokenBindingHash_;
    // The build identity is nested as an object of its own, so its key order comes from its own
    // toJson.
    json["signedBuild"] = signedBuild_.toJson();
    return json;
}

TrustedServicePeerIncarnation TrustedServicePeerIncarnation::fromJson(const JsonView& value) {
    const auto generation = integerMember(value, "machServiceGeneration").asUInt64();
    // The 32-bit bounds are given to the reader so that the cast cannot change the value: without
    // them 4294967297 would narrow to 1. A negative number within the bounds still gets through
    // here and is refused by the constructor.
    const auto processIdentifier = static_cast<std::int32_t>(integerMember(value, "processIdentifier")
                                                                 .asInt64(std::numeric_limits<std::int32_t>::min(),
                                                                          std::numeric_limits<std::int32_t>::max()));
    auto auditTokenBindingHash = value.string("auditTokenBindingHash");
    auto signedBuild = TrustedServiceSignedBuildIdentity::fromJson(value.at("signedBuild"));
    return TrustedServicePeerIncarnation(generation, processIdentifier, std::move(auditTokenBindingHash),
                                         std::move(signedBuild));
}

std::string TrustedServicePeerIncarnation::encoded() const { return writeListed(toJson()); }

TrustedServicePeerIncarnation TrustedServicePeerIncarnation::decode(std::string_view text) {
    return decodeText<TrustedServicePeerIncarnation>(text);
}

// MARK: - Observed peer

OrderedJson TrustedServiceObservedPeer::toJson() const {
    OrderedJson json = OrderedJson::object();
    json["peer"] = peer_.toJson();
    // Written as text because the JSON library would otherwise store the enum as its number, and
    // reordering the enum would then change the meaning of stored records.
    json["processState"] = std::string(textValue(processState_));
    return json;
}

TrustedServiceObservedPeer TrustedServiceObservedPeer::fromJson(const JsonView& value) {
    auto peer = TrustedServicePeerIncarnation::fromJson(value.at("peer"));
    // The state goes through the strict decoder, so an unknown text throws instead of becoming one
    // of the uncertain states.
    return TrustedServiceObservedPeer(std::move(peer), decodeTrustedServicePeerProcessState(value.at("processState")));
}

// MARK: - Observation

TrustedServiceReplacementObservation::TrustedServiceReplacementObservation(
    std::string protectedServiceIncarnationHash, std::uint64_t latestMachServiceGeneration,
    std::uint64_t retiredThroughMachServiceGeneration, std::vector<TrustedServiceObservedPeer> activePeerRecords,
    std::optional<TrustedServicePeerProcessState> priorPeerProcessState)
    : protectedServiceIncarnationHash_(std::move(protectedServiceIncarnationHash)),
      latestMachServiceGeneration_(latestMachServiceGeneration),
      retiredThroughMachServiceGeneration_(retiredThroughMachServiceGeneration),
      activePeerRecords_(std::move(activePeerRecords)),
      priorPeerProcessState_(priorPeerProcessState) {
    TrustedXPCWireValidation::hash(protectedServiceIncarnationHash_, "observation.protectedServiceIncarnationHash");
    // The two bounds span the generations that may be active: above the retired one and up to the
    // latest. Equal bounds leave that span empty.
    if (latestMachServiceGeneration_ < retiredThroughMachServiceGeneration_) refuse();
    if (activePeerRecords_.size() > maximumActivePeerRecords) refuse();
    // Two active peers need different generations, otherwise the sort below would have no fixed
    // order for them.
    if (activePeerRecords_.size() == 2 &&
        activePeerRecords_[0].peer().machServiceGeneration() == activePeerRecords_[1].peer().machServiceGeneration())
        refuse();
    // Zero is below any peer's generation, so the first record replaces it.
    std::uint64_t largest = 0;
    for (const auto& record : activePeerRecords_) {
        const auto generation = record.peer().machServiceGeneration();
        // With retirement through 4 and 6 as the latest, a record may have generation 5 or 6.
        // Generation 4 is already retired and 7 has not been reached.
        if (generation <= retiredThroughMachServiceGeneration_ || generation > latestMachServiceGeneration_) refuse();
        largest = std::max(largest, generation);
    }
    // The latest generation must be accounted for, either as an active peer or as retired. With 6
    // as the latest and 4 retired, a lone peer at 5 is refused because nothing explains 6, while a
    // lone peer at 6 passes. Without records, both bounds have to be equal, such as 6 and 6.
    if (activePeerRecords_.empty() ? latestMachServiceGeneration_ != retiredThroughMachServiceGeneration_
                                   : largest != latestMachServiceGeneration_)
        refuse();
    // Sorting comes after the checks, which do not depend on order. It makes the same set of peers
    // encode to the same text however the caller listed them.
    std::sort(activePeerRecords_.begin(), activePeerRecords_.end(), [](const auto& a, const auto& b) {
        return a.peer().machServiceGeneration() < b.peer().machServiceGeneration();
    });
}

std::vector<TrustedServicePeerIncarnation> TrustedServiceReplacementObservation::activePeers() const {
    std::vector<TrustedServicePeerIncarnation> peers;
    peers.reserve(activePeerRecords_.size());
    // The copies keep the ascending order of generations set by the constructor.
    for (const auto& record : activePeerRecords_) peers.push_back(record.peer());
    return peers;
}

std::optional<TrustedServiceObservedPeer> TrustedServiceReplacementObservation::activePeerRecord() const {
    // No peer and several peers both give an empty result. A caller that must tell them apart has
    // to look at the size of activePeerRecords(), as the replacement checks do.
    if (activePeerRecords_.size() != 1) return std::nullopt;
    return activePeerRecords_.front();
}

std::optional<TrustedServicePeerIncarnation> TrustedServiceReplacementObservation::activePeer() const {
    // The same rule as activePeerRecord, but without the process state, for comparing a peer's
    // identity alone.
    if (activePeerRecords_.size() != 1) return std::nullopt;
    return activePeerRecords_.front().peer();
}

OrderedJson TrustedServiceReplacementObservation::toJson() const {
    OrderedJson json = OrderedJson::object();
    json["protectedServiceIncarnationHash"] = protectedServiceIncarnationHash_;
    json["latestMachServiceGeneration"] = latestMachServiceGeneration_;
    json["retiredThroughMachServiceGeneration"] = retiredThroughMachServiceGeneration_;
    OrderedJson records = OrderedJson::array();
    for (const auto& record : activePeerRecords_) records.push_back(record.toJson());
    json["activePeerRecords"] = std::move(records);
    // An absent state leaves the key out altogether, which matches the lookup with find in
    // fromJson.
    if (priorPeerProcessState_) json["priorPeerProcessState"] = std::string(textValue(*priorPeerProcessState_));
    return json;
}

TrustedServiceReplacementObservation TrustedServiceReplacementObservation::fromJson(const JsonView& value) {
    // Members are read one by one into locals, so the first bad one in this order is the one
    // reported.
    auto incarnationHash = value.string("protectedServiceIncarnationHash");
    const auto latest = integerMember(value, "latestMachServiceGeneration").asUInt64();
    const auto retiredThrough = integerMember(value, "retiredThroughMachServiceGeneration").asUInt64();
    const auto recordsView = value.at("activePeerRecords");
    // Checked before the elements are walked, so that a member of another kind is reported as a
    // type error at its own place.
    if (!recordsView.isArray()) recordsView.fail(platform::json::JsonError::Case::wrongType, "expected an array");
    std::vector<TrustedServiceObservedPeer> records;
    for (const auto& element : recordsView.elements()) records.push_back(TrustedServiceObservedPeer::fromJson(element));
    std::optional<TrustedServicePeerProcessState> priorState;
    // A missing key is valid here and stays distinct from all four states. It is the replacement
    // checks that decide whether the state may be missing, since that depends on the intent.
    if (const auto state = value.find("priorPeerProcessState"))
        priorState = decodeTrustedServicePeerProcessState(*state);
    // The constructor validates the records and keeps them sorted by
    // generation, whatever order the reply wrote them in.
    return TrustedServiceReplacementObservation(std::move(incarnationHash), latest, retiredThrough,
                                                std::move(records), priorState);
}

std::string TrustedServiceReplacementObservation::encoded() const { return writeListed(toJson()); }

TrustedServiceReplacementObservation TrustedServiceReplacementObservation::decode(std::string_view text) {
    return decodeText<TrustedServiceReplacementObservation>(text);
}

// MARK: - Intent

TrustedServiceReplacementIntent::TrustedServiceReplacementIntent(std::string intentID,
                                                                 TrustedServiceReplacementIntentPhase phase,
                                                                 TrustedServiceRegistrationOperation operation,
                                                                 TrustedServiceSignedBuildIdentity expectedReplacement,
                                                                 TrustedServiceReplacementObservation baseline,
                                                                 std::optional<TrustedServicePeerIncarnation> priorPeer)
    : intentID_(std::move(intentID)),
      phase_(phase),
      operation_(operation),
      expectedReplacement_(std::move(expectedReplacement)),
      baseline_(std::move(baseline)),
      priorPeer_(std::move(priorPeer)) {
    TrustedXPCWireValidation::identifier(intentID_, "intent.intentID");
    // Several active peers would leave no single one to replace. After this line an empty
    // baselinePeer means that the baseline has no active peer.
    if (baseline_.activePeerRecords().size() > 1) refuse();
    const auto baselinePeer = baseline_.activePeer();
    // The prior peer and the baseline's active peer must both be present and equal, or both be
    // absent. An intent can thus neither name a peer that the baseline did not see nor pass over
    // one that it did.
    if (priorPeer_) {
        if (!baselinePeer || !(*baselinePeer == *priorPeer_)) refuse();
    } else if (baselinePeer) {
        refuse();
    }
    // The operation has to fit what the baseline saw. A baseline with an active peer at generation
    // 7 allows only replaceExisting, and one without active peers allows only initialRegistration.
    // The phase is not tied to either, so an intent of each kind can be in any phase.
    switch (operation_) {
        case TrustedServiceRegistrationOperation::replaceExisting:
            if (!priorPeer_) refuse();
            break;
        case TrustedServiceRegistrationOperation::initialRegistration:
            if (priorPeer_ || !baseline_.activePeerRecords().empty()) refuse();
            break;
    }
}

OrderedJson TrustedServiceReplacementIntent::toJson() const {
    OrderedJson json = OrderedJson::object();
    json["intentID"] = intentID_;
    json["phase"] = std::string(textValue(phase_));
    json["operation"] = std::string(textValue(operation_));
    json["expectedReplacement"] = expectedReplacement_.toJson();
    json["baseline"] = baseline_.toJson();
    // The key is present just for intents that replace a peer, since the constructor ties the
    // prior peer to the operation.
    if (priorPeer_) json["priorPeer"] = priorPeer_->toJson();
    return json;
}

TrustedServiceReplacementIntent TrustedServiceReplacementIntent::fromJson(const JsonView& value) {
    auto intentID = value.string("intentID");
    const auto phase = decodeTrustedServiceReplacementIntentPhase(value.at("phase"));
    const auto operation = decodeTrustedServiceRegistrationOperation(value.at("operation"));
    auto expected = TrustedServiceSignedBuildIdentity::fromJson(value.at("expectedReplacement"));
    // The baseline is checked in full here, so the intent's constructor can rely on its records
    // being consistent.
    auto baseline = TrustedServiceReplacementObservation::fromJson(value.at("baseline"));
    std::optional<TrustedServicePeerIncarnation> priorPeer;
    // The prior peer is stored a second time beside the baseline that already contains it. The
    // constructor compares the two copies, so a text in which they differ does not decode.
    if (const auto peer = value.find("priorPeer")) priorPeer = TrustedServicePeerIncarnation::fromJson(*peer);
    return TrustedServiceReplacementIntent(std::move(intentID), phase, operation, std::move(expected),
                                           std::move(baseline), std::move(priorPeer));
}

std::string TrustedServiceReplacementIntent::encoded() const { return writeListed(toJson()); }

TrustedServiceReplacementIntent TrustedServiceReplacementIntent::decode(std::string_view text) {
    return decodeText<TrustedServiceReplacementIntent>(text);
}

// MARK: - Effect owner capability

TrustedServiceEffectOwnerCapability::TrustedServiceEffectOwnerCapability(
    std::string intentID, TrustedServiceRegistrationOperation operation, TrustedServiceExternalEffect effect,
    std::string ownerSessionBindingHash, std::string attemptID, std::optional<std::string> predecessorCapabilityHash,
    std::string capabilityHash)
    : intentID_(std::move(intentID)),
      operation_(operation),
      effect_(effect),
      ownerSessionBindingHash_(std::move(ownerSessionBindingHash)),
      attemptID_(std::move(attemptID)),
      predecessorCapabilityHash_(std::move(predecessorCapabilityHash)),
      capabilityHash_(std::move(capabilityHash)) {
    TrustedXPCWireValidation::identifier(intentID_, "effectOwner.intentID");
    TrustedXPCWireValidation::hash(ownerSessionBindingHash_, "effectOwner.ownerSessionBindingHash");
    TrustedXPCWireValidation::identifier(attemptID_, "effectOwner.attemptID");
    // An absent predecessor is legal at this step; the rule below decides whether this operation
    // and effect need one.
    if (predecessorCapabilityHash_)
        TrustedXPCWireValidation::hash(*predecessorCapabilityHash_, "effectOwner.predecessorCapabilityHash");
    TrustedXPCWireValidation::hash(capabilityHash_, "effectOwner.capabilityHash");
    // The predecessor links the two effects of a replacement, where unregister comes first and
    // register builds on it. Unregister therefore requires replaceExisting and no predecessor.
    // Register requires a predecessor with replaceExisting and must have none with
    // initialRegistration, where nothing was unregistered before it.
    const bool hasPredecessor = predecessorCapabilityHash_.has_value();
    const bool replaces = operation_ == TrustedServiceRegistrationOperation::replaceExisting;
    if (effect_ == TrustedServiceExternalEffect::unregister) {
        if (!replaces || hasPredecessor) refuse();
    } else if (hasPredecessor != replaces) {
        // Both mismatches end here: a replacement's register without a predecessor, and an initial
        // register with one.
        refuse();
    }
}

OrderedJson TrustedServiceEffectOwnerCapability::toJson() const {
    OrderedJson json = OrderedJson::object();
    json["intentID"] = intentID_;
    json["operation"] = std::string(textValue(operation_));
    json["effect"] = std::string(textValue(effect_));
    json["ownerSessionBindingHash"] = ownerSessionBindingHash_;
    json["attemptID"] = attemptID_;
    // Written between the attempt and the capability hash only when present, so the encoded text
    // has no placeholder for an initial registration or an unregister.
    if (predecessorCapabilityHash_) json["predecessorCapabilityHash"] = *predecessorCapabilityHash_;
    json["capabilityHash"] = capabilityHash_;
    return json;
}

TrustedServiceEffectOwnerCapability TrustedServiceEffectOwnerCapability::fromJson(const JsonView& value) {
    auto intentID = value.string("intentID");
    const auto operation = decodeTrustedServiceRegistrationOperation(value.at("operation"));
    const auto effect = decodeTrustedServiceExternalEffect(value.at("effect"));
    auto ownerSession = value.string("ownerSessionBindingHash");
    auto attemptID = value.string("attemptID");
    // Read as optional so that a missing predecessor reaches the constructor, which knows the
    // operation and the effect and can judge whether it may be missing.
    auto predecessor = value.optionalString("predecessorCapabilityHash");
    auto capabilityHash = value.string("capabilityHash");
    return TrustedServiceEffectOwnerCapability(std::move(intentID), operation, effect, std::move(ownerSession),
                                               std::move(attemptID), std::move(predecessor), std::move(capabilityHash));
}

std::string TrustedServiceEffectOwnerCapability::encoded() const { return writeListed(toJson()); }

TrustedServiceEffectOwnerCapability TrustedServiceEffectOwnerCapability::decode(std::string_view text) {
    return decodeText<TrustedServiceEffectOwnerCapability>(text);
}

// MARK: - Effect claim

TrustedServiceEffectClaim::TrustedServiceEffectClaim(TrustedServiceReplacementIntent intent,
                                                     TrustedServiceExternalEffect effect,
                                                     std::optional<TrustedServiceEffectOwnerCapability> ownerCapability)
    : intent_(std::move(intent)), effect_(effect), ownerCapability_(std::move(ownerCapability)) {
    // A capability has to belong to this very claim, or a caller could take ownership of one
    // effect as leave to perform another. Having none is a valid claim: it tells the caller that
    // it does not own the effect.
    if (ownerCapability_) {
        if (ownerCapability_->intentID() != intent_.intentID()) refuse();
        if (ownerCapability_->operation() != intent_.operation()) refuse();
        if (ownerCapability_->effect() != effect_) refuse();
    }
    // A claim on register carries an intent that is already armed, so the stored phase shows that
    // a registration may have been tried even if the caller stops before reporting back. A claim
    // on unregister leaves the intent in prepared. A completed intent fits neither effect.
    if (effect_ == TrustedServiceExternalEffect::register_) {
        if (intent_.phase() != TrustedServiceReplacementIntentPhase::registerArmed) refuse();
    } else {
        // The capability's constructor has the same rule for unregister, but it says nothing when
        // the claim has no capability, so the operation is checked here too.
        if (intent_.operation() != TrustedServiceRegistrationOperation::replaceExisting) refuse();
        if (intent_.phase() != TrustedServiceReplacementIntentPhase::prepared) refuse();
    }
}

OrderedJson TrustedServiceEffectClaim::toJson() const {
    OrderedJson json = OrderedJson::object();
    json["intent"] = intent_.toJson();
    json["effect"] = std::string(textValue(effect_));
    // Leaving the key out is how the encoded claim says that the effect is not owned by the
    // receiver.
    if (ownerCapability_) json["ownerCapability"] = ownerCapability_->toJson();
    return json;
}

TrustedServiceEffectClaim TrustedServiceEffectClaim::fromJson(const JsonView& value) {
    // The intent and the capability are each checked on their own while being read, so errors
    // inside them come up before the constructor compares them with each other.
    auto intent = TrustedServiceReplacementIntent::fromJson(value.at("intent"));
    const auto effect = decodeTrustedServiceExternalEffect(value.at("effect"));
    std::optional<TrustedServiceEffectOwnerCapability> capability;
    if (const auto owner = value.find("ownerCapability"))
        capability = TrustedServiceEffectOwnerCapability::fromJson(*owner);
    return TrustedServiceEffectClaim(std::move(intent), effect, std::move(capability));
}

std::string TrustedServiceEffectClaim::encoded() const { return writeListed(toJson()); }

TrustedServiceEffectClaim TrustedServiceEffectClaim::decode(std::string_view text) {
    return decodeText<TrustedServiceEffectClaim>(text);
}

}  // namespace orvel::sync_model

// Defined outside the namespace because it specialises std::hash. The qualified name still reaches
// combine, although that sits in an unnamed namespace, because both are in the same translation
// unit.
std::size_t std::hash<orvel::sync_model::TrustedServiceSignedBuildIdentity>::operator()(
    const orvel::sync_model::TrustedServiceSignedBuildIdentity& value) const noexcept {
    std::size_t seed = 0;
    const std::hash<std::string> text;
    // The list holds pointers to the fields, so no string is copied for hashing. Their order
    // matters to combine, and all seven constructor fields are included.
    for (const auto* field :
         {&value.teamIdentifier(), &value.bundleIdentifier(), &value.build(), &value.signingIdentifier(),
          &value.designatedRequirementHash(), &value.codeDirectoryHash(), &value.executableHash()})
        orvel::sync_model::combine(seed, text(*field));
    return seed;
}

std::size_t std::hash<orvel::sync_model::TrustedServicePeerIncarnation>::operator()(
    const orvel::sync_model::TrustedServicePeerIncarnation& value) const noexcept {
    std::size_t seed = 0;
    // Equal peers must give equal hashes, so a field added here has to take part in equality as
    // well.
    orvel::sync_model::combine(seed, std::hash<std::uint64_t>{}(value.machServiceGeneration()));
    orvel::sync_model::combine(seed, std::hash<std::int32_t>{}(value.processIdentifier()));
    orvel::sync_model::combine(seed, std::hash<std::string>{}(value.auditTokenBindingHash()));
    // The nested build identity is hashed by the specialisation above and enters as one value, so
    // a change to its fields needs no edit here.
    orvel::sync_model::combine(seed,
                               std::hash<orvel::sync_model::TrustedServiceSignedBuildIdentity>{}(value.signedBuild()));
    return seed;
}
