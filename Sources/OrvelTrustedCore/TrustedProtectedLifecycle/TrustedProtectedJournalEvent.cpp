/*
 * Builds, checks and codes journal events, with the Kind value as the index that ties together a
 * kind's text, its JSON key and its place in presentPayloads. The Factory functions start from
 * journalEventOfKind and fill one slot, so their events pass validateShape. Decoding accepts any
 * mix of kind and payloads, so a decoded event has to pass validateShape before code may rely on
 * its kind's slot being filled.
 */
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedJournalEvent.hpp"

#include <algorithm>
#include <utility>

#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedStoreError.hpp"

namespace orvel::trusted_core {

namespace {

using platform::json::Json;
using platform::json::JsonView;

// The key comes from payloadKeys, not from the kind text, so Kind::recoverMount is written under
// "mountRecovery". An empty slot adds no member at all; a null in its place would change the JSON
// that the receipt hash is computed from.
template <typename Payload>
void putJournalPayload(Json& object, TrustedProtectedJournalEvent::Kind kind, const std::optional<Payload>& payload) {
    if (payload) {
        object[std::string(TrustedProtectedJournalEvent::payloadKeys[static_cast<std::size_t>(kind)])] =
            payload->toJson();
    }
}

// Payload cannot be deduced from the arguments, so callers name it. The compiler checks it against
// the slot it is assigned to but not against `kind`: a wrong kind would compile and read another
// slot's key.
template <typename Payload>
std::optional<Payload> takeJournalPayload(const JsonView& view, TrustedProtectedJournalEvent::Kind kind) {
    if (const auto member = view.find(TrustedProtectedJournalEvent::payloadKeys[static_cast<std::size_t>(kind)])) {
        return Payload::fromJson(*member);
    }
    return std::nullopt;
}

// The common start of the Factory functions: the kind text is set and all ten slots are empty.
// Until a slot is filled, validateShape rejects the event with corruptState.
TrustedProtectedJournalEvent journalEventOfKind(TrustedProtectedJournalEvent::Kind kind) {
    TrustedProtectedJournalEvent event;
    event.kind = std::string(TrustedProtectedJournalEvent::kindText(kind));
    return event;
}

}  // namespace

std::optional<TrustedProtectedJournalEvent::Kind> TrustedProtectedJournalEvent::kindNamed(
    std::string_view text) noexcept {
    // The matching index is cast straight to Kind, so kindTexts must stay in enum order.
    // "recover-mount" matches at index 4, which is Kind::recoverMount; "mountRecovery" is a
    // payload key, not a kind text, and matches nothing.
    for (std::size_t index = 0; index < kindCount; ++index) {
        if (kindTexts[index] == text) {
            return static_cast<Kind>(index);
        }
    }
    return std::nullopt;
}

TrustedProtectedJournalEvent TrustedProtectedJournalEvent::Factory::initialize(
    TrustedProtectedInitialization initialization) {
    auto event = journalEventOfKind(Kind::initialize);
    event.initialization = std::move(initialization);
    return event;
}

TrustedProtectedJournalEvent TrustedProtectedJournalEvent::Factory::enroll(TrustedProtectedEnrollment enrollment) {
    auto event = journalEventOfKind(Kind::enroll);
    event.enrollment = std::move(enrollment);
    return event;
}

TrustedProtectedJournalEvent TrustedProtectedJournalEvent::Factory::mount(TrustedProtectedMountRecord record) {
    auto event = journalEventOfKind(Kind::mount);
    event.mount = std::move(record);
    return event;
}

TrustedProtectedJournalEvent TrustedProtectedJournalEvent::Factory::detach(TrustedProtectedDetachRecord record) {
    auto event = journalEventOfKind(Kind::detach);
    event.detach = std::move(record);
    return event;
}

TrustedProtectedJournalEvent TrustedProtectedJournalEvent::Factory::recoverMount(
    TrustedProtectedMountRecoveryRecord record) {
    // Kind and slot have different names here; both stand at index 4 of their tables.
    auto event = journalEventOfKind(Kind::recoverMount);
    event.mountRecovery = std::move(record);
    return event;
}

TrustedProtectedJournalEvent TrustedProtectedJournalEvent::Factory::rebind(TrustedProtectedRebindRecord record) {
    auto event = journalEventOfKind(Kind::rebind);
    event.rebind = std::move(record);
    return event;
}

TrustedProtectedJournalEvent TrustedProtectedJournalEvent::Factory::acquire(TrustedProtectedAcquireRecord record) {
    auto event = journalEventOfKind(Kind::acquire);
    event.acquire = std::move(record);
    return event;
}

TrustedProtectedJournalEvent TrustedProtectedJournalEvent::Factory::renew(TrustedProtectedRenewRecord record) {
    auto event = journalEventOfKind(Kind::renew);
    event.renew = std::move(record);
    return event;
}

TrustedProtectedJournalEvent TrustedProtectedJournalEvent::Factory::release(TrustedProtectedReleaseRecord record) {
    auto event = journalEventOfKind(Kind::release);
    event.release = std::move(record);
    return event;
}

TrustedProtectedJournalEvent TrustedProtectedJournalEvent::Factory::checkpoint(TrustedProtectedCheckpoint checkpoint) {
    auto event = journalEventOfKind(Kind::checkpoint);
    event.checkpoint = std::move(checkpoint);
    return event;
}

std::array<bool, TrustedProtectedJournalEvent::kindCount> TrustedProtectedJournalEvent::presentPayloads()
    const noexcept {
    // The order must follow Kind, because validateShape indexes this array with a Kind value. All
    // elements are bool, so the compiler would not notice two swapped entries, and an entry left
    // off the end would read as false.
    return {initialization.has_value(), enrollment.has_value(),    mount.has_value(),
            detach.has_value(),         mountRecovery.has_value(), rebind.has_value(),
            acquire.has_value(),        renew.has_value(),         release.has_value(),
            checkpoint.has_value()};
}

void TrustedProtectedJournalEvent::validateShape() const {
    const auto present = presentPayloads();
    if (std::count(present.begin(), present.end(), true) != 1) {
        throw TrustedProtectedStoreError::corruptState();
    }
    const auto named = kindNamed(kind);
    if (!named) {
        throw TrustedProtectedStoreError::unsupportedSchema();
    }
    // Past the two checks above, one slot is filled and `named` holds an index from 0 to 9, so
    // looking at the named slot is enough. Kind "mount" with only a detach payload counts 1, is
    // named at index 2, finds present[2] false and throws.
    if (!present[static_cast<std::size_t>(*named)]) {
        throw TrustedProtectedStoreError::corruptState();
    }
}

Json TrustedProtectedJournalEvent::toJson() const {
    Json object = Json::object();
    // Written as held, without a check, so an unknown kind text from a decoded event is kept when
    // it is encoded again.
    object["kind"] = kind;
    putJournalPayload(object, Kind::initialize, initialization);
    putJournalPayload(object, Kind::enroll, enrollment);
    putJournalPayload(object, Kind::mount, mount);
    putJournalPayload(object, Kind::detach, detach);
    putJournalPayload(object, Kind::recoverMount, mountRecovery);
    putJournalPayload(object, Kind::rebind, rebind);
    putJournalPayload(object, Kind::acquire, acquire);
    putJournalPayload(object, Kind::renew, renew);
    putJournalPayload(object, Kind::release, release);
    putJournalPayload(object, Kind::checkpoint, checkpoint);
    return object;
}

TrustedProtectedJournalEvent TrustedProtectedJournalEvent::fromJson(const JsonView& view) {
    TrustedProtectedJournalEvent event;
    event.kind = view.string("kind");
    // All ten keys are read whatever the kind says. Reading just the kind's own key would hide a
    // second payload from the count in validateShape.
    event.initialization = takeJournalPayload<TrustedProtectedInitialization>(view, Kind::initialize);
    event.enrollment = takeJournalPayload<TrustedProtectedEnrollment>(view, Kind::enroll);
    event.mount = takeJournalPayload<TrustedProtectedMountRecord>(view, Kind::mount);
    event.detach = takeJournalPayload<TrustedProtectedDetachRecord>(view, Kind::detach);
    event.mountRecovery = takeJournalPayload<TrustedProtectedMountRecoveryRecord>(view, Kind::recoverMount);
    event.rebind = takeJournalPayload<TrustedProtectedRebindRecord>(view, Kind::rebind);
    event.acquire = takeJournalPayload<TrustedProtectedAcquireRecord>(view, Kind::acquire);
    event.renew = takeJournalPayload<TrustedProtectedRenewRecord>(view, Kind::renew);
    event.release = takeJournalPayload<TrustedProtectedReleaseRecord>(view, Kind::release);
    event.checkpoint = takeJournalPayload<TrustedProtectedCheckpoint>(view, Kind::checkpoint);
    return event;
}

}  // namespace orvel::trusted_core
