#include <gtest/gtest.h>

#include <unistd.h>

#include <QApplication>
#include <QFont>
#include <QFontDatabase>
#include <QFontInfo>
#include <QLabel>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "OrvelDesign/MonospacedFamily.hpp"
#include "OrvelDesign/OrvelType.hpp"
#include "TestSupport/ForkedChild.hpp"
#include "TestSupport/PrivateSecretService.hpp"  // runningInContinuousIntegration
#include "TestSupport/QtTestApplication.hpp"
#include "TestSupport/TemporaryRoots.hpp"

namespace orvel::orvel_design {
namespace monospaced_family_tests {

namespace fs = std::filesystem;
using test_support::ForkedChild;

TEST(MonospacedFamily, TheFirstCandidateOfFixedPitchIsTaken) {
    const std::set<QString> fixed = {"DejaVu Sans Mono", "Liberation Mono"};
    const auto isFixed = [&](const QString& family) { return fixed.contains(family); };
    struct Case {
        const char* name;
        std::vector<QString> candidates;
        QString expected;
    };
    const Case cases[] = {
        {"the first is of fixed pitch", {"DejaVu Sans Mono", "Liberation Mono"}, "DejaVu Sans Mono"},
        {"a proportional one first is passed over", {"Noto Sans Mono", "Liberation Mono"}, "Liberation Mono"},
        {"empty names are passed over", {"", "Liberation Mono"}, "Liberation Mono"},
        {"none of fixed pitch: what is given otherwise", {"Noto Sans Mono", "Noto Sans"}, "otherwise"},
        {"no candidates", {}, "otherwise"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(MonospacedFamily::choose(c.candidates, isFixed, "otherwise"), c.expected);
    }
}

// This machine's fontconfig marks every family it offers for "monospace" as
// monospaced, and the family the styles are set in is one of fixed pitch.
TEST(MonospacedFamily, OnThisMachineTheStylesAreSetInAFamilyOfFixedPitch) {
    test_support::offscreenApplication();
    for (const QString& family : MonospacedFamily::fontconfigMonospaceFamilies()) {
        EXPECT_FALSE(family.isEmpty());
    }
    const QString resolved = MonospacedFamily::resolve(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    EXPECT_TRUE(QFontDatabase::isFixedPitch(resolved)) << resolved.toStdString();
    EXPECT_EQ(OrvelType::monoCaption().family(), resolved);
}

// One word per line from the child: "<what> <fixed pitch 0 or 1> <family>".
const ForkedChild::RegisterRole monospacedStylesRole(
    "monospaced-styles-under-fontconfig", [](const ForkedChild::Channel&, const std::vector<std::string>& arguments) {
        test_support::offscreenApplication();
        // Columns of narrow and wide letters line up only in a face of
        // fixed pitch, as a line diff's do.
        if (!arguments.empty()) {
            QLabel sample(QStringLiteral("iiiiiiii|  - It was a dark night.\nWWWWWWWW|  + It was a stormy night."));
            sample.setFont(OrvelType::monoCaption());
            sample.setMargin(8);
            test_support::saveWidgetScreenshot(sample, arguments.front());
        }
        std::ostringstream report;
        const auto line = [&](const char* what, const QFont& font) {
            const QFontInfo info(font);
            report << what << ' ' << (info.fixedPitch() ? 1 : 0) << ' ' << info.family().toStdString() << '\n';
        };
        line("platform", QFontDatabase::systemFont(QFontDatabase::FixedFont));
        line("monoCaption", OrvelType::monoCaption());
        line("monoBody", OrvelType::monoBody());
        line("body", OrvelType::body());
        const std::string text = report.str();
        return ::write(ForkedChild::channelDescriptor, text.data(), text.size()) == static_cast<ssize_t>(text.size())
                   ? 0
                   : 1;
    });

// Where Debian's package of it (fonts-noto-mono) puts Noto Sans Mono.
bool notoSansMonoInstalled() {
    std::error_code error;
    for (fs::recursive_directory_iterator entry("/usr/share/fonts", error), end; !error && entry != end;
         entry.increment(error)) {
        if (entry->path().filename() == "NotoSansMono-Regular.ttf") return true;
    }
    return false;
}

// What the child reports, by what was asked: fixed pitch, and the family.
std::map<std::string, std::pair<bool, std::string>> stylesUnder(const fs::path& configuration,
                                                               const std::string& screenshot, std::string& report) {
    const char* before = std::getenv("FONTCONFIG_FILE");
    const std::optional<std::string> saved = before != nullptr ? std::optional<std::string>(before) : std::nullopt;
    ::setenv("FONTCONFIG_FILE", configuration.c_str(), 1);
    ForkedChild child("monospaced-styles-under-fontconfig", {screenshot});
    if (saved) {
        ::setenv("FONTCONFIG_FILE", saved->c_str(), 1);
    } else {
        ::unsetenv("FONTCONFIG_FILE");
    }
    report = child.readUntilClosed();
    EXPECT_EQ(child.wait(), 0) << report;
    std::map<std::string, std::pair<bool, std::string>> seen;
    std::istringstream lines(report);
    for (std::string what, fixed, family; lines >> what >> fixed && std::getline(lines, family);) {
        seen[what] = {fixed == "1", family.substr(family.empty() ? 0 : 1)};
    }
    return seen;
}

// A private fontconfig configuration whose "monospace" first offers a family
// fontconfig does not mark monospaced, in a process of its own (fontconfig
// reads its configuration once): Noto Sans Mono, as Debian's own
// configuration does once the Noto fonts are installed, or a proportional
// family outright. The platform's fixed font comes to that family; the
// monospaced styles are set in fontconfig's next family of fixed pitch all
// the same, and the proportional ones stay proportional.
TEST(MonospacedFamily, UnderAConfigurationOfferingAFamilyOfNoFixedPitchFirstTheMonospacedStylesStayOfFixedPitch) {
    struct Case {
        const char* name;
        std::string monospaceFirst;
        std::string sansFirst;
        bool needsNoto;
        const char* screenshot;
    };
    const Case cases[] = {
        {"the Noto fonts first", "Noto Sans Mono", "Noto Sans", true, "monospaced-noto-first"},
        {"a proportional family first", "DejaVu Sans", "DejaVu Sans", false, "monospaced-proportional-first"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsNoto && !notoSansMonoInstalled()) {
            if (test_support::runningInContinuousIntegration()) {
                ADD_FAILURE() << "Noto Sans Mono is missing; scripts/setup installs fonts-noto-mono";
            } else {
                std::cout << "[ SKIPPED  ] " << c.name
                          << ": Noto Sans Mono is missing (scripts/setup installs fonts-noto-mono)\n";
            }
            continue;
        }
        const test_support::TemporaryRoots temporary("orvel-fontconfig");
        const fs::path folder = temporary.folder();
        const fs::path configuration = folder / "fonts.conf";
        test_support::TemporaryRoots::write(
            configuration,
            "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n<fontconfig>\n"
            "  <dir>/usr/share/fonts</dir>\n"
            "  <cachedir>" + (folder / "cache").string() + "</cachedir>\n"
            "  <alias><family>monospace</family><prefer><family>" + c.monospaceFirst + "</family>"
            "<family>DejaVu Sans Mono</family></prefer></alias>\n"
            "  <alias><family>sans-serif</family><prefer><family>" + c.sansFirst + "</family>"
            "<family>DejaVu Sans</family></prefer></alias>\n"
            "</fontconfig>\n");
        std::string report;
        auto seen = stylesUnder(configuration, c.screenshot, report);
        ASSERT_EQ(seen.size(), 4u) << report;
        // The configuration does what it is for.
        EXPECT_EQ(seen["platform"], std::make_pair(false, c.monospaceFirst)) << report;
        EXPECT_EQ(seen["monoCaption"], std::make_pair(true, std::string("DejaVu Sans Mono"))) << report;
        EXPECT_EQ(seen["monoBody"], std::make_pair(true, std::string("DejaVu Sans Mono"))) << report;
        EXPECT_FALSE(seen["body"].first) << report;
    }
}

}  // namespace monospaced_family_tests
}  // namespace orvel::orvel_design
