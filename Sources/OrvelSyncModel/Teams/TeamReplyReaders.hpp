#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "OrvelSyncModel/Teams/FolderMember.hpp"
#include "OrvelSyncModel/Teams/TeamsOverview.hpp"

namespace orvel::sync_model {

// The readers of the coordinator's successful team replies. Each takes the
// whole reply body and either returns what the operation returns or throws
// TeamManagementError::malformedResponse with the reader's message.
struct TeamReplyReaders {
    TeamReplyReaders() = delete;

    // A TeamsOverview object; refused: "teams overview: " and the decoder's
    // description.
    static TeamsOverview overview(std::string_view body);
    // An object with the required array "members" of member objects;
    // refused: "members list: " and the decoder's description.
    static std::vector<FolderMember> members(std::string_view body);
    // A JSON object whose member `key` is a non-empty string, which is
    // returned; refused: `key` + " response is not a JSON object", or `key` +
    // " response missing a non-empty '" + `key` + "'".
    static std::string identifier(std::string_view body, std::string_view key);
    // A JSON object whose "ok" is the boolean true; refused: "ack response is
    // not a JSON object" or "ack response missing 'ok: true'".
    static void acknowledgement(std::string_view body);
};

}  // namespace orvel::sync_model
