/*
 * Makes a recovery phrase by turning random 16-bit draws into indexes of a fixed word list. The
 * two generate overloads only adapt their random source to a draw function; phraseFromDraws does
 * the rejection, the lookup and the joining, so both follow the same rules.
 */
#include "OrvelSyncModel/Recovery/RecoveryPhrase.hpp"

#include <functional>

#include "OrvelSyncModel/Recovery/RandomSourceRecoveryGenerator.hpp"
#include "OrvelSyncModel/Recovery/RecoveryText.hpp"

namespace orvel::sync_model {

namespace {

// A word's position is the index that a draw selects, so moving or replacing an entry changes the
// phrase that a given series of draws yields. Entries beyond wordlistSize would not compile, but
// too few would leave empty words at the end. A change of size also means working out drawLimit
// and entropyBits anew.
constexpr std::array<std::string_view, RecoveryPhrase::wordlistSize> recoveryWordlist{
    "able", "acid", "acorn", "actor", "adapt", "agent", "agree", "aisle", "alarm", "album", "alert", "amber",
    "angel", "ankle", "apple", "apron", "arena", "arrow", "atlas", "audio", "autumn", "avoid", "badge", "baker",
    "basil", "beach", "beacon", "beard", "bench", "berry", "bison", "blade", "blanket", "blend", "blossom", "bonus",
    "border", "bottle", "branch", "brave", "breeze", "bridge", "bright", "bronze", "brush", "bubble", "budget",
    "button", "cabin", "cable", "cactus", "candle", "canvas", "carbon", "castle", "casual", "cedar", "center",
    "ceramic", "chance", "charge", "charm", "cheese", "cherry", "circle", "citizen", "citrus", "classic", "cliff",
    "clock", "cloud", "clover", "coffee", "collar", "comet", "copper", "coral", "cotton", "cradle", "craft",
    "cricket", "crisp", "crown", "crystal", "custom", "daisy", "dance", "daring", "decent", "delta", "denim",
    "desert", "detail", "dinner", "doctor", "dollar", "domain", "donor", "double", "dream", "drift", "during",
    "eager", "earth", "easel", "echo", "edge", "effort", "elbow", "ember", "energy", "engine", "enough", "entry",
    "equal", "estate", "fabric", "factor", "fairy", "falcon", "family", "fancy", "favor", "feather", "fence",
    "festival", "fiber", "filter", "final", "finger", "flame", "flannel", "flavor", "flight", "flower", "focus",
    "forest", "format", "fossil", "frame", "fresh", "fringe", "frost", "future", "galaxy", "garden", "gentle",
    "ginger", "glacier", "glass", "globe", "golden", "grace", "grain", "grape", "gravity", "green", "groove",
    "guitar", "harbor", "hazel", "heart", "helmet", "hidden", "honey", "honor", "hotel", "humble", "iceberg", "icon",
    "impact", "indigo", "inlet", "island", "jacket", "jasmine", "jewel", "journey", "jungle", "kernel", "kettle",
    "kindle", "ladder", "lagoon", "lantern", "laser", "laurel", "lemon", "letter", "liberty", "linen", "little",
    "lively", "lizard", "lunar", "magnet", "maple", "marble", "market", "meadow", "member", "memory", "mentor",
    "merit", "metal", "middle", "mint", "mirror", "mobile", "modern", "moment", "mosaic", "mother", "motion",
    "museum", "native", "nectar", "needle", "nickel", "noble", "notion", "number", "oasis", "object", "ocean",
    "olive", "orbit", "orchid", "origin", "oxygen", "palace", "paper", "parcel", "pastel", "pearl", "pepper",
    "photo", "piano", "picnic", "pilot", "planet", "plaza", "pocket", "poem", "polish", "prairie", "prism", "public",
    "puzzle", "quartz", "quiet", "radar", "raven", "record", "reef", "remote", "rescue", "ribbon", "river", "rocket",
    "saddle", "saffron", "salad", "sample", "satin", "school", "season", "secret", "senior", "shadow", "signal",
    "silver", "simple", "singer", "sketch", "smooth", "socket", "solar", "spirit", "spring", "stable", "station",
    "studio", "summer", "summit", "sunset", "symbol", "tablet", "talent", "temple", "thread", "ticket", "timber",
    "tomato", "travel", "tunnel", "turtle", "velvet", "vendor", "violet", "vision", "voyage", "walnut", "window",
    "winter", "wonder", "yellow", "zephyr", "zinc", "zone", "zoom", "zesty"
};

// Ten words, each from the first draw below the limit; the first word
// capitalised; single spaces between.
std::string phraseFromDraws(const std::function<std::uint32_t()>& draw) {
    std::string phrase;
    for (std::int64_t k = 0; k < RecoveryPhrase::wordCount; ++k) {
        // Draws at or above drawLimit are dropped rather than reduced: the 16 values from 65520 to
        // 65535 would otherwise give the first 16 words one extra chance each. The redraw has no
        // upper bound on attempts; it ends when the source yields a lower value.
        std::uint32_t value = draw();
        while (value >= RecoveryPhrase::drawLimit) value = draw();
        // The remainder is a valid index for every accepted draw: 0 and 312 both give "able", and
        // 313 gives index 1, "acid".
        const std::string_view word = recoveryWordlist[value % RecoveryPhrase::wordlistSize];
        // The first word is assigned rather than appended, so the phrase has no leading space. The
        // list is lower case, so the capital has to be made here: "able" becomes "Able".
        if (k == 0) {
            phrase = RecoveryText::capitalisedFirst(word);
        } else {
            phrase += ' ';
            phrase += word;
        }
    }
    return phrase;
}

}  // namespace

// Hands out the static array itself, so the reference stays valid for the life of the program.
const std::array<std::string_view, RecoveryPhrase::wordlistSize>& RecoveryPhrase::wordlist() {
    return recoveryWordlist;
}

// Each draw, a discarded one included, uses up a whole 64-bit value; the mask brings it into the
// range 0 to 65535 that the rejection step expects.
std::string RecoveryPhrase::generate(platform::crypto::RandomSource& source) {
    return phraseFromDraws(
        [&] { return static_cast<std::uint32_t>(RandomSourceRecoveryGenerator::nextUInt64(source) & 0xFFFF); });
}

// nextUInt16 already has the 16-bit range, so no mask is needed.
std::string RecoveryPhrase::generate(RecoveryRandomGenerator& generator) {
    return phraseFromDraws([&] { return static_cast<std::uint32_t>(generator.nextUInt16()); });
}

}  // namespace orvel::sync_model
