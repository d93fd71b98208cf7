/*
 * Builds the messages of property list errors from one fixed text per case, completed by either a
 * byte offset or the system's own text.
 */
#include "Platform/PropertyList/PropertyListError.hpp"

namespace orvel::platform::property_list {

// The message uses the parameter because the base class is built before case_ is set.
// unexpectedEnd at offset 42 reads "property list ends early at byte 42".
PropertyListError::PropertyListError(Case errorCase, std::size_t offset)
    : std::runtime_error(std::string(text(errorCase)) + " at byte " + std::to_string(offset)),
      case_(errorCase),
      offset_(offset) {}

// Sets no offset, so offset() returns 0 here and does not point at a place in the input.
PropertyListError::PropertyListError(Case errorCase, const std::string& systemText)
    : std::runtime_error(std::string(text(errorCase)) + ": " + systemText), case_(errorCase) {}

const char* PropertyListError::text(Case errorCase) noexcept {
    // Without a default label, compilers can warn about a case that has no text. The return after
    // the switch serves values outside the enumeration.
    switch (errorCase) {
        case Case::invalidEncoding: return "property list is not UTF-8 text";
        case Case::forbiddenCharacter: return "property list holds a character XML does not allow";
        case Case::unexpectedEnd: return "property list ends early";
        case Case::malformedMarkup: return "property list markup is malformed";
        case Case::unsupportedMarkup: return "property list uses unsupported markup";
        case Case::unexpectedText: return "property list has text between elements";
        case Case::unsupportedEntity: return "property list uses an unsupported entity";
        case Case::duplicateKey: return "property list dictionary repeats a key";
        case Case::invalidInteger: return "property list integer is not a 64-bit decimal";
        case Case::nestingTooDeep: return "property list nests too deeply";
        case Case::trailingContent: return "property list has content after its end";
        case Case::tooLarge: return "property list is too large";
        case Case::unreadableFile: return "property list file could not be read";
    }
    return "property list error";
}

}  // namespace orvel::platform::property_list
