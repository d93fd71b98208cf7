// Writes the seed corpus of fuzz_recovery_qr_payload: real codes of a few kit
// texts in the target's module form (first byte odd), so the fuzzer starts
// from inputs the decoder accepts, and the same codes as pixels.
//
//   fuzz_recovery_qr_payload_seeds <directory>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "OrvelSyncModel/Recovery/RecoveryQR.hpp"
#include "Platform/Qr/QrCode.hpp"

namespace {

void writeSeed(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

// The module form: mode 1, version - 1 (so 21 + 4 * that is the side), two
// pixels per module, then the modules as bits.
std::vector<std::uint8_t> moduleSeed(const orvel::platform::qr::QrCode& code) {
    std::vector<std::uint8_t> bytes = {1, static_cast<std::uint8_t>(code.version() - 1), 1};
    const int side = code.side();
    bytes.resize(3 + static_cast<std::size_t>((side * side + 7) / 8), 0);
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x)
            if (code.isDark(x, y)) {
                const std::size_t bit = static_cast<std::size_t>(y * side + x);
                bytes[3 + bit / 8] |= static_cast<std::uint8_t>(0x80 >> (bit % 8));
            }
    return bytes;
}

// The pixel form: mode 0, then the image's sides and bytes (at most 96 x 96).
std::vector<std::uint8_t> pixelSeed(const std::string& text, int side) {
    const auto image = orvel::sync_model::RecoveryQR::image(text, side);
    if (!image) return {};
    std::vector<std::uint8_t> bytes = {0, static_cast<std::uint8_t>(side - 1), static_cast<std::uint8_t>(side - 1)};
    bytes.insert(bytes.end(), image->bytes().begin(), image->bytes().end());
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: fuzz_recovery_qr_payload_seeds <directory>\n";
        return 2;
    }
    const std::filesystem::path directory = argv[1];
    std::filesystem::create_directories(directory);
    const std::vector<std::string> texts = {
        "able acid acorn", "\xC3\x9Cn\xC3\xAF\x63\xC3\xB8\x64\xC3\xA9 \xE2\x9C\x93 \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",
        "QUILLBANK RECOVERY KIT v1\nscope: 3f9c2a7e-5b14-4d0e-9a61-0c8e7d2b4f15\nkey: ABCDEFGHIJKLMNOPQRSTUVWXYZ0123",
        std::string("\x00\xFF\x80 binary", 10)};
    int index = 0;
    for (const std::string& text : texts) {
        const auto code = orvel::platform::qr::QrCode::encode(
            {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
        if (code.version() <= 6) writeSeed(directory / ("modules-" + std::to_string(index) + ".bin"), moduleSeed(code));
        if (code.version() == 1)
            writeSeed(directory / ("pixels-" + std::to_string(index) + ".bin"), pixelSeed(text, 87));
        ++index;
    }
    return 0;
}
