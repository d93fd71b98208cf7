/*
 * Draws the symbol glyphs offscreen and judges them by their pixels. inkOf sums up how much of an
 * image is covered, how strongly and in which colour, and sameImage compares two images whatever
 * their formats; the tests build on these two. The names come from the list of view symbols, from
 * modelSymbols and from the known symbols themselves, so a name that a view or the model uses
 * without a glyph shows up here. The last test saves a sheet of the glyphs to look at.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QColor>
#include <QFont>
#include <QImage>
#include <QPainter>
#include <QPalette>
#include <QPixmap>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "OrvelDesign/OrvelQuickAction.hpp"
#include "OrvelDesign/OrvelSymbols.hpp"
#include "OrvelDesign/SymbolImages.hpp"
#include "OrvelSyncModel/Presentation/DaemonConnectionNotice.hpp"
#include "OrvelSyncModel/Presentation/ItemConflict.hpp"
#include "OrvelSyncModel/Permissions/PermissionState.hpp"
#include "OrvelSyncModel/Presentation/RepoRowsAndOnboarding.hpp"
#include "OrvelSyncModel/Presentation/RepoStatus.hpp"
#include "TestSupport/QtTestApplication.hpp"

namespace orvel::orvel_design {
namespace symbol_images_tests {

// Every symbol name the tray application's views draw by name.
constexpr std::string_view viewSymbols[] = {
    "arrow.clockwise",
    "arrow.down.circle",
    "arrow.triangle.2.circlepath",
    "arrow.up.circle",
    "arrow.uturn.backward.circle",
    "bolt.horizontal.circle",
    "checkmark.circle",
    "checkmark.circle.fill",
    "checkmark.seal",
    "checkmark.seal.fill",
    "checkmark.shield",
    "chevron.left",
    "circle",
    "circle.dashed",
    "clock",
    "clock.arrow.circlepath",
    "clock.badge.checkmark",
    "doc.badge.clock",
    "exclamationmark.arrow.triangle.2.circlepath",
    "exclamationmark.bubble",
    "exclamationmark.shield",
    "exclamationmark.triangle",
    "exclamationmark.triangle.fill",
    "externaldrive.badge.exclamationmark",
    "externaldrive.badge.minus",
    "externaldrive.badge.questionmark",
    "externaldrive.connected.to.line.below",
    "externaldrive.fill.badge.checkmark",
    "eye",
    "eye.slash",
    "folder",
    "folder.badge.exclamationmark",
    "folder.badge.gearshape",
    "folder.badge.plus",
    "folder.badge.questionmark",
    "gearshape",
    "hourglass.circle",
    "info.circle",
    "key.fill",
    "key.slash",
    "lock.fill",
    "lock.open",
    "magnifyingglass",
    "pause.circle",
    "person.2.fill",
    "person.crop.circle.badge.checkmark",
    "person.crop.circle.badge.exclamationmark",
    "person.fill",
    "questionmark.diamond",
    "shield.lefthalf.filled",
    "slider.horizontal.3",
    "sparkles",
    "square.and.arrow.down.on.square",
    "tray.and.arrow.up",
    "wand.and.stars",
    // The timeline, drive encryption and teams views.
    "circle.dotted",
    "circle.fill",
    "doc.text",
    "ellipsis",
    "hand.draw",
    "key",
    "laptopcomputer.and.arrow.down",
    "location.fill",
    "lock.badge.plus",
    "lock.shield",
    "person.2",
    "person.crop.circle",
    "questionmark.folder",
    "questionmark.text.page",
};

// The symbol names the model hands to the views.
std::vector<std::string> modelSymbols() {
    using namespace sync_model;
    // Names may come up more than once, as the clock does through the timeline action and its own
    // token. That only repeats a check.
    std::vector<std::string> names;
    // These states are listed by hand, so a new one is covered only once it is added here. The row
    // actions and quick actions below are walked through their own lists instead.
    for (const auto& state : {RepoSyncState::behind(2, "laptop"), RepoSyncState::conflict(1), RepoSyncState::live(),
                              RepoSyncState::syncing(), RepoSyncState::localOnly(), RepoSyncState::offline()}) {
        names.push_back(state.presentation().symbolName);
    }
    for (const auto& state : {PermissionState::satisfied("d"), PermissionState::pending("d"),
                              PermissionState::actionNeeded("d")}) {
        names.emplace_back(state.symbolName());
    }
    for (const auto& action : RepoRowAction::allCases) names.emplace_back(action.symbolName());
    for (const auto& option : {ConflictResolutionOption::keepMine(), ConflictResolutionOption::takeTheirs(),
                               ConflictResolutionOption::restorePriorVersion("s", "l")}) {
        names.push_back(option.symbolName());
    }
    // The other fields of the step keep their defaults; both values of done are asked, as a
    // finished step may show another symbol than an open one.
    for (bool done : {true, false}) {
        OnboardingChecklist::Step step;
        step.done = done;
        names.emplace_back(step.symbolName());
    }
    names.push_back(DaemonConnectionNotice::daemonDownPresentation().symbolName);
    names.push_back(DaemonConnectionNotice::restartToFinishUpdatePresentation().symbolName);
    names.emplace_back(DemoBadge::symbolName());
    for (auto action : allQuickActions) names.emplace_back(symbol(action));
    for (std::string_view token :
         {OrvelSymbols::upload, OrvelSymbols::download, OrvelSymbols::clock, OrvelSymbols::restore,
          OrvelSymbols::transferHistory, OrvelSymbols::restored, OrvelSymbols::panel, OrvelSymbols::repoSettings,
          OrvelSymbols::syncNow, OrvelSymbols::reconnect, OrvelSymbols::freeUpSpace, OrvelSymbols::folder,
          OrvelSymbols::search, OrvelSymbols::teams, OrvelSymbols::attention, OrvelSymbols::info,
          OrvelSymbols::synced}) {
        // emplace_back rather than push_back, because a std::string is built from a string_view
        // only explicitly.
        names.emplace_back(token);
    }
    return names;
}

// What inkOf finds in an image. A fully transparent image leaves the counts at zero and the bounds
// null.
struct InkSummary {
    int solidPixels = 0;        // alpha at least half the colour's
    int maxAlpha = 0;
    int wrongColourPixels = 0;  // solid pixels not in the expected colour
    QRect inkBounds;            // of the pixels with alpha above 0
};

// Solid is measured against the expected colour's own alpha, so translucent glyphs can be judged
// as well. For an expected alpha of 140, a pixel of 69 is skipped (138 < 140) and one of 70
// counts.
InkSummary inkOf(const QImage& image, const QColor& expected) {
    InkSummary summary;
    // In this format the colour channels are not multiplied by alpha, so those of a partly covered
    // pixel can be compared directly with the expected colour.
    const QImage plain = image.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < plain.height(); ++y) {
        for (int x = 0; x < plain.width(); ++x) {
            const QRgb pixel = plain.pixel(x, y);
            const int alpha = qAlpha(pixel);
            if (alpha == 0) continue;
            summary.maxAlpha = std::max(summary.maxAlpha, alpha);
            // Bounds and maxAlpha are taken before the threshold below, so they include the faint
            // edge pixels that solidPixels leaves out. Uniting with a null rectangle gives the
            // other one, which lets the first pixel start the bounds.
            summary.inkBounds = summary.inkBounds.united(QRect(x, y, 1, 1));
            if (alpha * 2 < expected.alpha()) continue;
            ++summary.solidPixels;
            // Unpremultiplying a partly covered pixel rounds a little.
            if (std::abs(qRed(pixel) - expected.red()) > 3 || std::abs(qGreen(pixel) - expected.green()) > 3 ||
                std::abs(qBlue(pixel) - expected.blue()) > 3) {
                ++summary.wrongColourPixels;
            }
        }
    }
    return summary;
}

// Both sides are brought to one format first, because QImage treats images of different formats as
// unequal even when their pixels look the same.
bool sameImage(const QImage& left, const QImage& right) {
    return left.convertToFormat(QImage::Format_ARGB32) == right.convertToFormat(QImage::Format_ARGB32);
}

class SymbolImagesTest : public ::testing::Test {
protected:
    // Runs before each test of the fixture: pixmaps, fonts and the palette need the application
    // object to exist.
    void SetUp() override { test_support::offscreenApplication(); }
};

TEST_F(SymbolImagesTest, EverySymbolOfTheViewsAndTheModelHasAGlyph) {
    for (std::string_view name : viewSymbols) EXPECT_TRUE(SymbolImages::isKnown(name)) << name;
    for (const std::string& name : modelSymbols()) EXPECT_TRUE(SymbolImages::isKnown(name)) << name;
    // isKnown and the list must agree. The drawing tests below walk only the list, so a name
    // missing from it would never be drawn there.
    const auto known = SymbolImages::knownSymbols();
    for (std::string_view name : viewSymbols) {
        EXPECT_NE(std::find(known.begin(), known.end(), name), known.end()) << name;
    }
}

TEST_F(SymbolImagesTest, EveryKnownSymbolDrawsInTheGivenColourAtEverySize) {
    const struct {
        int points;
        qreal ratio;
    } sizes[] = {{16, 1.0}, {22, 1.0}, {16, 2.0}, {22, 2.0}};
    const QColor colours[] = {QColor(0xff, 0x3b, 0x30), QColor(0x00, 0x7a, 0xff)};
    for (std::string_view name : SymbolImages::knownSymbols()) {
        for (const auto& size : sizes) {
            for (const QColor& colour : colours) {
                SCOPED_TRACE(std::string(name) + " at " + std::to_string(size.points) + " x" +
                             std::to_string(size.ratio) + " in " + colour.name().toStdString());
                const QImage image = SymbolImages::image(name, size.points, colour, size.ratio);
                // Side in device pixels: 22 points at ratio 2 give 44.
                const int side = static_cast<int>(size.points * size.ratio);
                // Asserted because the corner checks below read pixels at side - 1, which must lie
                // inside the image.
                ASSERT_EQ(image.size(), QSize(side, side));
                EXPECT_EQ(image.devicePixelRatio(), size.ratio);
                const InkSummary ink = inkOf(image, colour);
                // Solid strokes, not a faint smear, all in the colour asked for.
                EXPECT_GE(ink.maxAlpha, 240);
                // A floor for ink that grows with the area: at least 10 of the 256 pixels at side
                // 16, and 80 of the 1936 at side 44.
                EXPECT_GE(ink.solidPixels, side * side / 24);
                EXPECT_EQ(ink.wrongColourPixels, 0);
                // Drawn across the square (scaled to the pixel ratio), keeping
                // a transparent margin at the corners.
                EXPECT_GE(std::max(ink.inkBounds.width(), ink.inkBounds.height()), side * 2 / 3);
                for (QPoint corner : {QPoint(0, 0), QPoint(side - 1, 0), QPoint(0, side - 1), QPoint(side - 1, side - 1)}) {
                    EXPECT_EQ(qAlpha(image.pixel(corner)), 0) << corner.x() << "," << corner.y();
                }
            }
        }
    }
}

TEST_F(SymbolImagesTest, ATranslucentColourGivesItsOpacityToTheWholeGlyph) {
    // Overlapping strokes (a filled and stroked triangle, a badge over its
    // base) must not come out darker than the colour.
    const QColor secondary(0x20, 0x20, 0x20, 140);
    for (std::string_view name : {"exclamationmark.triangle.fill", "folder.badge.plus", "clock.badge.checkmark"}) {
        const InkSummary ink = inkOf(SymbolImages::image(name, 22, secondary), secondary);
        // Two strokes of alpha 140 blended one over the other would reach about 203 where they
        // cross, so a maximum near 140 shows that the opacity was applied once to the finished
        // glyph. The tolerance of 1 leaves room for rounding.
        EXPECT_NEAR(ink.maxAlpha, 140, 1) << name;
        EXPECT_GT(ink.solidPixels, 0) << name;
    }
}

TEST_F(SymbolImagesTest, AnInvalidColourDrawsInThePaletteTextColour) {
    // A default QColor is invalid, and this is the colour expected in its place. It is read from
    // the application's palette rather than fixed, so the test holds under any theme.
    const QColor text = QApplication::palette().color(QPalette::WindowText);
    const InkSummary ink = inkOf(SymbolImages::image("folder", 22, QColor()), text);
    EXPECT_GT(ink.solidPixels, 0);
    EXPECT_EQ(ink.wrongColourPixels, 0);
}

TEST_F(SymbolImagesTest, EveryKnownSymbolLooksDifferentFromEveryOther) {
    const auto known = SymbolImages::knownSymbols();
    std::vector<QImage> images;
    // Each glyph is drawn once up front; images and known share their indices, which the messages
    // below rely on to name the pair.
    for (std::string_view name : known) images.push_back(SymbolImages::image(name, 22, Qt::black));
    for (std::size_t left = 0; left < known.size(); ++left) {
        // Starting at left + 1 compares each pair once and never a glyph with itself.
        for (std::size_t right = left + 1; right < known.size(); ++right) {
            EXPECT_FALSE(sameImage(images[left], images[right])) << known[left] << " and " << known[right];
        }
    }
}

TEST_F(SymbolImagesTest, ABoldGlyphCarriesMoreInkInTheSameColourAndIconsKeepTheWeight) {
    // The symbols of the project row's icon buttons, whose primary one is bold.
    for (std::string_view name : {"arrow.triangle.2.circlepath", "exclamationmark.triangle", "clock.arrow.circlepath",
                                  "folder"}) {
        SCOPED_TRACE(std::string(name));
        const InkSummary regular = inkOf(SymbolImages::image(name, 16, Qt::black), Qt::black);
        const InkSummary bold =
            inkOf(SymbolImages::image(name, 16, Qt::black, 1.0, SymbolImages::Weight::bold), Qt::black);
        // Weight is compared by counting solid pixels at the same size, so a bold glyph that
        // merely looked different without covering more would fail.
        EXPECT_GT(bold.solidPixels, regular.solidPixels);
        EXPECT_EQ(bold.wrongColourPixels, 0);
        const QImage fromIcon =
            SymbolImages::icon(name, Qt::black, SymbolImages::Weight::bold).pixmap(QSize(16, 16)).toImage();
        // The icon has to pass the weight on to its drawing: its pixmap must match the bold image
        // pixel for pixel.
        EXPECT_TRUE(sameImage(fromIcon, SymbolImages::image(name, 16, Qt::black, 1.0, SymbolImages::Weight::bold)));
    }
}

TEST_F(SymbolImagesTest, ABadgeSitsInTheLowerRightOverItsBaseGlyph) {
    const struct {
        std::string_view badged;
        std::string_view base;
    } cases[] = {
        {"folder.badge.plus", "folder"},
        {"folder.badge.gearshape", "folder"},
        {"externaldrive.badge.minus", "externaldrive"},
        {"externaldrive.fill.badge.checkmark", "externaldrive.fill"},
        {"person.crop.circle.badge.exclamationmark", "person.crop.circle"},
        {"clock.badge.checkmark", "clock"},
    };
    // The badge and the gap around it stay in the lower right corner: in the
    // first 10 of the 24 units from the left and from the top, the base glyph
    // is untouched.
    const int side = 48;
    // At side 48 a unit is two pixels, so clear is 20. The corner compared below starts at 24, and
    // the band from 20 to 23 beside it is held to neither rule.
    const int clear = side * 10 / 24;
    for (const auto& c : cases) {
        const QImage badged = SymbolImages::image(c.badged, side, Qt::black);
        const QImage base = SymbolImages::image(c.base, side, Qt::black);
        // The left strip over the full height and the top strip over the full width must equal the
        // base glyph, so neither the badge nor its gap may reach into them.
        EXPECT_TRUE(sameImage(badged.copy(0, 0, clear, side), base.copy(0, 0, clear, side))) << c.badged;
        EXPECT_TRUE(sameImage(badged.copy(0, 0, side, clear), base.copy(0, 0, side, clear))) << c.badged;
        const QRect corner(side / 2, side / 2, side / 2, side / 2);
        EXPECT_FALSE(sameImage(badged.copy(corner), base.copy(corner))) << c.badged;
        // A difference alone could come from base ink cleared away for the gap, so the corner must
        // also hold solid ink.
        EXPECT_GT(inkOf(badged.copy(corner), Qt::black).solidPixels, 0) << c.badged;
    }
}

TEST_F(SymbolImagesTest, AnUnknownSymbolDrawsTheFallbackCircle) {
    const QImage fallback = SymbolImages::image("circle", 22, Qt::black);
    // Lookup is exact: capitals, a trailing blank and the mere beginning of a known name are all
    // unknown. Such a name still gets a visible glyph, but no desktop icon name.
    for (std::string_view unknown : {"", "no.such.symbol", "Folder", "folder ", "folder.badge"}) {
        EXPECT_FALSE(SymbolImages::isKnown(unknown)) << "'" << unknown << "'";
        EXPECT_EQ(SymbolImages::freedesktopIconName(unknown), std::nullopt) << "'" << unknown << "'";
        const QImage image = SymbolImages::image(unknown, 22, Qt::black);
        EXPECT_TRUE(sameImage(image, fallback)) << "'" << unknown << "'";
        EXPECT_GT(inkOf(image, Qt::black).solidPixels, 0) << "'" << unknown << "'";
    }
}

TEST_F(SymbolImagesTest, SymbolsNameTheDesktopIconOfTheSameMeaning) {
    // nullopt marks symbols that have a glyph but no desktop icon. "folder.badge.questionmark" is
    // one of them: it does not fall back to the icon of its base, "folder".
    const struct {
        std::string_view symbol;
        std::optional<std::string_view> icon;
    } cases[] = {
        {"folder", "folder"},
        {"magnifyingglass", "edit-find"},
        {"arrow.clockwise", "view-refresh"},
        {"exclamationmark.triangle.fill", "dialog-warning"},
        {"info.circle", "dialog-information"},
        {"gearshape", "preferences-system"},
        {"arrow.triangle.2.circlepath", "sync-synchronizing"},
        {"checkmark.shield", "security-high"},
        {"folder.badge.plus", "folder-new"},
        {"wand.and.stars", std::nullopt},
        {"folder.badge.questionmark", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(SymbolImages::freedesktopIconName(c.symbol), c.icon) << c.symbol;
}

TEST_F(SymbolImagesTest, TheIconDrawsTheGlyphAtTheSizeAndRatioAskedFor) {
    const QColor green(0x34, 0xc7, 0x59);
    // One icon serves all the sizes below, including 18 points, which is not among the sizes
    // checked in its list just after.
    const QIcon icon = SymbolImages::icon("gearshape", green);
    ASSERT_FALSE(icon.isNull());
    EXPECT_EQ(icon.name(), "gearshape");
    EXPECT_TRUE(icon.availableSizes().contains(QSize(16, 16)));
    EXPECT_TRUE(icon.availableSizes().contains(QSize(22, 22)));
    const struct {
        int points;
        qreal ratio;
    } sizes[] = {{16, 1.0}, {18, 1.0}, {22, 1.0}, {18, 2.0}, {22, 2.0}};
    for (const auto& size : sizes) {
        SCOPED_TRACE(std::to_string(size.points) + " x" + std::to_string(size.ratio));
        const QPixmap pixmap = icon.pixmap(QSize(size.points, size.points), size.ratio);
        EXPECT_EQ(pixmap.devicePixelRatio(), size.ratio);
        // Comparing with a glyph drawn directly at that size and ratio rules out scaling: 18
        // points at ratio 2 must equal a true 36-pixel drawing, not an enlarged 18-pixel one.
        EXPECT_TRUE(sameImage(pixmap.toImage(), SymbolImages::image("gearshape", size.points, green, size.ratio)));

        // Painted straight onto a surface of that pixel ratio (as a button
        // does), it is drawn at the surface's resolution, not scaled up.
        const int side = static_cast<int>(size.points * size.ratio);
        QImage surface(side, side, QImage::Format_ARGB32_Premultiplied);
        surface.fill(Qt::transparent);
        // Set before the painter starts, so that the painter works in points: a rectangle of 22 by
        // 22 then covers all 44 by 44 pixels of the surface.
        surface.setDevicePixelRatio(size.ratio);
        QPainter painter(&surface);
        icon.paint(&painter, QRect(0, 0, size.points, size.points));
        // Ends the painting before the surface is read for the comparison.
        painter.end();
        EXPECT_TRUE(sameImage(surface, SymbolImages::image("gearshape", size.points, green, size.ratio)));
    }
}

TEST_F(SymbolImagesTest, TheIconIsFainterWhenDisabledAndCentredInAWideRectangle) {
    const QIcon icon = SymbolImages::icon("folder", Qt::black);
    const InkSummary normal = inkOf(icon.pixmap(QSize(22, 22)).toImage(), Qt::black);
    // Black at 40 percent opacity, 102 of 255. As the expected colour it also lowers inkOf's
    // threshold, so that pixels from alpha 51 up count as solid.
    const QColor faint(0, 0, 0, 102);
    const InkSummary disabled = inkOf(icon.pixmap(QSize(22, 22), QIcon::Disabled).toImage(), faint);
    EXPECT_EQ(normal.maxAlpha, 255);
    EXPECT_NEAR(disabled.maxAlpha, 102, 1);
    EXPECT_GT(disabled.solidPixels, 0);

    const QImage wide = icon.pixmap(QSize(40, 22)).toImage();
    ASSERT_EQ(wide.size(), QSize(40, 22));
    const QRect bounds = inkOf(wide, Qt::black).inkBounds;
    EXPECT_NEAR(bounds.center().x(), 20, 2);
    // A glyph of 22 centred in a width of 40 leaves (40 - 22) / 2 = 9 pixels on each side. Cutting
    // it out from there must give the plain image, which shows that it was neither stretched nor
    // shifted.
    EXPECT_TRUE(sameImage(wide.copy(9, 0, 22, 22), SymbolImages::image("folder", 22, Qt::black)));
}

TEST_F(SymbolImagesTest, ContactSheetOfEveryGlyph) {
    // One cell per symbol: the glyph at 48, 22 and 16 points (in blue, and
    // at pixel ratio 2), its 16-point pixels magnified three times, and its
    // name below.
    const auto known = SymbolImages::knownSymbols();
    const int columns = 6;
    const QSize cell(220, 96);
    // Rounds up, so a last row that is only partly filled still gets its space: 13 symbols in 6
    // columns make 3 rows.
    const int rows = static_cast<int>((known.size() + columns - 1) / columns);
    QImage sheet(cell.width() * columns, cell.height() * rows, QImage::Format_ARGB32_Premultiplied);
    sheet.fill(Qt::white);
    QPainter painter(&sheet);
    QFont font = painter.font();
    font.setPixelSize(10);
    painter.setFont(font);
    for (std::size_t index = 0; index < known.size(); ++index) {
        // Cells fill row by row: index 7 lands in column 1 of row 1, at (220, 96).
        const QPoint origin(static_cast<int>(index % columns) * cell.width(),
                            static_cast<int>(index / columns) * cell.height());
        const std::string_view name = known[index];
        // The offsets put all five drawings on one middle line, 32 pixels below the cell's top: 8
        // + 24 for the large glyph, 21 + 11 for the 22-point one and 24 + 8 for the small ones.
        painter.drawImage(origin + QPoint(8, 8), SymbolImages::image(name, 48, Qt::black));
        painter.drawImage(origin + QPoint(64, 21), SymbolImages::image(name, 22, Qt::black));
        painter.drawImage(origin + QPoint(92, 24), SymbolImages::image(name, 16, QColor(0x00, 0x7a, 0xff)));
        painter.drawImage(origin + QPoint(114, 24), SymbolImages::image(name, 16, Qt::black, 2.0));
        // Fast transformation repeats pixels instead of smoothing them, so the sheet shows the
        // real pixels of the small glyph.
        painter.drawImage(origin + QPoint(140, 8),
                          SymbolImages::image(name, 16, Qt::black).scaled(48, 48, Qt::IgnoreAspectRatio,
                                                                          Qt::FastTransformation));
        painter.setPen(Qt::black);
        // The names contain no blanks, so a long one can only be broken by wrapping anywhere.
        painter.drawText(QRect(origin + QPoint(4, 62), QSize(cell.width() - 8, 30)),
                         Qt::AlignHCenter | Qt::AlignTop | Qt::TextWrapAnywhere,
                         QString::fromUtf8(name.data(), static_cast<int>(name.size())));
    }
    painter.end();
    // Only the saved file's existence is checked; how the glyphs look is left to whoever opens the
    // sheet.
    const auto path = test_support::saveTestArtifact(sheet, "symbol-glyphs");
    EXPECT_TRUE(std::filesystem::exists(path));
}

}  // namespace symbol_images_tests
}  // namespace orvel::orvel_design
