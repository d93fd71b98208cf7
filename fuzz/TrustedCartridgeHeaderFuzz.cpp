// Cartridge header: arbitrary bytes decoded as a 4096-byte header, as they
// stand or resealed with a correct checksum (so the checks behind the
// checksum are reached), and arbitrary keyed forms encoded as headers.
//
// First input byte: 0 raw header, 1 resealed header, 2 keyed JSON form.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedCartridgeDescriptor.hpp"
#include "Platform/Crypto/Sha256.hpp"
#include "Platform/Json/JsonReader.hpp"

using namespace orvel::trusted_ipc;
using orvel::platform::crypto::Bytes;
using orvel::platform::crypto::ByteView;

namespace {

constexpr std::size_t headerBytes = TrustedCartridgeDescriptor::headerBytes;

// A decoded header encodes back to the same first 128 bytes (the checksum
// also covers the reserved area, which encoding zeroes), and to the same
// 4096 bytes when its reserved area is zero.
void checkDecoded(ByteView input) {
    try {
        const auto descriptor = TrustedCartridgeDescriptor::decode(input);
        const Bytes again = descriptor.encode();
        if (again.size() != headerBytes) __builtin_trap();
        if (!std::equal(again.begin(), again.begin() + 128, input.begin())) __builtin_trap();
        const bool reservedZero = std::all_of(input.begin() + 160, input.begin() + headerBytes,
                                              [](std::uint8_t b) { return b == 0; });
        if (reservedZero && !std::equal(again.begin(), again.end(), input.begin())) __builtin_trap();
        if (!(TrustedCartridgeDescriptor::decode(again) == descriptor)) __builtin_trap();
    } catch (const TrustedCartridgeError& error) {
        if (input.size() < headerBytes && error.errorCase() != TrustedCartridgeError::Case::shortRead) {
            __builtin_trap();
        }
    }
}

void resealAndDecode(ByteView rest) {
    Bytes header(rest.begin(), rest.end());
    if (header.size() < headerBytes) header.resize(headerBytes, 0);
    std::fill_n(header.begin() + 128, 32, std::uint8_t{0});
    const auto digest = orvel::platform::crypto::Sha256::hash(ByteView(header).first(headerBytes));
    std::copy(digest.bytes.begin(), digest.bytes.end(), header.begin() + 128);
    checkDecoded(header);
}

void encodeKeyed(ByteView rest) {
    const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
    try {
        const auto json = orvel::platform::json::parseStrict(text, {16});
        const auto descriptor = TrustedCartridgeDescriptor::fromJson(orvel::platform::json::JsonView(json));
        const Bytes header = descriptor.encode();
        if (header.size() != headerBytes) __builtin_trap();
        if (!(TrustedCartridgeDescriptor::decode(header) == descriptor)) __builtin_trap();
    } catch (const orvel::platform::json::JsonError&) {
    } catch (const TrustedCartridgeError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const ByteView rest(data + 1, size - 1);
    switch (data[0] % 3) {
        case 0: checkDecoded(rest); break;
        case 1: resealAndDecode(rest); break;
        default: encodeKeyed(rest); break;
    }
    return 0;
}
