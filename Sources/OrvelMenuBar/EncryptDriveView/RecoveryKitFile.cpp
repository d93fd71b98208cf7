/*
 * Renders a recovery kit as PDF bytes in memory and stores them through DurableAtomicFile; write
 * lets errors through, while save turns them into false.
 */
#include "OrvelMenuBar/EncryptDriveView/RecoveryKitFile.hpp"

#include <exception>
#include <vector>

#include "OrvelSyncModel/Brand.hpp"
#include "OrvelSyncModel/FileProviderDomain/DurableAtomicFile.hpp"
#include "OrvelSyncModel/Recovery/RecoveryKitPDF.hpp"

namespace orvel::orvel_menu_bar {

std::string RecoveryKitFile::proposedName() { return sync_model::Brand::productName() + std::string(fileNameSuffix); }

void RecoveryKitFile::write(std::span<const std::uint8_t> pdf, const std::filesystem::path& path,
                            const sync_model::DurableFileManager& fileManager) {
    // The view is built from pointer and length, so zero bytes inside the PDF do not cut it short.
    sync_model::DurableAtomicFile::write(std::string_view(reinterpret_cast<const char*>(pdf.data()), pdf.size()),
                                         path, permissions, fileManager);
}

bool RecoveryKitFile::save(const sync_model::RecoveryKitDocument& document, const std::filesystem::path& path,
                           const sync_model::DurableFileManager& fileManager) {
    try {
        // The whole PDF exists before write is called, so a rendering failure never reaches the
        // file system.
        const std::vector<std::uint8_t> pdf = sync_model::RecoveryKitPDF::make(document);
        write(pdf, path, fileManager);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace orvel::orvel_menu_bar
