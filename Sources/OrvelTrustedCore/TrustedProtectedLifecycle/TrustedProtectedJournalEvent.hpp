#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedAcquireRecord.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedCheckpoint.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedDetachRecord.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedEnrollment.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedInitialization.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedMountRecord.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedMountRecoveryRecord.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedRebindRecord.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedReleaseRecord.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedRenewRecord.hpp"
#include "Platform/Json/JsonReader.hpp"

namespace orvel::trusted_core {

// One step of the lifecycle journal: a kind text and ten payload slots, not a
// tagged union. Decoding takes whatever kind and payloads it finds, so a
// decoded event may name an unknown kind, carry no payload or several;
// `validateShape` is the check that it carries exactly the payload its kind
// names. Every event the store commits is built by a `Factory` function.
//
// JSON: "kind" and each present payload under its slot name; an absent
// payload is left out, never written as null. A missing or null payload
// member decodes as absent; members under other keys are ignored.
struct TrustedProtectedJournalEvent {
    // The ten kinds in table order, each with the key its payload is stored
    // under. Three differ from their kind: "initialize" ("initialization"),
    // "enroll" ("enrollment") and "recover-mount" ("mountRecovery").
    enum class Kind : std::size_t {
        initialize,
        enroll,
        mount,
        detach,
        recoverMount,
        rebind,
        acquire,
        renew,
        release,
        checkpoint,
    };
    static constexpr std::size_t kindCount = 10;
    static constexpr std::array<std::string_view, kindCount> kindTexts = {
        "initialize", "enroll", "mount",   "detach",  "recover-mount",
        "rebind",     "acquire", "renew",  "release", "checkpoint"};
    static constexpr std::array<std::string_view, kindCount> payloadKeys = {
        "initialization", "enrollment", "mount", "detach",  "mountRecovery",
        "rebind",         "acquire",    "renew", "release", "checkpoint"};

    static constexpr std::string_view kindText(Kind kind) noexcept {
        return kindTexts[static_cast<std::size_t>(kind)];
    }
    // The kind whose text is exactly `text`; nothing for any other text.
    static std::optional<Kind> kindNamed(std::string_view text) noexcept;

    std::string kind;
    std::optional<TrustedProtectedInitialization> initialization;
    std::optional<TrustedProtectedEnrollment> enrollment;
    std::optional<TrustedProtectedMountRecord> mount;
    std::optional<TrustedProtectedDetachRecord> detach;
    std::optional<TrustedProtectedMountRecoveryRecord> mountRecovery;
    std::optional<TrustedProtectedRebindRecord> rebind;
    std::optional<TrustedProtectedAcquireRecord> acquire;
    std::optional<TrustedProtectedRenewRecord> renew;
    std::optional<TrustedProtectedReleaseRecord> release;
    std::optional<TrustedProtectedCheckpoint> checkpoint;

    // One constructor per kind: the kind's text, its payload, nothing else.
    // (A struct of its own, as the slots already carry these names.)
    struct Factory {
        Factory() = delete;
        static TrustedProtectedJournalEvent initialize(TrustedProtectedInitialization initialization);
        static TrustedProtectedJournalEvent enroll(TrustedProtectedEnrollment enrollment);
        static TrustedProtectedJournalEvent mount(TrustedProtectedMountRecord record);
        static TrustedProtectedJournalEvent detach(TrustedProtectedDetachRecord record);
        static TrustedProtectedJournalEvent recoverMount(TrustedProtectedMountRecoveryRecord record);
        static TrustedProtectedJournalEvent rebind(TrustedProtectedRebindRecord record);
        static TrustedProtectedJournalEvent acquire(TrustedProtectedAcquireRecord record);
        static TrustedProtectedJournalEvent renew(TrustedProtectedRenewRecord record);
        static TrustedProtectedJournalEvent release(TrustedProtectedReleaseRecord record);
        static TrustedProtectedJournalEvent checkpoint(TrustedProtectedCheckpoint checkpoint);
    };

    // Which of the ten slots hold a payload, in `Kind` order.
    std::array<bool, kindCount> presentPayloads() const noexcept;

    // Exactly one payload (else corruptState; counted first, so an unknown
    // kind with no payload or two is corruptState too), a kind among the ten
    // (else unsupportedSchema), and the payload that kind names (else
    // corruptState).
    void validateShape() const;

    platform::json::Json toJson() const;
    // Throws platform::json::JsonError when "kind" is missing or not a
    // string, or a present payload fails its own decoding.
    static TrustedProtectedJournalEvent fromJson(const platform::json::JsonView& view);

    friend bool operator==(const TrustedProtectedJournalEvent&, const TrustedProtectedJournalEvent&) = default;
};

}  // namespace orvel::trusted_core
