// Feeds arbitrary bytes to the strict reader. Whatever it accepts must be
// writable canonically, and the canonical text must read back to an equal
// value that writes the very same bytes again. Numbers also go through every
// typed getter so conversions at the range edges run under UBSan.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Json/CanonicalJsonWriter.hpp"
#include "Platform/Json/JsonReader.hpp"

namespace {

using namespace orvel::platform::json;

[[noreturn]] void finding(const char* what, const std::string& detail) {
    std::fprintf(stderr, "fuzz_json_reader: %s\n%s\n", what, detail.c_str());
    std::abort();
}

CanonicalJsonOptions platformOptions() {
    CanonicalJsonOptions options;
    options.keyOrder = KeyOrder::platformSorted;
    options.escapeSlash = true;
    options.controlEscapes = ControlEscapes::unicodeOnly;
    options.escapeDelete = true;
    return options;
}

void exerciseGetters(const JsonView& view) {
    const Json& value = view.raw();
    if (value.is_number()) {
        // Refusals are expected; only crashes and sanitizer reports count.
        try { (void)view.asInt64(); } catch (const JsonError&) {}
        try { (void)view.asUInt64(); } catch (const JsonError&) {}
        try { (void)view.asDouble(); } catch (const JsonError&) {}
        try { (void)view.asInt64(-1000, 1000); } catch (const JsonError&) {}
    } else if (value.is_array()) {
        for (const auto& element : view.elements()) exerciseGetters(element);
    } else if (value.is_object()) {
        std::vector<std::string> keys = view.keys();
        for (const auto& key : keys) exerciseGetters(view.at(key));
        // The platform order must be a strict total order on any key set.
        const auto less = [](const std::string& a, const std::string& b) {
            return keyLess(a, b, KeyOrder::platformSorted);
        };
        std::sort(keys.begin(), keys.end(), less);
        for (std::size_t i = 0; i + 1 < keys.size(); ++i) {
            if (!less(keys[i], keys[i + 1]) || less(keys[i + 1], keys[i])) {
                finding("platform key order is not strict", keys[i] + "\n" + keys[i + 1]);
            }
        }
    }
}

void checkRoundTrip(const Json& value, const CanonicalJsonOptions& options) {
    const std::string canonical = writeCanonical(value, options);
    Json reread;
    try {
        reread = parseStrict(canonical);
    } catch (const JsonError& error) {
        finding("canonical output does not parse", canonical + "\n" + error.what());
    }
    if (reread != value) finding("canonical output reads back as another value", canonical);
    const std::string again = writeCanonical(reread, options);
    if (again != canonical) finding("canonical output is not stable", canonical + "\n" + again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    Json value;
    try {
        value = parseStrict(text);
    } catch (const JsonError&) {
        return 0;
    }
    checkRoundTrip(value, CanonicalJsonOptions{});
    checkRoundTrip(value, platformOptions());
    exerciseGetters(JsonView(value));
    return 0;
}
