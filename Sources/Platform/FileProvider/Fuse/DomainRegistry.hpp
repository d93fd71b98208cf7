#pragma once

#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/FileProvider/FileProviderDomain.hpp"
#include "Platform/Files/DurableFolders.hpp"

namespace orvel::platform::file_provider::fuse {

// Why the registry could not be read, written or asked.
class DomainRegistryError : public std::runtime_error {
public:
    enum class Code {
        // The registry file is not a registry (the detail says where).
        unreadable,
        // The registry could not be written; the previous one stays.
        notWritten,
        // A display name that cannot name a folder.
        invalidDisplayName,
    };

    DomainRegistryError(Code code, std::string detail);

    Code code() const noexcept { return code_; }
    static std::string_view codeText(Code code) noexcept;

private:
    Code code_;
};

// The domains the host serves, kept across restarts in
// "Library/Application Support/FileProvider/domains.json" below the home
// folder, as canonical JSON: {"domains":[{"displayName","identifier",
// "userInfo"?}]}. Writes replace the file whole (a 0600 file made with
// O_EXCL, synced, renamed over the old one, folder synced), so a reader sees
// the old registry or the new one. Every folder of its folder chain below the
// home is synced into its parent first, whoever made it, so that a save
// outlives a power loss even the first time, unless the registry's folder
// cannot be opened or synced after the rename: that is not reported, since
// the new registry stands and every reader sees it. Not synchronised: one
// host process owns it.
class DomainRegistry {
public:
    // Flushes an open file or folder to stable storage: 0, or -1 with errno.
    using Sync = files::SyncCall;

    static constexpr std::string_view folder = "Library/Application Support/FileProvider";
    static constexpr std::string_view fileName = "domains.json";
    // Where domains are mounted, below the home folder.
    static constexpr std::string_view mountFolder = "Library/CloudStorage";
    // The largest registry read or written (4 MiB).
    static constexpr std::size_t maximumBytes = 4 * 1024 * 1024;

    // `sync` defaults to fsync.
    explicit DomainRegistry(std::filesystem::path home, Sync sync = {});

    // The registered domains in registration order; none when no registry
    // was written yet. Throws DomainRegistryError(unreadable) for a file
    // larger than maximumBytes or not exactly in the canonical form written
    // here (another order, spacing or escaping, or a key that is not read).
    std::vector<FileProviderDomain> load() const;
    // Makes the registry's missing folders and syncs each folder of the
    // chain into its parent, then replaces the file. Throws
    // DomainRegistryError(notWritten).
    void save(const std::vector<FileProviderDomain>& domains) const;

    // Registers the domain, replacing one with the same identifier in place.
    void add(const FileProviderDomain& domain) const;
    // Removes the domain of that identifier; false when none was registered.
    bool remove(std::string_view identifier) const;

    // "Library/CloudStorage/" + display name below the home folder. Throws
    // DomainRegistryError(invalidDisplayName) for an empty name, ".", "..",
    // a name with "/" or a NUL, or one that is not UTF-8.
    std::filesystem::path mountPoint(const FileProviderDomain& domain) const;

    std::filesystem::path registryPath() const;

private:
    std::filesystem::path home_;
    Sync sync_;
};

}  // namespace orvel::platform::file_provider::fuse
