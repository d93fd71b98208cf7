// Decodes arbitrary bytes as one of the service replacement records, chosen
// by the first byte modulo 8 (0 signed build, 1 peer, 2 observation,
// 3 intent, 4 owner capability, 5 claim, 6 observed peer); the rest is the
// JSON text. A refusal must be the JSON
// reader's error, the wire validators' field error or a malformed-reply
// error. An accepted record writes itself, reads back equal and writes the
// same text again.
//
// With the first byte 7 modulo 8, the rest is an intent and an observation
// separated by a line feed: both proof checks must return or
// throw a replacement error, nothing else.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "OrvelSyncModel/TrustedServiceReplacement/TrustedServiceReplacementChecks.hpp"
#include "OrvelSyncModel/TrustedServiceReplacement/TrustedServiceReplacementError.hpp"
#include "OrvelSyncModel/TrustedServiceReplacement/TrustedServiceReplacementRecords.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCError.hpp"
#include "Platform/Json/JsonError.hpp"
#include "Platform/Json/JsonReader.hpp"

namespace {

using namespace orvel::sync_model;

[[noreturn]] void finding(const char* what, std::string_view input) {
    std::fprintf(stderr, "fuzz_service_replacement_records: %s: %.*s\n", what, static_cast<int>(input.size()),
                 input.data());
    std::abort();
}

// The record, or none when it is refused the expected way.
template <typename T>
std::optional<T> decoded(std::string_view text) {
    try {
        return T::decode(text);
    } catch (const orvel::platform::json::JsonError&) {
    } catch (const orvel::trusted_ipc::TrustedXPCError&) {
    } catch (const TrustedServiceReplacementError& error) {
        if (error.errorCase() != TrustedServiceReplacementError::Case::invalidAuthorityReply)
            finding("refusal other than a malformed reply", text);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (...) {
        finding("unexpected refusal", text);
    }
    return std::nullopt;
}

template <typename T>
void roundTrip(std::string_view text) {
    const auto value = decoded<T>(text);
    if (!value) return;
    const auto written = value->encoded();
    const auto again = decoded<T>(written);
    if (!again) finding("written record refused", written);
    if (!(*again == *value)) finding("record changed on the way back", written);
    if (again->encoded() != written) finding("second writing differs", written);
}

// An observed peer has no text of its own: it is read from the JSON value.
void observedPeerRoundTrip(std::string_view text) {
    std::optional<TrustedServiceObservedPeer> value;
    std::optional<nlohmann::json> document;
    try {
        document = orvel::platform::json::parseStrict(text);
    } catch (const orvel::platform::json::JsonError&) {
        return;
    }
    try {
        value = TrustedServiceObservedPeer::fromJson(orvel::platform::json::JsonView(*document));
    } catch (const orvel::platform::json::JsonError&) {
    } catch (const orvel::trusted_ipc::TrustedXPCError&) {
    } catch (const TrustedServiceReplacementError& error) {
        if (error.errorCase() != TrustedServiceReplacementError::Case::invalidAuthorityReply)
            finding("refusal other than a malformed reply", text);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (...) {
        finding("unexpected refusal", text);
    }
    if (!value) return;
    const auto written = value->toJson().dump();
    const auto again = orvel::platform::json::parseStrict(written);
    const auto back = TrustedServiceObservedPeer::fromJson(orvel::platform::json::JsonView(again));
    if (!(back == *value)) finding("observed peer changed on the way back", written);
    if (back.toJson().dump() != written) finding("second writing differs", written);
}

void proofChecks(std::string_view text) {
    const auto split = text.find('\n');
    if (split == std::string_view::npos) return;
    const auto intent = decoded<TrustedServiceReplacementIntent>(text.substr(0, split));
    const auto observation = decoded<TrustedServiceReplacementObservation>(text.substr(split + 1));
    if (!intent || !observation) return;
    namespace checks = trusted_service_replacement_checks;
    try {
        (void)checks::priorPeerGone(*intent, *observation);
    } catch (const TrustedServiceReplacementError&) {
    }
    try {
        const auto winner = checks::replacementWinner(*intent, *observation);
        if (winner && !(observation->activePeer() == winner)) finding("winner is not the active peer", text);
        if (winner && !(winner->signedBuild() == intent->expectedReplacement()))
            finding("winner of another build", text);
    } catch (const TrustedServiceReplacementError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 8) {
        case 0: roundTrip<TrustedServiceSignedBuildIdentity>(text); break;
        case 1: roundTrip<TrustedServicePeerIncarnation>(text); break;
        case 2: roundTrip<TrustedServiceReplacementObservation>(text); break;
        case 3: roundTrip<TrustedServiceReplacementIntent>(text); break;
        case 4: roundTrip<TrustedServiceEffectOwnerCapability>(text); break;
        case 5: roundTrip<TrustedServiceEffectClaim>(text); break;
        case 6: observedPeerRoundTrip(text); break;
        default: proofChecks(text); break;
    }
    return 0;
}
