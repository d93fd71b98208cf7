/*
 * Builds the shared fonts of the text styles and prepares text for drawing. The first call of font
 * makes every style at once: it reads the application's font, settles the fixed font's family
 * through MonospacedFamily, and passes both to make for each table row; the named accessors then
 * index that array. The text helpers are independent of it: shownWhole first replaces string
 * terminators and then isolates text that affects direction, while textLineHeight adds room for
 * the overhang that inkBelowDescent measures.
 */
#include "OrvelDesign/OrvelType.hpp"

#include "OrvelSyncModel/DirectionalIsolation.hpp"

#include <QApplication>
#include <QFontDatabase>

#include <algorithm>

#include "OrvelDesign/MonospacedFamily.hpp"

namespace orvel::orvel_design {

namespace {

// spec and font use a style's number as an index, so a row out of place would give one style the
// settings of another. The check runs at compile time.
constexpr bool tableFollowsTheStyles() {
    for (std::size_t index = 0; index < OrvelType::table.size(); ++index) {
        if (static_cast<std::size_t>(OrvelType::table[index].style) != index) return false;
    }
    return true;
}
static_assert(tableFollowsTheStyles(), "the rows of the type table are in the order of the styles");

double pointsOf(const QFont& font) {
    const double points = font.pointSizeF();
    // Qt reports a point size of -1 for a font sized in pixels, which would otherwise spoil the
    // sums in make.
    return points > 0 ? points : OrvelType::fallbackBodyPoints;
}

}  // namespace

QFont OrvelType::make(Style style, const QFont& applicationFont, const QFont& fixedFont) {
    const Spec& row = spec(style);
    QFont font = row.monospaced ? fixedFont : applicationFont;
    // A proportional style with no offset keeps the application font's size untouched, even one
    // given in pixels. A monospaced style takes its size from the application font too, since the
    // fixed font may have another.
    if (row.monospaced || row.pointsFromBody != 0) {
        // With a 10 point application font caption becomes 8.5; with an 8 point one it would be
        // 6.5, so the minimum of 7 applies.
        font.setPointSizeF(std::max(row.minimumPoints, pointsOf(applicationFont) + row.pointsFromBody));
    }
    if (row.weight) font.setWeight(*row.weight);
    if (row.monospaced) {
        // The platform's fixed font is not always flagged as such (the
        // offscreen platform's is a plain family name): ask for fixed pitch
        // too, so font matching falls back to a monospaced family.
        font.setStyleHint(QFont::Monospace);
        font.setFixedPitch(true);
    }
    return font;
}

const QFont& OrvelType::font(Style style) {
    // Filled once, so a later change of the application's font does not reach these styles, and
    // the references handed out stay valid.
    static const std::array<QFont, table.size()> fonts = [] {
        const QFont application = QApplication::font();
        // Set in a family of fixed pitch on this machine, which the
        // platform's fixed font need not be.
        QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        fixed.setFamilies({MonospacedFamily::resolve(fixed)});
        std::array<QFont, table.size()> made;
        for (const Spec& row : table) made[static_cast<std::size_t>(row.style)] = make(row.style, application, fixed);
        return made;
    }();
    return fonts[static_cast<std::size_t>(style)];
}

const QFont& OrvelType::title() { return font(Style::title); }
const QFont& OrvelType::headline() { return font(Style::headline); }
const QFont& OrvelType::body() { return font(Style::body); }
const QFont& OrvelType::caption() { return font(Style::caption); }
const QFont& OrvelType::caption2() { return font(Style::caption2); }
const QFont& OrvelType::monoCaption() { return font(Style::monoCaption); }
const QFont& OrvelType::monoBody() { return font(Style::monoBody); }

QString withoutStringTerminators(QString text) {
    text.replace(QChar(0x9C), QChar(QChar::ReplacementCharacter));
    return text;
}

QString shownWhole(QString text) {
    text = withoutStringTerminators(std::move(text));
    bool affects = false;
    // Stops at the first character that affects direction. Surrogate pairs are joined first,
    // because some right-to-left scripts lie outside the range of a single UTF-16 unit.
    for (qsizetype i = 0; i < text.size() && !affects; ++i) {
        char32_t c = text.at(i).unicode();
        if (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            c = QChar::surrogateToUcs4(text.at(i), text.at(i + 1));
            ++i;
        }
        affects = sync_model::DirectionalIsolation::affectsDirection(c);
    }
    if (!affects) return text;
    // The byte array needs a name of its own: the view passed below points into it.
    const QByteArray bytes = text.toUtf8();
    const std::string isolated = sync_model::DirectionalIsolation::isolated(
        std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
    return QString::fromUtf8(isolated.data(), static_cast<qsizetype>(isolated.size()));
}

int inkBelowDescent(const QFontMetrics& metrics) {
    // The ink's rows, the baseline's being 0 and those below it positive.
    const QRect ink = metrics.tightBoundingRect(QStringLiteral("_gjpqy"));
    // bottom() is the last inked row itself, so adding 1 turns it into a count of rows. A last row
    // of 3 with a descent of 3 gives 1; ink that stays within the descent gives 0.
    return std::max(0, ink.bottom() + 1 - metrics.descent());
}

// The overhang is counted twice because the text is centred: room added below alone would be split
// between both sides.
int textLineHeight(const QFontMetrics& metrics) { return metrics.height() + 2 * inkBelowDescent(metrics); }

QString elidedText(const QFontMetrics& metrics, const QString& text, Qt::TextElideMode mode, int width) {
    const QString shown = metrics.elidedText(text, mode, width);
    // Uncut text is returned as it is; the loop below is for text that was shortened.
    if (shown == text) return shown;
    QString whole;
    whole.reserve(shown.size());
    for (qsizetype i = 0; i < shown.size(); ++i) {
        const QChar c = shown.at(i);
        if (c.isHighSurrogate() && i + 1 < shown.size() && shown.at(i + 1).isLowSurrogate()) {
            whole.append(c);
            whole.append(shown.at(++i));
        } else if (!c.isSurrogate()) {
            whole.append(c);
        }
    }
    return whole;
}

}  // namespace orvel::orvel_design
