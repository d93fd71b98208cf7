/*
 * Builds the message of a property list error from its case and key, keeping both for callers that
 * need to tell errors apart.
 */
#include "Quillbank/AgentDefinitionError.hpp"

namespace orvel::quillbank {

// The base class is initialised first, so the message is built before `key` is moved into key_. A
// missing label reads "agent property list lacks a key: Label".
AgentDefinitionError::AgentDefinitionError(Case errorCase, std::string key)
    : std::runtime_error(std::string(text(errorCase)) + ": " + key), case_(errorCase), key_(std::move(key)) {}

const char* AgentDefinitionError::text(Case errorCase) noexcept {
    switch (errorCase) {
        case Case::notADictionary: return "agent property list is not a dictionary";
        case Case::missingKey: return "agent property list lacks a key";
        case Case::unknownKey: return "agent property list has an unknown key";
        case Case::wrongType: return "agent property list has a value of the wrong kind";
        case Case::unsupportedValue: return "agent property list has an unsupported value";
    }
    return "agent property list error";
}

}  // namespace orvel::quillbank
