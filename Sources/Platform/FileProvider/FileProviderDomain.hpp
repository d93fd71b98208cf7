#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace orvel::platform::file_provider {

// A drive domain as the host knows it: its identifier, the name the file
// browser shows, and its user information (text values), which the host
// keeps only where supportsDomainUserInfo() says so. Equality compares all
// three exactly; the host itself matches identifiers by canonical
// equivalence.
struct FileProviderDomain {
    using UserInfo = std::map<std::string, std::string>;

    std::string identifier;
    std::string displayName;
    std::optional<UserInfo> userInfo;

    friend bool operator==(const FileProviderDomain&, const FileProviderDomain&) = default;
};

// How a domain is removed: with all of its local data, or keeping the
// user's changes that never reached the server (the host then reports where
// it put them).
enum class DomainRemovalMode { removeAll, preserveDirtyUserData };

std::string_view removalModeText(DomainRemovalMode mode) noexcept;

// What the host matches domain identifiers by: the identifier's canonical
// (NFC) form; ill-formed text, which equals only itself, as it is.
std::string domainIdentifierKey(std::string_view identifier);

// The host's own item identifiers: the root of a domain, the working set (every
// item the host tracks) and the trash. Enumerators of the first two can be
// signalled; eviction starts from the root.
struct FileProviderItemIdentifier {
    FileProviderItemIdentifier() = delete;
    static constexpr std::string_view rootContainer = "NSFileProviderRootContainerItemIdentifier";
    static constexpr std::string_view workingSet = "NSFileProviderWorkingSetContainerItemIdentifier";
    static constexpr std::string_view trashContainer = "NSFileProviderTrashContainerItemIdentifier";
};

}  // namespace orvel::platform::file_provider
