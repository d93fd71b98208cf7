// Reads arbitrary bytes as the standard output of `systemctl is-enabled`:
// the status is always one of the four raw values, and it is 1, 0 or 2 only
// for the first line "enabled"/"enabled-runtime", "disabled", "masked".

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "Platform/ServiceRegistration/SystemctlServiceRegistrar.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view out(reinterpret_cast<const char*>(data), size);
    const auto status = orvel::platform::service_registration::SystemctlServiceRegistrar::statusFromIsEnabled(out);
    if (status < 0 || status > 3) std::abort();
    if (status != 3) {
        auto line = out.substr(0, out.find('\n'));
        const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
        while (!line.empty() && blank(line.front())) line.remove_prefix(1);
        while (!line.empty() && blank(line.back())) line.remove_suffix(1);
        const bool named = (status == 1 && (line == "enabled" || line == "enabled-runtime")) ||
                           (status == 0 && line == "disabled") || (status == 2 && line == "masked");
        if (!named) std::abort();
    }
    return 0;
}
