#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

namespace orvel::platform::property_list {

// Why a text is not a property list of the accepted form. what() is the
// case's stable text followed by " at byte " and the offset where reading
// stopped (for unreadableFile: ": " and the system's text instead).
class PropertyListError : public std::runtime_error {
public:
    enum class Case {
        // The bytes are not valid UTF-8, or hold a byte-order mark.
        invalidEncoding,
        // A character XML does not allow (control characters, a carriage return).
        forbiddenCharacter,
        // The text ends inside the document.
        unexpectedEnd,
        // Markup that is not well formed where the form expects something else.
        malformedMarkup,
        // Markup outside the accepted form: a document type, a comment, a
        // processing instruction, CDATA, attributes, empty-element forms of
        // strings or containers, or element names other than plist, dict,
        // key, string, integer, array, true and false.
        unsupportedMarkup,
        // Text where only white space may stand (between elements).
        unexpectedText,
        // An entity other than &amp; &lt; &gt; &quot; &apos;.
        unsupportedEntity,
        // A key that occurs twice in one dictionary.
        duplicateKey,
        // An integer that is not plain decimal or lies outside 64 bits.
        invalidInteger,
        // Containers nested deeper than the reader allows.
        nestingTooDeep,
        // Anything after the closing plist element but white space.
        trailingContent,
        // The input is larger than the reader accepts.
        tooLarge,
        // The file could not be read.
        unreadableFile,
    };

    PropertyListError(Case errorCase, std::size_t offset);
    PropertyListError(Case errorCase, const std::string& systemText);

    Case errorCase() const noexcept { return case_; }
    std::size_t offset() const noexcept { return offset_; }
    static const char* text(Case errorCase) noexcept;

private:
    Case case_;
    std::size_t offset_ = 0;
};

}  // namespace orvel::platform::property_list
