// Feeds arbitrary show output to the renderer that answers probes. Whatever
// it renders must be probe text the fact readers take apart as rendered:
// nothing when not loaded, else only its own line shapes, no control
// character but tab and line feed, a running line only for an active,
// running service, and every environment line's value read back for its key
// unless an earlier line of the same key decides.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "Quillbank/LaunchctlControl.hpp"
#include "Quillbank/UnitShowPrint.hpp"

namespace {

namespace ds = orvel::quillbank::DaemonService;
namespace show = orvel::quillbank::UnitShowPrint;

[[noreturn]] void finding(const char* what, const std::string& detail) {
    std::fprintf(stderr, "fuzz_unit_show_print: %s\n%s\n", what, detail.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string label = "com.vorne.orvel.daemon";
    const auto rendering = show::render(input, label);
    const std::string& text = rendering.text;
    if (!rendering.loaded) {
        if (!text.empty()) finding("text while not loaded", text);
        return 0;
    }
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && c != '\t' && c != '\n') || byte == 0x7F) finding("control character", text);
    }
    if (ds::printShowsRunning(text) &&
        (input.find("ActiveState=active") == std::string_view::npos ||
         input.find("SubState=running") == std::string_view::npos)) {
        finding("running without an active running service", text);
    }
    std::set<std::string> seen;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        const bool known = line == label + " = {" || line == "\tstate = running" || line == "\tstate = not running" ||
                           line.starts_with("\tprogram = /") || line == "\tenvironment = {" || line == "\t}" ||
                           line == "}" || (line.starts_with("\t\t") && line.find(" => ") != std::string::npos);
        if (!known) finding("unknown line", line);
        if (!line.starts_with("\t\t")) continue;
        const auto arrow = line.find(" => ");
        const std::string key = line.substr(2, arrow - 2);
        const std::string value = line.substr(arrow + 4);
        if (!seen.insert(key).second) continue;
        const auto read = ds::launchctlValue(key, text);
        // A value the readers trim to nothing reads as absent; any other reads
        // back trimmed.
        const auto first = value.find_first_not_of(" \t");
        if (first == std::string::npos) {
            if (read) finding("blank value read back", line);
            continue;
        }
        const auto last = value.find_last_not_of(" \t");
        if (read != value.substr(first, last - first + 1)) finding("value not read back", line);
    }
    return 0;
}
