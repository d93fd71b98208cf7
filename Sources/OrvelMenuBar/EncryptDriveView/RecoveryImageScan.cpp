#include "OrvelMenuBar/EncryptDriveView/RecoveryImageScan.hpp"

#include <utility>

#include "OrvelSyncModel/Recovery/RecoveryQR.hpp"

namespace orvel::orvel_menu_bar {

using platform::image::ImageFileLimits;
using platform::image::ImageFileRead;
using platform::image::ImageFileReader;
using platform::image::ImageFileRefusal;

namespace {

RecoveryImageScan::Result resultOf(ImageFileRead read) {
    RecoveryImageScan::Result result;
    result.refusal = read.refusal;
    switch (read.refusal) {
        case ImageFileRefusal::none:
            result.payload = sync_model::RecoveryQR::payload(*read.bitmap);
            result.notice = result.payload ? RecoveryImageScan::readNotice : RecoveryImageScan::noCodeNotice;
            break;
        case ImageFileRefusal::fileTooLarge:
        case ImageFileRefusal::sizeUnknown:
        case ImageFileRefusal::tooLarge:
        case ImageFileRefusal::decodeFailed:
            result.notice = RecoveryImageScan::noCodeNotice;
            break;
        case ImageFileRefusal::unreadable:
        case ImageFileRefusal::notAFile:
        case ImageFileRefusal::notAnImage:
            break;
    }
    return result;
}

}  // namespace

ImageFileLimits RecoveryImageScan::limits() {
    return ImageFileLimits{maxImageFileBytes, sync_model::RecoveryQR::maxReadSide, sync_model::RecoveryQR::maxReadSide};
}

RecoveryImageScan::Result RecoveryImageScan::scan(const std::filesystem::path& file) {
    return resultOf(ImageFileReader::read(file, limits()));
}

RecoveryImageScan::Result RecoveryImageScan::scan(std::span<const std::uint8_t> bytes) {
    return resultOf(ImageFileReader::decode(bytes, limits()));
}

}  // namespace orvel::orvel_menu_bar
