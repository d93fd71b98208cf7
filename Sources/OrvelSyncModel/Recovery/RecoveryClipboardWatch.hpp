#pragma once

#include <cstdint>
#include <string_view>

namespace orvel::sync_model {

// Guards the clearing of the recovery kit copied to the clipboard: a clear
// scheduled after a copy may wipe the clipboard only when no newer copy was
// made and nothing else was written to the clipboard since.
//
// The application writes the kit text as plain text with the `concealedType`
// and `transientType` markers (each carrying an empty text), records the
// clipboard's change count with `copied`, and after `clearAfter` seconds, on
// the main thread, clears the clipboard only if `shouldClear` with the
// generation it got back and the clipboard's change count at that moment
// answers true.
struct RecoveryClipboardWatch {
    std::int64_t changeCount = 0;  // the clipboard's change count right after the last copy
    std::int64_t generation = 0;   // grows by one on every copy
    bool armed = false;            // a clear is pending

    static constexpr double clearAfter = 60;  // seconds
    static constexpr std::string_view concealedType = "org.nspasteboard.ConcealedType";
    static constexpr std::string_view transientType = "org.nspasteboard.TransientType";

    // Records a copy and returns its generation.
    std::int64_t copied(std::int64_t changeCount);
    // False, changing nothing, unless armed and `generation` is the current
    // one; otherwise disarms and answers whether the clipboard is unchanged
    // since the copy.
    bool shouldClear(std::int64_t generation, std::int64_t changeCount);

    bool operator==(const RecoveryClipboardWatch&) const = default;
};

}  // namespace orvel::sync_model
