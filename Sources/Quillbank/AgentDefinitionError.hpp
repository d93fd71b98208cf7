#pragma once

#include <stdexcept>
#include <string>

namespace orvel::quillbank {

// Why a property list is not an agent definition of the form the
// application writes. what() is the case's text, ": " and the key.
class AgentDefinitionError : public std::runtime_error {
public:
    enum class Case {
        // The document's root is no dictionary.
        notADictionary,
        // A key the agents always have is absent.
        missingKey,
        // A key the agents never have.
        unknownKey,
        // A value of another kind than the key takes.
        wrongType,
        // A value of the right kind that the agents never hold (an argument
        // list other than the program alone, a second socket, a socket type
        // other than "stream", an empty label or program).
        unsupportedValue,
    };

    AgentDefinitionError(Case errorCase, std::string key);

    Case errorCase() const noexcept { return case_; }
    const std::string& key() const noexcept { return key_; }
    static const char* text(Case errorCase) noexcept;

private:
    Case case_;
    std::string key_;
};

}  // namespace orvel::quillbank
