#pragma once

#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedStoreError.hpp"
#include "OrvelTrustedIPC/TrustedIPCValidationSupport/TrustedIPCCanonicalJSON.hpp"
#include "Platform/Crypto/Bytes.hpp"
#include "Platform/Json/JsonReader.hpp"

namespace orvel::trusted_core {

// The byte form of everything the lifecycle journal stores: the canonical
// JSON of the trusted IPC layer (keys in byte order, no white space, "/" as
// itself). A stored value is read back only when its bytes are exactly the
// re-encoding of what they decode to.
struct TrustedProtectedCanonicalText {
    TrustedProtectedCanonicalText() = delete;

    // corruptState when the value cannot be written (text that is not UTF-8).
    static platform::crypto::Bytes encode(const platform::json::Json& value);

    // Parses strictly, decodes with `Record::fromJson` and compares the
    // re-encoding with `bytes`; any failure is corruptState.
    template <typename Record>
    static Record decode(platform::crypto::ByteView bytes) {
        Record record = decodeLoosely<Record>(bytes);
        if (encode(record.toJson()) != platform::crypto::Bytes(bytes.begin(), bytes.end())) {
            throw TrustedProtectedStoreError::corruptState();
        }
        return record;
    }

private:
    template <typename Record>
    static Record decodeLoosely(platform::crypto::ByteView bytes) {
        try {
            const platform::json::Json tree = platform::json::parseStrict(platform::crypto::toString(bytes));
            return Record::fromJson(platform::json::JsonView(tree));
        } catch (const platform::json::JsonError&) {
            throw TrustedProtectedStoreError::corruptState();
        }
    }
};

}  // namespace orvel::trusted_core
