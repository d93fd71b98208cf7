#include "Platform/PropertyList/PropertyListReader.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

using namespace orvel::platform::property_list;
using Case = PropertyListError::Case;
using Value = PropertyListValue;

const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">";

std::string wrap(const std::string& value) { return head + value + "</plist>"; }

TEST(PropertyListReader, ReadsEveryKindOfTheAcceptedForm) {
    const std::string text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<plist version=\"1.0\"><dict>\n"
        "  <key>Label</key><string>com.example.a</string>\n"
        "  <key>Args</key><array><string>/a &amp; b/&apos;c&apos; &lt;&gt; &quot;q&quot; \xC3\xA9</string>"
        "<string></string></array>\n"
        "\t<key>Nested</key><dict>\n    <key>Mode</key><integer>384</integer>\n"
        "    <key>Min</key><integer>-9223372036854775808</integer><key>Zero</key><integer>0</integer></dict>\n"
        "  <key>On</key><true/> <key>Off</key><false/>\n"
        "  <key>Empty</key><dict></dict><key>None</key><array></array>\n"
        "  <key>Spaced</key><string>  two\n lines\t</string>\n"
        "</dict></plist>\n";
    const Value root = PropertyListReader::parse(text);
    const Value expected = Value::makeDictionary({
        {"Label", Value::makeString("com.example.a")},
        {"Args", Value::makeArray({Value::makeString("/a & b/'c' <> \"q\" \xC3\xA9"), Value::makeString("")})},
        {"Nested", Value::makeDictionary({{"Mode", Value::makeInteger(384)},
                                          {"Min", Value::makeInteger(INT64_MIN)},
                                          {"Zero", Value::makeInteger(0)}})},
        {"On", Value::makeBoolean(true)},
        {"Off", Value::makeBoolean(false)},
        {"Empty", Value::makeDictionary({})},
        {"None", Value::makeArray({})},
        {"Spaced", Value::makeString("  two\n lines\t")},
    });
    EXPECT_EQ(root, expected);
    EXPECT_EQ(*root.findString("Label"), "com.example.a");
    EXPECT_EQ(root.findString("On"), nullptr);
    EXPECT_EQ(root.find("Missing"), nullptr);
    // The declaration may be left out; the writer's form reads back equal.
    EXPECT_EQ(PropertyListReader::parse("<plist version=\"1.0\"><true/></plist>"), Value::makeBoolean(true));
    EXPECT_EQ(PropertyListReader::parse(writePropertyList(expected)), expected);
}

