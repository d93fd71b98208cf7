/*
 * Finds a font family of fixed pitch for the monospaced styles. Control starts in resolve, which
 * first asks Qt what the platform's fixed font turns into and stops there if that has fixed pitch.
 * Otherwise it gathers fontconfig's monospaced families, adds the installed fallback at the end,
 * and lets choose test them in order against Qt's font database. Each fontconfig object is held by
 * a unique_ptr, so the early returns release it too.
 */
#include "OrvelDesign/MonospacedFamily.hpp"

#include <QFontDatabase>
#include <QFontInfo>
#include <QStringList>

#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <memory>

namespace orvel::orvel_design {

namespace {

struct PatternFree {
    void operator()(FcPattern* pattern) const { FcPatternDestroy(pattern); }
};
struct FontSetFree {
    void operator()(FcFontSet* set) const { FcFontSetDestroy(set); }
};

// What Qt's font database says of a family; an unknown one is of no pitch.
bool knownFixedPitch(const QString& family) {
    return QFontDatabase::families().contains(family) && QFontDatabase::isFixedPitch(family);
}

}  // namespace

QString MonospacedFamily::choose(const std::vector<QString>& candidates,
                                 const std::function<bool(const QString&)>& isFixedPitch, const QString& otherwise) {
    for (const QString& candidate : candidates) {
        if (!candidate.isEmpty() && isFixedPitch(candidate)) return candidate;
    }
    return otherwise;
}

std::vector<QString> MonospacedFamily::fontconfigMonospaceFamilies() {
    std::vector<QString> families;
    std::unique_ptr<FcPattern, PatternFree> pattern(FcPatternCreate());
    if (!pattern) return families;
    FcPatternAddString(pattern.get(), FC_FAMILY, reinterpret_cast<const FcChar8*>("monospace"));
    // Sorting expects a pattern that has been through both substitutions: the first applies the
    // configuration's rules for "monospace", the second fills in defaults for what is still unset.
    FcConfigSubstitute(nullptr, pattern.get(), FcMatchPattern);
    FcDefaultSubstitute(pattern.get());
    FcResult result = FcResultNoMatch;
    std::unique_ptr<FcFontSet, FontSetFree> sorted(FcFontSort(nullptr, pattern.get(), FcTrue, nullptr, &result));
    if (!sorted) return families;
    for (int index = 0; index < sorted->nfont; ++index) {
        int spacing = FC_PROPORTIONAL;
        // A font that states no spacing is skipped like a proportional one. The threshold also
        // leaves out dual-width fonts, whose spacing value lies below FC_MONO.
        if (FcPatternGetInteger(sorted->fonts[index], FC_SPACING, 0, &spacing) != FcResultMatch ||
            spacing < FC_MONO) {
            continue;
        }
        FcChar8* name = nullptr;
        if (FcPatternGetString(sorted->fonts[index], FC_FAMILY, 0, &name) != FcResultMatch || name == nullptr) {
            continue;
        }
        // The name still belongs to the font set, so it is copied into a QString before the set is
        // destroyed.
        const QString family = QString::fromUtf8(reinterpret_cast<const char*>(name));
        // Several faces of one family can appear in the list; the first one fixes the family's
        // place.
        if (std::find(families.begin(), families.end(), family) == families.end()) families.push_back(family);
    }
    return families;
}

QString MonospacedFamily::resolve(const QFont& platformFixed) {
    QFont probe = platformFixed;
    probe.setStyleHint(QFont::Monospace);
    probe.setFixedPitch(true);
    const QFontInfo resolved(probe);
    if (resolved.fixedPitch()) return resolved.family();
    std::vector<QString> candidates = fontconfigMonospaceFamilies();
    // Being last, the fallback is tried after every fontconfig family, and it must pass the same
    // pitch test.
    candidates.push_back(QString::fromUtf8(installedFallback.data(), static_cast<qsizetype>(installedFallback.size())));
    return choose(candidates, knownFixedPitch, resolved.family());
}

}  // namespace orvel::orvel_design
