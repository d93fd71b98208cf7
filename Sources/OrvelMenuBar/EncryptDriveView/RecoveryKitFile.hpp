#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "OrvelSyncModel/FileProviderDomain/DurableFileManager.hpp"
#include "OrvelSyncModel/Recovery/RecoveryKitDocument.hpp"

namespace orvel::orvel_menu_bar {

// The recovery kit saved as a PDF file where the user chose. The kit holds
// the recovery phrase: the file is readable by its owner alone, and it is
// replaced atomically and durably, so the chosen path holds either the old
// file, untouched, or the whole new kit, never a torn one.
struct RecoveryKitFile {
    RecoveryKitFile() = delete;

    static constexpr mode_t permissions = 0600;
    static constexpr std::string_view fileNameSuffix = " Recovery Kit.pdf";
    static constexpr std::string_view savePrompt = "Save";
    static constexpr std::string_view saveFailedNotice = "The recovery kit couldn’t be saved. You can copy it.";

    // The file name the save dialog proposes: the product's name followed by
    // " Recovery Kit.pdf".
    static std::string proposedName();

    // Writes `pdf` to `path` through a temporary beside it, made durable
    // before it replaces the file (a link at `path` is replaced, its target
    // left alone). Throws the file operations' errors; on any failure the file
    // at `path` is as it was. Blocks on the file system.
    static void write(std::span<const std::uint8_t> pdf, const std::filesystem::path& path,
                      const sync_model::DurableFileManager& fileManager = sync_model::DurableFileManager::standard());

    // Renders `document` (RecoveryKitPDF) and writes it as `write` does. True
    // only once the kit is in place; false, the file at `path` as it was, when
    // rendering or writing failed. Never throws.
    static bool save(const sync_model::RecoveryKitDocument& document, const std::filesystem::path& path,
                     const sync_model::DurableFileManager& fileManager = sync_model::DurableFileManager::standard());
};

}  // namespace orvel::orvel_menu_bar
