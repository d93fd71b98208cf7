#pragma once

#include <string>
#include <string_view>

#include "Platform/PropertyList/PropertyListValue.hpp"
#include "Quillbank/AgentDefinition.hpp"
#include "Quillbank/AgentDefinitionError.hpp"

namespace orvel::quillbank::DaemonService {

// The five replacements every substituted value but the label goes through,
// in this order: "&", "<", ">", the double quote, the apostrophe.
std::string escapePlistText(std::string_view text);

// An agent's property list: lines separated by single line feeds, indented
// by spaces, no line feed after the closing "</dict></plist>". Keys in the
// order Label, ProgramArguments, WorkingDirectory (when set),
// EnvironmentVariables, Sockets (when set), RunAtLoad, KeepAlive,
// ThrottleInterval, ProcessType, StandardOutPath, StandardErrorPath. Labels
// are written as they are; every other value is escaped. Cannot fail: the
// same definition always gives the same bytes.
std::string renderPlist(const AgentDefinition& definition);

// The bridge's and the worker's property lists.
std::string renderBridgePlist(const AgentValues& values);
std::string renderWorkerPlist(const AgentValues& values);

// The agent definition a parsed property list describes: exactly the keys
// renderPlist writes, each of its kind (a missing RunAtLoad or KeepAlive
// reads as false, a missing ThrottleInterval as 10, a missing ProcessType as
// ""). Anything else throws AgentDefinitionError.
AgentDefinition agentDefinitionFromPlist(const platform::property_list::PropertyListValue& root);

}  // namespace orvel::quillbank::DaemonService
