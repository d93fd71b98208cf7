// Feeds arbitrary bytes to the sysfs attribute parsers of the activation
// administrator (ro, size, dev, loop/backing_file). Whatever a parser
// accepts is exactly the kernel's form of the value it returns.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationSysfsAttributes.hpp"

namespace {

using orvel::sync_model::TrustedActivationSysfsAttributes;

[[noreturn]] void sysfsAttributeFinding(const char* what) {
    std::fprintf(stderr, "fuzz_trusted_activation_sysfs_attributes: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The parsers are independent and all see the same bytes; an input may satisfy several of
    // them, and each acceptance is checked separately.
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (const auto readOnly = TrustedActivationSysfsAttributes::readOnly(text))
        if (text != (*readOnly ? "1\n" : "0\n")) sysfsAttributeFinding("ro accepted another text");

    // Rebuilding the text from the number rules out signs, blanks and leading zeros. If "007\n"
    // were accepted as 7, the rebuilt "7\n" would differ and be reported.
    if (const auto sectors = TrustedActivationSysfsAttributes::sectorCount(text))
        if (text != std::to_string(*sectors) + "\n") sysfsAttributeFinding("size accepted another text");

    // Both numbers are rebuilt in decimal around one colon, so major 7 and minor 0 may only come
    // from "7:0\n".
    if (const auto device = TrustedActivationSysfsAttributes::deviceNumbers(text))
        if (text != std::to_string(device->major) + ":" + std::to_string(device->minor) + "\n")
            sysfsAttributeFinding("dev accepted another text");

    if (const auto backing = TrustedActivationSysfsAttributes::backingFile(text)) {
        if (text != *backing + "\n") sysfsAttributeFinding("backing_file accepted another text");
        if (backing->empty() || backing->front() != '/' || backing->find('\0') != std::string::npos)
            sysfsAttributeFinding("backing_file accepted a path that is not absolute");
        // The bound is applied to the whole text with its line feed, so the path itself is at
        // least one byte shorter than the maximum.
        if (text.size() > TrustedActivationSysfsAttributes::maximumAttributeBytes)
            sysfsAttributeFinding("backing_file accepted more than one page");
    }
    return 0;
}
