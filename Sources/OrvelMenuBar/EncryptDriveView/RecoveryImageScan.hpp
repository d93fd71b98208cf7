#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "Platform/Image/Qt/ImageFileReader.hpp"

namespace orvel::orvel_menu_bar {

// The recovery code read from an image file the user chose ("Scan QR from
// image…"): the file is read within a byte cap and its header within the
// pixel cap of the QR reader before anything is decoded, then the first
// frame's bitmap goes to RecoveryQR::payload. A photo or a screenshot of the
// kit's code fits; a file that claims a larger image is refused without
// decoding it. An image larger than quickLookSide is first looked at reduced
// (a JPEG photo decodes so at a fraction of the work, and the code reader's
// time grows with the pixels); only when that finds no code is it read at
// its own size, so a small code in a large image is still found. Blocks
// while it decodes (a large photo takes a noticeable time); safe on any
// thread.
struct RecoveryImageScan {
    RecoveryImageScan() = delete;

    // The most bytes of an image file that are read: an uncompressed 32-bit
    // image at the largest side read (64 MiB of pixels) fits with room for
    // its headers and metadata.
    static constexpr std::int64_t maxImageFileBytes = 80LL * 1024 * 1024;

    // The largest side of the first, reduced look at a large image: a code
    // filling a tenth of a 12-megapixel photo's width still has about three
    // pixels per module there.
    static constexpr int quickLookSide = 2048;

    static constexpr std::string_view openPrompt = "Scan";
    static constexpr std::string_view noCodeNotice = "That image has no recovery code.";
    static constexpr std::string_view readNotice = "Read the recovery code from the image. It stays on this Mac.";

    // maxImageFileBytes, and RecoveryQR::maxReadSide for width and height.
    static platform::image::ImageFileLimits limits();

    struct Result {
        // The text of the first code that has one.
        std::optional<std::string> payload;
        // Why no bitmap was read; none when one was.
        platform::image::ImageFileRefusal refusal = platform::image::ImageFileRefusal::none;
        // The notice to show: readNotice with a payload; noCodeNotice when
        // the image had no code, or was refused for its size in bytes or
        // pixels or could not be decoded; none when the file could not be
        // loaded as an image at all (unreadable, not a file, not an image).
        std::optional<std::string_view> notice;
    };

    static Result scan(const std::filesystem::path& file);
    // The same for the bytes of a file already in memory.
    static Result scan(std::span<const std::uint8_t> bytes);
};

}  // namespace orvel::orvel_menu_bar
