/*
 * Turns a raw reply body into the operation's result or into a malformedResponse error. The
 * overview and member list go through decodeOrRefuse, which passes on the decoder's own message.
 * The identifier and acknowledgement replies go through topLevelObject and then test a single
 * member by hand, with fixed messages that carry no parser detail.
 */
#include "OrvelSyncModel/Teams/TeamReplyReaders.hpp"

#include <optional>

#include "OrvelSyncModel/Teams/TeamManagementError.hpp"

namespace orvel::sync_model {

namespace {

using platform::json::Json;
using platform::json::JsonError;
using platform::json::JsonView;

// The reply of the member list: one required array of members.
struct MembersEnvelope {
    std::vector<FolderMember> members;

    static MembersEnvelope decode(const JsonView& object) {
        const auto list = object.at("members").elements();
        MembersEnvelope envelope;
        envelope.members.reserve(list.size());
        for (const auto& element : list) envelope.members.push_back(FolderMember::decode(element));
        return envelope;
    }
};

// The body's top-level object, or nothing when the body is no JSON or its
// top level is no object.
std::optional<Json> topLevelObject(std::string_view body) {
    try {
        auto document = platform::json::parseStrict(body);
        if (!document.is_object()) return std::nullopt;
        return document;
    } catch (const JsonError&) {
        return std::nullopt;
    }
}

// Parsing and decoding share one try block, so broken syntax and a missing or mistyped member are
// refused in the same form. The top level is not tested for being an object here; that is left to
// Decoded::decode.
template <class Decoded>
Decoded decodeOrRefuse(std::string_view body, std::string_view what) {
    try {
        const auto document = platform::json::parseStrict(body);
        return Decoded::decode(JsonView(document));
    } catch (const JsonError& e) {
        throw TeamManagementError::malformedResponse(std::string(what) + ": " + e.what());
    }
}

}  // namespace

TeamsOverview TeamReplyReaders::overview(std::string_view body) {
    return decodeOrRefuse<TeamsOverview>(body, "teams overview");
}

std::vector<FolderMember> TeamReplyReaders::members(std::string_view body) {
    return decodeOrRefuse<MembersEnvelope>(body, "members list").members;
}

std::string TeamReplyReaders::identifier(std::string_view body, std::string_view key) {
    const std::string name(key);
    const auto object = topLevelObject(body);
    if (!object) throw TeamManagementError::malformedResponse(name + " response is not a JSON object");
    const auto member = object->find(name);
    // The order of the tests matters: the end iterator must not be dereferenced, and get_ref is
    // valid only on a string. An empty string and a number are refused with the same message as a
    // missing member.
    if (member == object->end() || !member->is_string() || member->get_ref<const std::string&>().empty()) {
        throw TeamManagementError::malformedResponse(name + " response missing a non-empty '" + name + "'");
    }
    return member->get<std::string>();
}

void TeamReplyReaders::acknowledgement(std::string_view body) {
    const auto object = topLevelObject(body);
    if (!object) throw TeamManagementError::malformedResponse("ack response is not a JSON object");
    const auto ok = object->find("ok");
    // The type is tested before the value is read, so "ok": 1 and "ok": "true" are refused just
    // like "ok": false.
    if (ok == object->end() || !ok->is_boolean() || !ok->get<bool>()) {
        throw TeamManagementError::malformedResponse("ack response missing 'ok: true'");
    }
}

}  // namespace orvel::sync_model
