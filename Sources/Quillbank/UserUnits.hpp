#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "OrvelSyncModel/FileProviderDomain/DurableFileManager.hpp"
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
    // The target whose start starts this unit at login (its [Install]
    // WantedBy=): "sockets.target", "default.target", or empty for none.
    std::string wantedBy;

    friend bool operator==(const UnitFile&, const UnitFile&) = default;
};

// label + ".service", label + ".socket".
std::string serviceName(std::string_view label);
std::string socketName(std::string_view label);

// Where user units live: $XDG_CONFIG_HOME/systemd/user when that is set to an
// absolute path, else home + ".config/systemd/user".
std::filesystem::path folder(const platform::system::Environment& environment, const std::filesystem::path& home);

// Mode of the unit folder and of the ".wants" folders in it.
inline constexpr mode_t folderMode = 0755;

// Makes sure a folder of units exists: created, with its missing ancestors,
// with folderMode and made durable; an existing folder keeps its mode.
void ensureFolder(const std::filesystem::path& folder,
                  const sync_model::DurableFileManager& files = sync_model::DurableFileManager::standard());

// Makes `unit`, whose file is in `folder`, wanted by its target, exactly as
// `systemctl --user enable` records it: a symbolic link
// folder/<wantedBy>.wants/<name> holding the absolute path of folder/<name>.
// Whatever is at the link's place (a stale or dangling link) is replaced
// atomically, and the ".wants" folder is made durable. A unit wanted by no
// target changes nothing. Throws PosixError or FileOperationError.
void enableAtLogin(const std::filesystem::path& folder, const UnitFile& unit,
                   const sync_model::DurableFileManager& files = sync_model::DurableFileManager::standard());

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

// Whether `name` may name a variable in an Environment assignment: ASCII
// letters, digits and "_", not starting with a digit.
bool isEnvironmentName(std::string_view name);

}  // namespace orvel::quillbank::UserUnits
