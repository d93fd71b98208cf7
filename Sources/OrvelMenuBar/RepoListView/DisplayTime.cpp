#include "OrvelMenuBar/RepoListView/DisplayTime.hpp"

#include <QDateTime>

#include <cmath>
#include <optional>

namespace orvel::orvel_menu_bar {

namespace sm = sync_model;

namespace {

// Beyond this many milliseconds from 1970 no date is written.
constexpr double displayMaxMillis = 8.64e18;

std::optional<QDateTime> moment(sm::UnixTime time, const QTimeZone& zone) {
    if (!std::isfinite(time.secondsSince1970)) return std::nullopt;
    const double millis = std::round(time.secondsSince1970 * 1000.0);
    if (std::fabs(millis) > displayMaxMillis) return std::nullopt;
    QDateTime when = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(millis), zone);
    if (!when.isValid()) return std::nullopt;
    return when;
}

// The locale's long date written the medium way: without the weekday and
// with the month's abbreviated name ("Dec 18, 2026", "18. Dez. 2026").
QString mediumDateFormat(const QLocale& locale) {
    QString format = locale.dateFormat(QLocale::LongFormat);
    format.replace(QStringLiteral("MMMM"), QStringLiteral("MMM"));
    const qsizetype weekday = format.indexOf(QStringLiteral("dddd"));
    if (weekday >= 0) {
        qsizetype end = weekday + 4;
        // The weekday's separator goes with it, before or after.
        while (end < format.size() && (format[end] == u',' || format[end] == u' ')) ++end;
        qsizetype begin = weekday;
        if (end == format.size()) {
            while (begin > 0 && (format[begin - 1] == u',' || format[begin - 1] == u' ')) --begin;
        }
        format.remove(begin, end - begin);
    }
    return format.trimmed();
}

}  // namespace

DisplayTime DisplayTime::system() { return {QLocale(), QTimeZone::systemTimeZone()}; }

QString DisplayTime::shortTime(sm::UnixTime time) const {
    const auto when = moment(time, zone);
    if (!when) return {};
    return locale.toString(when->time(), QLocale::ShortFormat);
}

QString DisplayTime::mediumDateShortTime(sm::UnixTime time) const {
    const auto when = moment(time, zone);
    if (!when) return {};
    return locale.toString(when->date(), mediumDateFormat(locale)) + QStringLiteral(", ") +
           locale.toString(when->time(), QLocale::ShortFormat);
}

}  // namespace orvel::orvel_menu_bar
