/*
 * Turns an image file, or its bytes already in memory, into a Result. The path overload only loads
 * the bytes and hands them to the span overload, which decodes them once or twice and looks for a
 * code in each bitmap. A refusal at any stage ends the scan through refusedWith, and a bitmap that
 * was searched ends it through found, so a Result never carries both a payload and a refusal.
 */
#include "OrvelMenuBar/EncryptDriveView/RecoveryImageScan.hpp"

#include <utility>

#include "OrvelSyncModel/Recovery/RecoveryQR.hpp"

namespace orvel::orvel_menu_bar {

using platform::image::ImageFileLimits;
using platform::image::ImageFileRead;
using platform::image::ImageFileReader;
using platform::image::ImageFileRefusal;

namespace {

RecoveryImageScan::Result refusedWith(ImageFileRefusal refusal) {
    RecoveryImageScan::Result result;
    result.refusal = refusal;
    // The first four cases share the notice of an image without a code; the others leave notice
    // empty, so a caller has to handle a refusal that comes without a text.
    switch (refusal) {
        case ImageFileRefusal::fileTooLarge:
        case ImageFileRefusal::sizeUnknown:
        case ImageFileRefusal::tooLarge:
        case ImageFileRefusal::decodeFailed:
            result.notice = RecoveryImageScan::noCodeNotice;
            break;
        case ImageFileRefusal::none:
        case ImageFileRefusal::unreadable:
        case ImageFileRefusal::notAFile:
        case ImageFileRefusal::notAnImage:
            break;
    }
    return result;
}

RecoveryImageScan::Result found(std::optional<std::string> payload) {
    RecoveryImageScan::Result result;
    result.payload = std::move(payload);
    // Tests result.payload, because the parameter has just been moved from.
    result.notice = result.payload ? RecoveryImageScan::readNotice : RecoveryImageScan::noCodeNotice;
    return result;
}

}  // namespace

ImageFileLimits RecoveryImageScan::limits() {
    return ImageFileLimits{maxImageFileBytes, sync_model::RecoveryQR::maxReadSide, sync_model::RecoveryQR::maxReadSide};
}

RecoveryImageScan::Result RecoveryImageScan::scan(const std::filesystem::path& file) {
    const platform::image::ImageFileBytes contents = ImageFileReader::readFile(file, maxImageFileBytes);
    if (contents.refusal != ImageFileRefusal::none) return refusedWith(contents.refusal);
    return scan(contents.bytes);
}

RecoveryImageScan::Result RecoveryImageScan::scan(std::span<const std::uint8_t> bytes) {
    const ImageFileRead quick = ImageFileReader::decode(bytes, limits(), quickLookSide);
    if (quick.refusal != ImageFileRefusal::none) return refusedWith(quick.refusal);
    std::optional<std::string> payload = sync_model::RecoveryQR::payload(*quick.bitmap);
    // The bitmap's size is compared with the image's own. A 4000 by 3000 image comes back smaller
    // from the quick look, so a miss leads to the full decode; a 1000 by 800 one was already seen
    // whole, and a miss is final.
    const bool wasReduced = quick.bitmap->width() < quick.width || quick.bitmap->height() < quick.height;
    if (payload || !wasReduced) return found(std::move(payload));
    const ImageFileRead whole = ImageFileReader::decode(bytes, limits());
    if (whole.refusal != ImageFileRefusal::none) return refusedWith(whole.refusal);
    return found(sync_model::RecoveryQR::payload(*whole.bitmap));
}

}  // namespace orvel::orvel_menu_bar
