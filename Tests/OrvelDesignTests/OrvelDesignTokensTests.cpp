/*
 * Pins the design tokens to expected values: symbol names, colours, font styles and, at compile
 * time, the type of a few sizes. Most tests walk a table of cases and compare a lookup with a
 * literal written in the table, so a changed token has to be changed here too. Colours are checked
 * in two stages, first which token a state or hint selects, then what that token resolves to over
 * a light or dark palette. Tests that read the application's palette or fonts go through fixtures
 * that set up an offscreen application first, while the plain tests compare tokens alone. The
 * application palette is shared by the whole process, so a test that replaces it does so through a
 * scoped object that puts the old one back.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QColor>
#include <QFont>
#include <QFontDatabase>
#include <QFontInfo>
#include <QPalette>

#include <optional>
#include <set>
#include <string>
#include <type_traits>

#include "OrvelDesign/OrvelColors.hpp"
#include "OrvelDesign/MonospacedFamily.hpp"
#include "OrvelDesign/OrvelMetrics.hpp"
#include "OrvelDesign/OrvelSpacing.hpp"
#include "OrvelDesign/OrvelSymbols.hpp"
#include "OrvelDesign/OrvelType.hpp"
#include "OrvelDesign/SymbolImages.hpp"
#include "OrvelSyncModel/Presentation/MenuBarReducer.hpp"
#include "TestSupport/QtTestApplication.hpp"

namespace orvel::orvel_design {
namespace orvel_design_tokens_tests {

using sync_model::MenuBarIconState;
using sync_model::MenuBarTransferProgress;
using sync_model::StatusColorHint;
using sync_model::SyncDirection;

// The spacing steps and sizes are points, fractions allowed.
static_assert(std::is_same_v<decltype(OrvelSpacing::hairline), const double>);
// decltype of a named constant keeps its const, which is why the comparison is with const double.
// A constant turned into an int or a float stops the build here instead of quietly rounding a
// fraction.
static_assert(std::is_same_v<decltype(OrvelSpacing::xl), const double>);
static_assert(std::is_same_v<decltype(OrvelMetrics::rowIconWidth), const double>);
static_assert(std::is_same_v<decltype(OrvelMetrics::menuBarProgressSegmentWidth), const double>);

// For a transfer the direction alone decides: down at 0.5, at 0.0 and without a known progress
// give one icon and the accent tint, and up gives its own pair at 1.0 as well. The attention rows
// vary the reason in the same way, down to an empty one, which must still show the triangle.
TEST(OrvelSymbols, MenuBarIconAndTintFollowTheStateNotItsProgressOrReason) {
    const struct {
        MenuBarIconState state;
        std::string_view symbol;
        OrvelColor tint;
    } cases[] = {
        {MenuBarIconState::transfer(SyncDirection::down, MenuBarTransferProgress::determinate(0.5)),
         "arrow.down.circle", OrvelColors::accent},
        {MenuBarIconState::transfer(SyncDirection::down, MenuBarTransferProgress::determinate(0.0)),
         "arrow.down.circle", OrvelColors::accent},
        {MenuBarIconState::transfer(SyncDirection::down, MenuBarTransferProgress::indeterminate()),
         "arrow.down.circle", OrvelColors::accent},
        {MenuBarIconState::transfer(SyncDirection::up, MenuBarTransferProgress::indeterminate()), "arrow.up.circle",
         OrvelColors::upload},
        {MenuBarIconState::transfer(SyncDirection::up, MenuBarTransferProgress::determinate(1.0)), "arrow.up.circle",
         OrvelColors::upload},
        {MenuBarIconState::attention("Sign-in expired"), "exclamationmark.triangle.fill", OrvelColors::attention},
        {MenuBarIconState::attention("sync is not running"), "exclamationmark.triangle.fill", OrvelColors::attention},
        {MenuBarIconState::attention(std::string(sync_model::MenuBarIconReducer::restartToFinishUpdateReason)),
         "exclamationmark.triangle.fill", OrvelColors::attention},
        {MenuBarIconState::attention("conflict needs resolution"), "exclamationmark.triangle.fill",
         OrvelColors::attention},
        {MenuBarIconState::attention(""), "exclamationmark.triangle.fill", OrvelColors::attention},
        {MenuBarIconState::idle(), "checkmark.circle", OrvelColors::secondaryText},
    };
    for (const auto& c : cases) {
        // The label names the failing row, since several rows share one symbol and tint and the
        // values alone would not tell them apart.
        SCOPED_TRACE(c.state.accessibilityLabel());
        EXPECT_EQ(OrvelSymbols::menuBarIcon(c.state), c.symbol);
        EXPECT_EQ(OrvelColors::menuBarTint(c.state), c.tint) << OrvelColors::menuBarTint(c.state).name();
    }
}

// The last three rows are second names for symbols listed further up: history matches
// transferHistory, warning matches attention and settings matches repoSettings. Changing the
// symbol of one of such a pair breaks its row here, so they have to move together.
TEST(OrvelSymbols, TokensNameTheirSymbolsAndEachHasAGlyph) {
    const struct {
        std::string_view token;
        std::string_view name;
    } cases[] = {
        {OrvelSymbols::upload, "arrow.up.circle"},
        {OrvelSymbols::download, "arrow.down.circle"},
        {OrvelSymbols::clock, "clock"},
        {OrvelSymbols::restore, "arrow.uturn.backward.circle"},
        {OrvelSymbols::transferHistory, "clock.arrow.circlepath"},
        {OrvelSymbols::restored, "clock.badge.checkmark"},
        {OrvelSymbols::panel, "gearshape"},
        {OrvelSymbols::repoSettings, "slider.horizontal.3"},
        {OrvelSymbols::syncNow, "arrow.clockwise"},
        {OrvelSymbols::reconnect, "arrow.triangle.2.circlepath"},
        {OrvelSymbols::freeUpSpace, "externaldrive.badge.minus"},
        {OrvelSymbols::folder, "folder"},
        {OrvelSymbols::search, "magnifyingglass"},
        {OrvelSymbols::teams, "person.2"},
        {OrvelSymbols::attention, "exclamationmark.triangle.fill"},
        {OrvelSymbols::info, "info.circle"},
        {OrvelSymbols::synced, "checkmark.circle"},
        // The dropdown's names for three of them.
        {OrvelSymbols::history, "clock.arrow.circlepath"},
        {OrvelSymbols::warning, "exclamationmark.triangle.fill"},
        {OrvelSymbols::settings, "slider.horizontal.3"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.token, c.name);
        // A token can equal its expected name and still be one SymbolImages has no entry for, so
        // both are asked.
        EXPECT_TRUE(SymbolImages::isKnown(c.token)) << c.name;
    }
}

// The comparisons are between tokens, not resolved colours. That matters for neutral: live and
// success resolve to the same green, so a mix-up of the two would go unnoticed if only the colours
// were compared.
TEST(OrvelColors, EveryHintAndDirectionHasItsToken) {
    const struct {
        StatusColorHint hint;
        OrvelColor token;
    } hints[] = {
        {StatusColorHint::neutral, OrvelColors::live},         {StatusColorHint::info, OrvelColors::accent},
        {StatusColorHint::warning, OrvelColors::warning},      {StatusColorHint::critical, OrvelColors::critical},
        {StatusColorHint::muted, OrvelColors::secondaryText},
    };
    for (const auto& c : hints) {
        EXPECT_EQ(OrvelColors::color(c.hint), c.token)
            << sync_model::rawValue(c.hint) << " gave " << OrvelColors::color(c.hint).name();
    }
    // The normal live state is green, yet not the token of successful
    // results.
    EXPECT_NE(OrvelColors::color(StatusColorHint::neutral), OrvelColors::success);

    // Down shares the accent token with the info hint, while up has the upload token, which none
    // of the hints above uses.
    EXPECT_EQ(OrvelColors::transferColor(SyncDirection::up), OrvelColors::upload);
    EXPECT_EQ(OrvelColors::transferColor(SyncDirection::down), OrvelColors::accent);
}

// The order of the names counts, as each is compared with the token at the same index of
// OrvelColors::all. A new token needs its name here at the same position.
TEST(OrvelColors, NineTokensWithTheirOwnNames) {
    const std::string_view names[] = {"upload",    "accent", "warning",       "critical",   "success",
                                      "attention", "live",   "secondaryText", "primaryText"};
    // This must stop the test rather than only record a failure: the loop below runs to the size
    // of OrvelColors::all and would read past the end of names if that were the longer one.
    ASSERT_EQ(OrvelColors::all.size(), std::size(names));
    std::set<OrvelColor::Role> roles;
    for (std::size_t index = 0; index < OrvelColors::all.size(); ++index) {
        EXPECT_EQ(OrvelColors::all[index].name(), names[index]) << index;
        roles.insert(OrvelColors::all[index].role());
    }
    // The set drops duplicates, so if two of the nine tokens shared a role it would hold eight and
    // the sizes would differ.
    EXPECT_EQ(roles.size(), OrvelColors::all.size());
}

// A palette of a light or a dark window, with a text colour of its own.
QPalette windowPalette(const QColor& window, const QColor& text) {
    // Setting a role without naming a colour group sets it for active, inactive and disabled
    // alike, so the result does not depend on the state a token reads. The remaining roles keep
    // their defaults.
    QPalette palette;
    palette.setColor(QPalette::Window, window);
    palette.setColor(QPalette::WindowText, text);
    return palette;
}

// The application palette for the length of a test.
class ScopedApplicationPalette {
public:
    // The member is initialised before the body runs, so the old palette is stored before the new
    // one replaces it.
    explicit ScopedApplicationPalette(const QPalette& palette) : previous_(QApplication::palette()) {
        QApplication::setPalette(palette);
    }
    // Puts back what was there at construction. Nested objects therefore have to end in reverse
    // order, or an outer palette would be restored too early and then overwritten by an inner one.
    ~ScopedApplicationPalette() { QApplication::setPalette(previous_); }
    // A copy would restore the palette a second time, at the end of its own life.
    ScopedApplicationPalette(const ScopedApplicationPalette&) = delete;
    ScopedApplicationPalette& operator=(const ScopedApplicationPalette&) = delete;

private:
    QPalette previous_;
};

// Reading the application palette needs a running Qt application, so it is set up before each test
// body, including the tables of colours that the bodies build.
class OrvelColorsTest : public ::testing::Test {
protected:
    void SetUp() override { test_support::offscreenApplication(); }
};

// The hue family of a colour, so a swapped or mistyped colour shows.
int hueOf(const QColor& colour) { return colour.toHsv().hue(); }

// The ranges do not overlap, so swapping any two of these colours fails. Teal ends at 199 and blue
// begins at 200, and orange ends at 45 where yellow begins at 46.
TEST_F(OrvelColorsTest, SystemColoursHaveTheirHues) {
    const struct {
        QColor colour;
        int hueFrom;
        int hueTo;
        const char* name;
    } cases[] = {
        {OrvelColors::systemGreen(), 100, 150, "green"},  {OrvelColors::systemBlue(), 200, 225, "blue"},
        {OrvelColors::systemTeal(), 180, 199, "teal"},    {OrvelColors::systemOrange(), 25, 45, "orange"},
        {OrvelColors::systemRed(), 0, 10, "red"},         {OrvelColors::systemYellow(), 46, 60, "yellow"},
    };
    for (const auto& c : cases) {
        // A grey has no hue and Qt reports -1 for it, which falls below even the red range that
        // starts at 0.
        EXPECT_GE(hueOf(c.colour), c.hueFrom) << c.name;
        EXPECT_LE(hueOf(c.colour), c.hueTo) << c.name;
        EXPECT_EQ(c.colour.alpha(), 255) << c.name;
    }
}

// Each token is resolved over an explicit palette, so the outcome does not depend on the
// application's own. Only the window colour is meant to decide: 0xec is a light grey and 0x1e a
// dark one.
TEST_F(OrvelColorsTest, HueTokensTakeTheirLightOrDarkValueByTheWindowsLightness) {
    const QPalette light = windowPalette(QColor(0xec, 0xec, 0xec), Qt::black);
    const QPalette dark = windowPalette(QColor(0x1e, 0x1e, 0x1e), QColor(0xdd, 0xdd, 0xdd));
    const struct {
        OrvelColor token;
        QRgb light;
        QRgb dark;
        int hueFrom;
        int hueTo;
    } cases[] = {
        {OrvelColors::upload, qRgb(0x30, 0xb0, 0xc7), qRgb(0x40, 0xc8, 0xe0), 180, 199},
        {OrvelColors::accent, qRgb(0x00, 0x7a, 0xff), qRgb(0x0a, 0x84, 0xff), 200, 225},
        {OrvelColors::warning, qRgb(0xff, 0x95, 0x00), qRgb(0xff, 0x9f, 0x0a), 25, 45},
        {OrvelColors::critical, qRgb(0xff, 0x3b, 0x30), qRgb(0xff, 0x45, 0x3a), 0, 10},
        {OrvelColors::success, qRgb(0x34, 0xc7, 0x59), qRgb(0x30, 0xd1, 0x58), 100, 150},
        {OrvelColors::attention, qRgb(0xff, 0xcc, 0x00), qRgb(0xff, 0xd6, 0x0a), 46, 60},
        {OrvelColors::live, qRgb(0x34, 0xc7, 0x59), qRgb(0x30, 0xd1, 0x58), 100, 150},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.token.name()));
        const QColor onLight = c.token.resolved(light);
        const QColor onDark = c.token.resolved(dark);
        // rgba() includes the alpha and qRgb() fills it with 255, so a translucent result fails
        // even when its red, green and blue are right.
        EXPECT_EQ(onLight.rgba(), c.light) << onLight.name().toStdString();
        EXPECT_EQ(onDark.rgba(), c.dark) << onDark.name().toStdString();
        // Both values stay in the hue's family.
        for (const QColor& value : {onLight, onDark}) {
            // A mistyped value copied into both the token and this table would pass the equality
            // above; the range still catches it once it leaves the hue. For example 0xff9500 has a
            // hue of 60 * 149 / 255, about 35, inside 25 to 45.
            EXPECT_GE(hueOf(value), c.hueFrom);
            EXPECT_LE(hueOf(value), c.hueTo);
        }
    }
    // Live and success are two tokens of one green.
    EXPECT_NE(OrvelColors::live, OrvelColors::success);
    // Equal here although the tokens differ, so either may later get a shade of its own; this line
    // and the table rows would then have to change.
    EXPECT_EQ(OrvelColors::live.resolved(dark), OrvelColors::success.resolved(dark));
}

TEST_F(OrvelColorsTest, TextTokensTakeThePalettesTextColour) {
    const struct {
        const char* name;
        QPalette palette;
    } palettes[] = {
        {"light", windowPalette(Qt::white, QColor(0x10, 0x10, 0x10))},
        {"dark", windowPalette(QColor(0x20, 0x20, 0x20), QColor(0xe8, 0xe8, 0xe8))},
    };
    for (const auto& p : palettes) {
        SCOPED_TRACE(p.name);
        const QColor text = p.palette.color(QPalette::WindowText);
        // The primary text is compared whole, alpha included, whereas the secondary text below may
        // differ from the palette in its alpha.
        EXPECT_EQ(OrvelColors::primaryText.resolved(p.palette), text);
        const QColor secondary = OrvelColors::secondaryText.resolved(p.palette);
        EXPECT_EQ(secondary.rgb(), text.rgb());
        // The tolerance is one step of an 8-bit alpha, so an opacity that was rounded to such a
        // step still passes.
        EXPECT_NEAR(secondary.alphaF(), OrvelColors::secondaryTextOpacity, 1.0 / 255);
    }
}

// The greys 128 and 127 sit on either side of the limit, at 0.502 and 0.498 of 255. Lightness is
// the mean of the largest and smallest channel: 0x4040ff gives (255 + 64) / 2, about 0.63, and is
// light, while 0x000080 gives 64, about 0.25, and is dark even though its largest channel alone is
// just above half.
TEST_F(OrvelColorsTest, AWindowIsDarkBelowHalfLightness) {
    const struct {
        QColor window;
        bool dark;
    } cases[] = {
        {Qt::white, false},
        {QColor(0xec, 0xec, 0xec), false},
        {QColor(128, 128, 128), false},
        {QColor(127, 127, 127), true},
        {QColor(0x1e, 0x1e, 0x1e), true},
        {Qt::black, true},
        // A saturated window counts by its lightness, not its brightness.
        {QColor(0x40, 0x40, 0xff), false},
        {QColor(0x00, 0x00, 0x80), true},
    };
    for (const auto& c : cases) {
        // The text is black in every row, also on the black window, so the answer can come only
        // from the window colour.
        EXPECT_EQ(OrvelColors::isDark(windowPalette(c.window, Qt::black)), c.dark) << c.window.name().toStdString();
    }
}

TEST_F(OrvelColorsTest, TheResolvedHelpersFollowTheApplicationPalette) {
    // Each helper resolves its token over the application palette at the
    // moment it is called, light or dark.
    const QPalette dark = windowPalette(QColor(0x1e, 0x1e, 0x1e), QColor(0xdd, 0xdd, 0xdd));
    for (const bool useDark : {false, true}) {
        SCOPED_TRACE(useDark ? "dark" : "light");
        // Declared inside the loop so that the old palette is back at the end of the pass. The
        // light pass leaves it empty and runs on the application's own palette, which the isDark
        // check below therefore requires to be light.
        std::optional<ScopedApplicationPalette> scoped;
        if (useDark) scoped.emplace(dark);
        // Read after the replacement above; a copy taken earlier would hold the light palette and
        // the dark pass would compare against the wrong colours.
        const QPalette palette = QApplication::palette();
        EXPECT_EQ(OrvelColors::isDark(palette), useDark);
        for (const OrvelColor token : OrvelColors::all) EXPECT_EQ(token.resolved(), token.resolved(palette));
        EXPECT_EQ(OrvelColors::status(StatusColorHint::info), OrvelColors::accent.resolved(palette));
        EXPECT_EQ(OrvelColors::status(StatusColorHint::muted), OrvelColors::secondaryText.resolved(palette));
        EXPECT_EQ(OrvelColors::direction(SyncDirection::up), OrvelColors::upload.resolved(palette));
        EXPECT_EQ(OrvelColors::conflict(), OrvelColors::critical.resolved(palette));
        EXPECT_EQ(OrvelColors::onboardingDone(), OrvelColors::success.resolved(palette));
        EXPECT_EQ(OrvelColors::menuBarFill(), OrvelColors::accent.resolved(palette));
    }
}

// Here the finished colours are compared, not the tokens. Neutral and onboardingDone both come to
// the system green, so telling live from success is left to EveryHintAndDirectionHasItsToken.
TEST_F(OrvelColorsTest, StatusAndDirectionColours) {
    const struct {
        StatusColorHint hint;
        QColor colour;
    } statuses[] = {
        {StatusColorHint::neutral, OrvelColors::systemGreen()},   {StatusColorHint::info, OrvelColors::systemBlue()},
        {StatusColorHint::warning, OrvelColors::systemOrange()},  {StatusColorHint::critical, OrvelColors::systemRed()},
        {StatusColorHint::muted, OrvelColors::secondaryLabel()},
    };
    for (const auto& c : statuses) {
        EXPECT_EQ(OrvelColors::status(c.hint), c.colour) << sync_model::rawValue(c.hint);
    }
    EXPECT_EQ(OrvelColors::direction(SyncDirection::up), OrvelColors::systemTeal());
    EXPECT_EQ(OrvelColors::direction(SyncDirection::down), OrvelColors::systemBlue());
    EXPECT_EQ(OrvelColors::conflict(), OrvelColors::systemRed());
    EXPECT_EQ(OrvelColors::onboardingDone(), OrvelColors::systemGreen());
    EXPECT_EQ(OrvelColors::menuBarFill(), OrvelColors::systemBlue());
}

// The colours are compared with rgb(), which leaves the alpha out, because the alpha is the part
// that is meant to differ.
TEST_F(OrvelColorsTest, SecondaryLabelIsTheTextColourSoftenedAndTheTrackFainterStill) {
    const QColor text = QApplication::palette().color(QPalette::WindowText);
    const QColor secondary = OrvelColors::secondaryLabel();
    EXPECT_EQ(secondary.rgb(), text.rgb());
    EXPECT_GT(secondary.alphaF(), 0.3);
    EXPECT_LT(secondary.alphaF(), 0.8);

    const QColor track = OrvelColors::menuBarTrack();
    EXPECT_EQ(track.rgb(), secondary.rgb());
    // With the secondary alpha held below 0.8, the track stays below about 0.28, which is fainter
    // than the 0.3 the secondary text must exceed.
    EXPECT_NEAR(track.alphaF(), secondary.alphaF() * 0.35, 1.0 / 255);
}

// Fonts and the font database need the application as well, so it is set up before each test body.
class OrvelTypeTest : public ::testing::Test {
protected:
    void SetUp() override { test_support::offscreenApplication(); }
};

using Style = OrvelType::Style;

// The order is that of the columns in the points table below, which is read with the same index. A
// style added here needs a column there, or the loop reads past the end of the row.
constexpr Style allStyles[] = {Style::title,    Style::headline,    Style::body,    Style::caption,
                               Style::caption2, Style::monoCaption, Style::monoBody};

// At 10 points the title is 3 larger (13), the caption 1.5 smaller (8.5) and caption2 2.5 smaller
// (7.5). At 6 points the same steps would give 4.5 and 3.5 for the captions, so their minimums of
// 7 and 6.5 apply.
TEST_F(OrvelTypeTest, TheTableMakesEveryStyleFromTheApplicationFont) {
    QFont pixelSized(QStringLiteral("DejaVu Sans"));
    pixelSized.setPixelSize(14);
    QFont bold(QStringLiteral("DejaVu Sans"), 10);
    bold.setWeight(QFont::Bold);
    // Its 9 points appear in no monospaced column, which shows that those styles take their size
    // from the application font and only the family and weight from this one.
    const QFont fixed(QStringLiteral("DejaVu Sans Mono"), 9);
    // Sizes in points of title, headline, body, caption, caption2,
    // monoCaption, monoBody; 0 where the style keeps the application font's
    // own size.
    const struct {
        const char* name;
        QFont application;
        double points[7];
    } cases[] = {
        {"10 points", QFont(QStringLiteral("DejaVu Sans"), 10), {13, 0, 0, 8.5, 7.5, 8.5, 10}},
        {"13 points", QFont(QStringLiteral("DejaVu Sans"), 13), {16, 0, 0, 11.5, 10.5, 11.5, 13}},
        // Small fonts stop at each style's minimum.
        {"6 points", QFont(QStringLiteral("DejaVu Sans"), 6), {9, 0, 0, 7, 6.5, 7, 6}},
        // A size in pixels counts as 10 points.
        {"14 pixels", pixelSized, {13, 0, 0, 8.5, 7.5, 8.5, 10}},
        {"bold", bold, {13, 0, 0, 8.5, 7.5, 8.5, 10}},
    };
    for (const auto& c : cases) {
        for (std::size_t index = 0; index < std::size(allStyles); ++index) {
            const Style style = allStyles[index];
            const OrvelType::Spec& spec = OrvelType::spec(style);
            SCOPED_TRACE(std::string(c.name) + " / " + std::string(spec.name));
            // The checks below trust spec.monospaced, so a row that belongs to another style ends
            // the test here.
            ASSERT_EQ(spec.style, style);
            const QFont font = OrvelType::make(style, c.application, fixed);
            if (c.points[index] == 0) {
                // Both units are compared because a font sized in pixels has a point size of -1:
                // for the 14 pixel case this pair checks that -1 and 14 both survive.
                EXPECT_EQ(font.pointSizeF(), c.application.pointSizeF());
                EXPECT_EQ(font.pixelSize(), c.application.pixelSize());
            } else {
                EXPECT_DOUBLE_EQ(font.pointSizeF(), c.points[index]);
            }
            EXPECT_EQ(font.family(), spec.monospaced ? fixed.family() : c.application.family());
            const bool semibold = style == Style::title || style == Style::headline;
            // The bold case tells the sources apart: body and the captions stay bold with the
            // application font, the monospaced styles keep the regular weight of the fixed font,
            // and title and headline are set to DemiBold, which is lighter than the font they come
            // from.
            const QFont& weightSource = spec.monospaced ? fixed : c.application;
            EXPECT_EQ(font.weight(), semibold ? QFont::DemiBold : weightSource.weight());
            EXPECT_EQ(font.fixedPitch(), spec.monospaced);
        }
    }
}

// Comparing addresses shows that repeated calls hand out the same object rather than equal copies.
// monospacedCaption is a second name for the monoCaption object.
TEST_F(OrvelTypeTest, EachStyleIsMadeOnceAndKept) {
    EXPECT_EQ(&OrvelType::title(), &OrvelType::title());
    EXPECT_EQ(&OrvelType::headline(), &OrvelType::headline());
    EXPECT_EQ(&OrvelType::body(), &OrvelType::body());
    EXPECT_EQ(&OrvelType::caption(), &OrvelType::caption());
    EXPECT_EQ(&OrvelType::caption2(), &OrvelType::caption2());
    EXPECT_EQ(&OrvelType::monoCaption(), &OrvelType::monoCaption());
    EXPECT_EQ(&OrvelType::monoBody(), &OrvelType::monoBody());
    EXPECT_EQ(&OrvelType::monospacedCaption(), &OrvelType::monoCaption());
    // The platform's fixed font in the family of fixed pitch it comes to here.
    QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // QFont equality includes the requested family, so the expected font has to go through the
    // same resolution before the comparison below.
    fixed.setFamilies({MonospacedFamily::resolve(fixed)});
    for (const Style style : allStyles) {
        EXPECT_EQ(OrvelType::font(style), OrvelType::make(style, QApplication::font(), fixed))
            << OrvelType::spec(style).name;
    }
}

// Sizes are compared with each other because the application font depends on the machine. The
// order holds only for a font sized in points and above 7: at 7 the caption's minimum equals the
// body. It also needs a weight below DemiBold, as title and headline would not be heavier than a
// bold body.
TEST_F(OrvelTypeTest, StylesRankBySizeAndWeight) {
    const QFont& body = OrvelType::body();
    EXPECT_EQ(body.family(), QApplication::font().family());
    EXPECT_GT(OrvelType::title().pointSizeF(), body.pointSizeF());
    EXPECT_GT(OrvelType::title().weight(), body.weight());
    EXPECT_EQ(OrvelType::headline().pointSizeF(), body.pointSizeF());
    EXPECT_GT(OrvelType::headline().weight(), body.weight());
    EXPECT_LT(OrvelType::caption().pointSizeF(), body.pointSizeF());
    EXPECT_LT(OrvelType::caption2().pointSizeF(), OrvelType::caption().pointSizeF());
    EXPECT_EQ(OrvelType::monoCaption().pointSizeF(), OrvelType::caption().pointSizeF());
    EXPECT_EQ(OrvelType::monoBody().pointSizeF(), body.pointSizeF());
    // The monospaced styles match a font of fixed pitch on this machine,
    // the proportional ones do not.
    EXPECT_TRUE(QFontInfo(OrvelType::monoCaption()).fixedPitch());
    // QFontInfo describes the font that was actually matched, while QFont::fixedPitch() only
    // repeats what was requested, so this fails when the family is replaced by a proportional one.
    EXPECT_TRUE(QFontInfo(OrvelType::monoBody()).fixedPitch());
    EXPECT_FALSE(QFontInfo(body).fixedPitch());
}

}  // namespace orvel_design_tokens_tests
}  // namespace orvel::orvel_design
