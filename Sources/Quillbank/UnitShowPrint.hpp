#pragma once

#include <string>
#include <string_view>
#include <vector>

// Turns what the service manager shows of an agent's units into the text a
// probe of the agent answers with, so that the probe facts read the same
// way whichever service manager runs the agents.
namespace orvel::quillbank::UnitShowPrint {

// The properties asked of both units of a label.
inline constexpr std::string_view properties = "Id,LoadState,ActiveState,SubState,ExecStart,Environment";

struct Rendering {
    // Whether the agent counts as loaded: its service or its socket unit is
    // started (active, activating, reloading, refreshing or deactivating),
    // not merely installed.
    bool loaded = false;
    // Only when loaded:
    //   <label> = {
    //   \tstate = running            (the service is active and running)
    //   \tstate = not running        (otherwise)
    //   \tprogram = <path>           (when the service has a program)
    //   \tenvironment = {
    //   \t\t<KEY> => <value>         (each readable assignment, in order)
    //   \t}
    //   }
    // A program path or a value holding a control character is left out, so
    // no value can add a line of its own.
    std::string text;
};

// Reads the output of `show` with `properties` for label + ".service" and
// label + ".socket": blocks of "Key=Value" lines separated by empty lines.
// Environment entries are read in both forms the service manager prints
// them: plain words, and words in double quotes with "\\", "\"", "\`" and
// "\$" escapes; a word in any other form is skipped.
Rendering render(std::string_view showOutput, std::string_view label);

// The LoadState of each block of `show` output, in the order shown (one
// block per unit asked); empty for a block without one.
std::vector<std::string> loadStates(std::string_view showOutput);

}  // namespace orvel::quillbank::UnitShowPrint
