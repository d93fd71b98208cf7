#pragma once

#include <QFont>
#include <QString>

#include <functional>
#include <string_view>
#include <vector>

namespace orvel::orvel_design {

// The family the monospaced text styles are set in: one of fixed pitch on
// the running machine, as its font database reports it. The platform's
// fixed font is not always one: where fontconfig's first choice for
// "monospace" is a family it does not mark monospaced (Debian's preference
// for Noto Sans Mono, once the Noto fonts are installed), paths and diff
// lines would come out in a proportional face.
struct MonospacedFamily {
    MonospacedFamily() = delete;

    // The monospaced family scripts/setup installs (fonts-dejavu-core).
    static constexpr std::string_view installedFallback = "DejaVu Sans Mono";

    // The first of `candidates` that `isFixedPitch` accepts, else
    // `otherwise`. Empty names are passed over.
    static QString choose(const std::vector<QString>& candidates,
                          const std::function<bool(const QString&)>& isFixedPitch, const QString& otherwise);

    // The families fontconfig offers for "monospace" that it marks
    // monospaced (or character-cell), in its order of preference, each once.
    static std::vector<QString> fontconfigMonospaceFamilies();

    // For the platform's fixed font: the family it resolves to when that is
    // of fixed pitch, else the first of fontconfig's monospaced matches that
    // is, else `installedFallback` when it is, else the family the fixed
    // font resolves to after all. Needs the application's font database (a
    // QGuiApplication); main thread.
    static QString resolve(const QFont& platformFixed);
};

}  // namespace orvel::orvel_design
