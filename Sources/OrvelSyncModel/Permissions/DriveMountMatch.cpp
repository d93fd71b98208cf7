#include "OrvelSyncModel/Permissions/DriveMountMatch.hpp"

#include "OrvelSyncModel/Permissions/CharacterSequence.hpp"

namespace orvel::sync_model {

namespace {

// The product's three lower-cased forms. The hyphen is joined to the text
// before it is split into characters, so a character that combines with the
// hyphen is read as it would be in a folder name.
struct DriveMountProduct {
    explicit DriveMountProduct(std::string_view product)
        : name(CharacterSequence::lowercased(product)),
          withSuffix(CharacterSequence::lowercased(std::string(product) + "-")),
          withPrefix(CharacterSequence::lowercased("-" + std::string(product))) {}

    bool matches(std::string_view folderName) const {
        if (name.empty()) return false;
        const auto folder = CharacterSequence::lowercased(folderName);
        return folder == name || folder.hasPrefix(withSuffix) || folder.contains(withPrefix);
    }

    CharacterSequence name;
    CharacterSequence withSuffix;
    CharacterSequence withPrefix;
};

}  // namespace

bool DriveMountMatch::isDriveMount(std::string_view folderName, std::string_view product) {
    return DriveMountProduct(product).matches(folderName);
}

std::optional<std::string> DriveMountMatch::firstMount(const std::vector<std::string>& folderNames,
                                                       std::string_view product) {
    const DriveMountProduct lowered(product);
    for (const auto& name : folderNames) {
        if (lowered.matches(name)) return name;
    }
    return std::nullopt;
}

}  // namespace orvel::sync_model
