// Feeds arbitrary bytes to the strict property-list reader. It either
// refuses them with its typed error or returns a value; a value must write
// out as a list that reads back equal and writes the same bytes again. What
// it accepts is also read as an agent definition, whose refusals must be
// typed too, and a definition it yields must render and read back equal.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Platform/PropertyList/PropertyListReader.hpp"
#include "Quillbank/AgentPlist.hpp"

namespace {

using namespace orvel::platform::property_list;

[[noreturn]] void finding(const char* what, const std::string& detail) {
    std::fprintf(stderr, "fuzz_property_list_reader: %s\n%s\n", what, detail.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    PropertyListValue value;
    try {
        value = PropertyListReader::parse(text);
    } catch (const PropertyListError&) {
        return 0;
    }
    const std::string written = writePropertyList(value);
    PropertyListValue again;
    try {
        again = PropertyListReader::parse(written);
    } catch (const PropertyListError& error) {
        finding("written form refused", std::string(error.what()) + "\n" + written);
    }
    if (!(again == value)) finding("written form reads back different", written);
    if (writePropertyList(again) != written) finding("writing is not stable", written);

    namespace ds = orvel::quillbank::DaemonService;
    try {
        const auto definition = ds::agentDefinitionFromPlist(value);
        const std::string rendered = ds::renderPlist(definition);
        if (!(ds::agentDefinitionFromPlist(PropertyListReader::parse(rendered)) == definition)) {
            finding("rendered definition reads back different", rendered);
        }
    } catch (const orvel::quillbank::AgentDefinitionError&) {
    } catch (const PropertyListError& error) {
        finding("rendered definition refused", error.what());
    }
    return 0;
}
