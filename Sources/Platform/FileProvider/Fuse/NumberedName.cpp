#include "Platform/FileProvider/Fuse/NumberedName.hpp"

#include <filesystem>

namespace orvel::platform::file_provider::fuse {

namespace {

// At most `bytes` bytes of `text`, not cut inside a UTF-8 sequence: the cut
// moves back over at most three continuation bytes, onto the sequence's
// first byte (bytes that are not UTF-8 are cut where they fall).
std::string_view prefixOf(std::string_view text, std::size_t bytes) {
    if (text.size() <= bytes) return text;
    std::size_t cut = bytes;
    for (int back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++back) --cut;
    if ((static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) cut = bytes;
    return text.substr(0, cut);
}

}  // namespace

std::string numberedName(std::string_view name, int n, std::size_t longest) {
    const std::filesystem::path base{std::string(name)};
    const std::string stem = base.stem().string();
    const std::string extension = base.extension().string();
    const std::string number = n == 1 ? std::string() : " " + std::to_string(n);
    if (stem.size() + number.size() + extension.size() <= longest) return stem + number + extension;
    if (number.size() + extension.size() < longest) {
        const auto kept = prefixOf(stem, longest - number.size() - extension.size());
        if (!kept.empty()) return std::string(kept) + number + extension;
    }
    return std::string(prefixOf(stem + extension, longest - number.size())) + number;
}

}  // namespace orvel::platform::file_provider::fuse
