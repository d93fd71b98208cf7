#pragma once

#include <string>
#include <string_view>

#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminJournal.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationMountReceipt.hpp"
#include "Platform/Json/JsonReader.hpp"

namespace orvel::sync_model {

// How the activation journal store writes and reads its records: the
// platform encoder's sorted keys with the solidus unescaped, and strict
// decoding that accepts stored bytes only when they equal the re-encoding of
// the value decoded from them.
struct TrustedActivationStoreCoding {
    TrustedActivationStoreCoding() = delete;

    static std::string encode(const platform::json::Json& value);

    // Refuses a journal whose bytes differ from its re-encoding with poisoned
    // "activation journal is noncanonical or has unknown fields".
    static TrustedActivationAdminJournal decodeCanonicalJournal(std::string_view bytes);

    // Refuses a damaged receipt or one of another plan with poisoned
    // "active receipt plan binding mismatch"; JSON and record decoding
    // failures pass through.
    static TrustedActivationMountReceipt decodeCanonicalActiveReceipt(std::string_view bytes,
                                                                      const std::string& planDigest);
};

}  // namespace orvel::sync_model