TEST(PropertyListReader, RefusesEverythingOutsideTheForm) {
    struct Row {
        std::string text;
        Case errorCase;
    };
    const Row rows[] = {
        {"", Case::unexpectedEnd},
        {head, Case::unexpectedEnd},
        {head + "<string>abc", Case::unexpectedEnd},
        {wrap("<string>abc"), Case::malformedMarkup},
        {head + "<dict><key>a</key>", Case::unexpectedEnd},
        {head + "<integer>1</inte", Case::malformedMarkup},
        {"\xEF\xBB\xBF" + wrap("<true/>"), Case::invalidEncoding},
        {wrap("<string>\xff</string>"), Case::invalidEncoding},
        {wrap("<string>\xC0\xAF</string>"), Case::invalidEncoding},
        {wrap("<string>\xED\xA0\x80</string>"), Case::invalidEncoding},
        {wrap("<string>a\rb</string>"), Case::forbiddenCharacter},
        {wrap(std::string("<string>a\0b</string>", 20)), Case::forbiddenCharacter},
        {wrap("<string>\x1b[0m</string>"), Case::forbiddenCharacter},
        {"<?xml version=\"1.0\"?><plist version=\"1.0\"><true/></plist>", Case::unsupportedMarkup},
        {"<!DOCTYPE plist><plist version=\"1.0\"><true/></plist>", Case::unsupportedMarkup},
        {"<plist><true/></plist>", Case::unsupportedMarkup},
        {"<plist version=\"1.1\"><true/></plist>", Case::unsupportedMarkup},
        {"<dict></dict>", Case::malformedMarkup},
        {"junk", Case::unexpectedText},
        {wrap("<!-- c --><true/>"), Case::unsupportedMarkup},
        {wrap("<string><![CDATA[x]]></string>"), Case::unsupportedMarkup},
        {wrap("<?pi x?><true/>"), Case::unsupportedMarkup},
        {wrap("<real>1.5</real>"), Case::unsupportedMarkup},
        {wrap("<data>AA==</data>"), Case::unsupportedMarkup},
        {wrap("<date>2020-01-01T00:00:00Z</date>"), Case::unsupportedMarkup},
        {wrap("<string/>"), Case::unsupportedMarkup},
        {wrap("<dict/>"), Case::unsupportedMarkup},
        {wrap("<array/>"), Case::unsupportedMarkup},
        {wrap("<true></true>"), Case::unsupportedMarkup},
        {wrap("<string a=\"1\">x</string>"), Case::unsupportedMarkup},
        {wrap("<string >x</string>"), Case::unsupportedMarkup},
        {wrap("<key>x</key>"), Case::malformedMarkup},
        {wrap("<dict><string>x</string></dict>"), Case::malformedMarkup},
        {wrap("<dict><key>a</key></dict>"), Case::malformedMarkup},
        {wrap("<string>x</strin>"), Case::malformedMarkup},
        {wrap("<array></dict>"), Case::malformedMarkup},
        {wrap("<dict><key>a</key><true/><key>a</key><false/></dict>"), Case::duplicateKey},
        {wrap("<string>&amp</string>"), Case::unsupportedEntity},
        {wrap("<string>&#38;</string>"), Case::unsupportedEntity},
        {wrap("<string>&nbsp;</string>"), Case::unsupportedEntity},
        {wrap("<integer></integer>"), Case::invalidInteger},
        {wrap("<integer>+1</integer>"), Case::invalidInteger},
        {wrap("<integer>-0</integer>"), Case::invalidInteger},
        {wrap("<integer>007</integer>"), Case::invalidInteger},
        {wrap("<integer> 1</integer>"), Case::invalidInteger},
        {wrap("<integer>0x10</integer>"), Case::invalidInteger},
        {wrap("<integer>9223372036854775808</integer>"), Case::invalidInteger},
        {wrap("<integer>-9223372036854775809</integer>"), Case::invalidInteger},
        {wrap("<integer>99999999999999999999</integer>"), Case::invalidInteger},
        {wrap("x<true/>"), Case::unexpectedText},
        {wrap("<true/>x"), Case::unexpectedText},
        {wrap("<dict>x</dict>"), Case::unexpectedText},
        {wrap("<true/><true/>"), Case::malformedMarkup},
        {wrap("<true/>") + "x", Case::trailingContent},
        {wrap("<true/>") + "<plist version=\"1.0\"><true/></plist>", Case::trailingContent},
        {std::string(PropertyListReader::maximumSize + 1, ' '), Case::tooLarge},
    };
    for (const auto& row : rows) {
        try {
            (void)PropertyListReader::parse(row.text);
            ADD_FAILURE() << "accepted: " << row.text.substr(0, 120);
        } catch (const PropertyListError& error) {
            EXPECT_EQ(error.errorCase(), row.errorCase) << row.text.substr(0, 120) << " -> " << error.what();
        }
    }
}

TEST(PropertyListReader, NestingIsBounded) {
    std::string nested;
    for (int i = 0; i < PropertyListReader::maximumDepth - 1; ++i) nested += "<array>";
    nested += "<true/>";
    for (int i = 0; i < PropertyListReader::maximumDepth - 1; ++i) nested += "</array>";
    EXPECT_NO_THROW((void)PropertyListReader::parse(wrap(nested)));
    try {
        (void)PropertyListReader::parse(wrap("<array>" + nested + "</array>"));
        ADD_FAILURE() << "accepted too deep a nesting";
    } catch (const PropertyListError& error) {
        EXPECT_EQ(error.errorCase(), Case::nestingTooDeep);
    }
    // Far deeper input fails the same way, without exhausting the stack.
    EXPECT_THROW((void)PropertyListReader::parse(wrap(std::string(100000 * 7, ' ').replace(0, 0, [] {
                     std::string s;
                     for (int i = 0; i < 100000; ++i) s += "<array>";
                     return s;
                 }()))),
                 PropertyListError);
}

TEST(PropertyListReader, ReadsOnlyRegularFiles) {
    const auto folder = std::filesystem::path(testing::TempDir()) / "property-list-reader-files";
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    const auto file = folder / "a.plist";
    std::ofstream(file) << wrap("<string>x</string>");
    EXPECT_EQ(PropertyListReader::readFile(file), Value::makeString("x"));

    ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);
    for (const auto& path : {folder / "missing.plist", folder, folder / "fifo"}) {
        try {
            (void)PropertyListReader::readFile(path);
            ADD_FAILURE() << "read " << path;
        } catch (const PropertyListError& error) {
            EXPECT_EQ(error.errorCase(), Case::unreadableFile) << path;
            EXPECT_TRUE(std::string(error.what()).starts_with("property list file could not be read: ")) << path;
        }
    }
    std::filesystem::remove_all(folder);
}

}  // namespace
