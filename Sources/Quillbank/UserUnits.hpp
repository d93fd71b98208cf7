#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/System/Environment.hpp"
#include "Quillbank/AgentDefinition.hpp"
#include "Quillbank/UserUnitError.hpp"

// The per-user service-manager units of an agent, generated from the same
// definition as its property list: a service for every agent and, for an
// agent with a socket, a socket unit that binds it and hands it over by name.
namespace orvel::quillbank::UserUnits {

struct UnitFile {
    std::string name;
    std::string text;

    friend bool operator==(const UnitFile&, const UnitFile&) = default;
};

// label + ".service", label + ".socket".
std::string serviceName(std::string_view label);
std::string socketName(std::string_view label);

// Where user units live: $XDG_CONFIG_HOME/systemd/user when that is set to an
// absolute path, else home + ".config/systemd/user".
std::filesystem::path folder(const platform::system::Environment& environment, const std::filesystem::path& home);

// The units of an agent: the socket unit first (when the agent has a
// socket), then the service. The program is started with variable
// substitution turned off (the ":" prefix), so a "$" in its path stays as it
// is; a program path with a backslash or a quote is refused, since the
// service manager never runs such a path. Every value is checked and escaped; a value
// that cannot be written throws UserUnitError and nothing is produced.
std::vector<UnitFile> render(const AgentDefinition& definition);

// Escaping, one function per form a value takes in a unit file. Each throws
// UserUnitError (naming `setting`) for a control character or bytes that are
// not UTF-8.
//
// A quoted word: in double quotes, with "\" and the double quote escaped by a
// backslash and "%" doubled (so no specifier is expanded).
std::string quoteWord(std::string_view value, std::string_view setting);
// An unquoted value (paths, socket addresses): "%" doubled. Refuses white
// space at either end and a trailing backslash.
std::string plainValue(std::string_view value, std::string_view setting);

// How the service manager reads those forms back; nullopt for text neither
// produces (an unknown specifier, an escape other than "\\" and "\"", quotes
// that do not enclose the whole word).
std::optional<std::string> unquoteWord(std::string_view text);
std::optional<std::string> unescapePlainValue(std::string_view text);

}  // namespace orvel::quillbank::UserUnits
