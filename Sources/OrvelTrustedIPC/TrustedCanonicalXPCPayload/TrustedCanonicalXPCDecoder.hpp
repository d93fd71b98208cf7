#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "OrvelTrustedIPC/TrustedCanonicalXPCPayload/TrustedCanonicalXPCEncoder.hpp"

namespace orvel::trusted_ipc {

// Reads canonical payload fields in one forward pass. Every length is
// compared with the field's maximum and with the bytes remaining before
// anything is copied. Every failure throws
// TrustedBoundedXPCFrameError(nonCanonicalPayload).
//
// The view readers check a field exactly as their copying counterparts and
// return it in place: for fields that are only compared, or handed on to
// something that copies them anyway. A view lives as long as the payload.
class TrustedCanonicalXPCDecoder {
public:
    explicit TrustedCanonicalXPCDecoder(ByteView payload) : payload_(payload) {}

    std::uint64_t uint64();
    std::int64_t int64() { return static_cast<std::int64_t>(uint64()); }
    // A uint63 field: a value with the top bit set is refused.
    std::uint64_t uint63();
    bool flag();
    Bytes bytes(std::size_t maximum);
    std::string string(std::size_t maximum);
    ByteView bytesView(std::size_t maximum);
    std::string_view stringView(std::size_t maximum);
    std::optional<Bytes> optionalBytes(std::size_t maximum);
    std::optional<std::string> optionalString(std::size_t maximum);

    bool atEnd() const noexcept { return offset_ == payload_.size(); }
    // Bytes left over after the last field are refused.
    void finish() const;

    // Well-formed UTF-8: no overlong forms, surrogates or scalars above U+10FFFF.
    static bool isWellFormedUtf8(ByteView bytes) noexcept;

private:
    ByteView payload_;
    std::size_t offset_ = 0;
};

}  // namespace orvel::trusted_ipc
