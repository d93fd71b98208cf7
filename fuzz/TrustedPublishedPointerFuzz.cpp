// Reads "published-view.json" of a store through the store's own reader,
// the file written from arbitrary bytes. Every refusal must be a view store
// error; an accepted pointer must be exactly the bytes it was read from
// when encoded again, of this store's checkout, version 1, with a sequence of
// at least 1 and a hash that recomputes, so one pointer has one spelling.
//
// The first byte chooses the form of the rest: even, the bytes are the file
// as they are; odd, they are the fields of a pointer (version, checkout,
// sequence, view and previous view), sealed with their hash (or another),
// encoded canonically and then changed at one position, so that most inputs
// reach the checks behind the hash.

#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "ControlFileFuzzSupport.hpp"
#include "OrvelTrustedCore/TrustedCanonical.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "OrvelTrustedCore/TrustedStoreInternal/HistoryIdentities.hpp"
#include "OrvelTrustedCore/TrustedViewStoreError.hpp"
#include "Platform/Json/JsonError.hpp"
#include "OrvelTrustedCoreTests/ProtectedViewStoreInternals.hpp"

namespace {

using orvel::trusted_core::TrustedCanonical;
using orvel::trusted_core::TrustedProtectedViewStore;
using orvel::trusted_core::TrustedProtectedViewStoreInternals;
using orvel::trusted_core::TrustedPublishedPointer;
using orvel::trusted_core::TrustedViewStoreError;
namespace internal = orvel::trusted_core::internal;
namespace fs = std::filesystem;

const std::string kCheckout = "checkout-1";

[[noreturn]] void finding(const char* what, std::string_view bytes) {
    std::fprintf(stderr, "fuzz_trusted_published_pointer: %s: %.*s\n", what, static_cast<int>(bytes.size()),
                 bytes.data());
    std::abort();
}

const TrustedProtectedViewStore& store() {
    static const fs::path root = [] {
        const fs::path path = orvel::fuzz_support::scratchDirectory() / "published-pointer-store";
        fs::create_directories(path);
        ::chmod(orvel::fuzz_support::scratchDirectory().c_str(), 0700);
        ::chmod(path.c_str(), 0700);
        return fs::canonical(path);
    }();
    static const TrustedProtectedViewStore instance(root, kCheckout);
    return instance;
}

// The fuzz bytes, taken from the front; an exhausted input reads zeros.
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    std::uint8_t byte() { return offset_ < size_ ? data_[offset_++] : 0; }
    std::string rest() {
        std::string value(reinterpret_cast<const char*>(data_ + std::min(offset_, size_)),
                          size_ - std::min(offset_, size_));
        offset_ = size_;
        return value;
    }
    std::string text() {
        const std::size_t wanted = byte() % 80;
        const std::size_t taken = std::min(wanted, size_ - std::min(offset_, size_));
        std::string value(reinterpret_cast<const char*>(data_ + offset_), taken);
        offset_ += taken;
        return value;
    }
    std::int64_t number() {
        std::uint64_t value = 0;
        for (int index = 0; index < 8; ++index) value = (value << 8) | byte();
        return static_cast<std::int64_t>(value);
    }
    // A digest, one cut short or in upper case, or raw text.
    std::string hash() {
        const std::uint8_t choice = byte();
        const std::string valid = TrustedCanonical::hash(std::string_view(std::string(1, static_cast<char>(choice))));
        switch (choice % 4) {
            case 0:
                return text();
            case 1:
                return valid.substr(0, 63);
            default:
                return valid;
        }
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t offset_ = 0;
};

// A pointer from the input's fields, sealed and encoded canonically, then
// changed at one position.
std::string craftedPointer(Input& input) {
    internal::PointerIdentity identity;
    const std::uint8_t version = input.byte();
    identity.version = version % 4 == 0 ? input.number() : 1;
    const std::uint8_t checkout = input.byte();
    identity.checkoutID = checkout % 4 == 0 ? input.text() : kCheckout;
    const std::uint8_t sequence = input.byte();
    identity.sequence = sequence % 2 == 0 ? input.number() : sequence;
    identity.viewHash = input.hash();
    if (input.byte() % 2) identity.previousViewHash = input.hash();
    TrustedPublishedPointer pointer = identity.sealed();
    if (input.byte() % 8 == 0) pointer.pointerHash = input.hash();
    std::string bytes = TrustedCanonical::encode(pointer);
    const std::uint8_t edit = input.byte();
    if (edit % 4 == 0 && !bytes.empty()) {
        const std::size_t position = (static_cast<std::size_t>(input.byte()) << 8 | input.byte()) % bytes.size();
        switch (edit % 16) {
            case 0:
                bytes[position] = static_cast<char>(input.byte());
                break;
            case 4:
                bytes.erase(position, 1);
                break;
            case 8:
                bytes.insert(position, 1, static_cast<char>(input.byte()));
                break;
            default:
                bytes.insert(position, input.text());
                break;
        }
    }
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input input(data, size);
    std::string bytes;
    try {
        bytes = input.byte() % 2 == 0 ? input.rest() : craftedPointer(input);
    } catch (const orvel::platform::json::JsonError&) {
        return 0;  // fields the canonical writer cannot write (text that is not UTF-8)
    }
    const fs::path file = store().root() / "published-view.json";
    orvel::fuzz_support::plant(file, bytes);
    ::chmod(file.c_str(), 0600);
    std::optional<TrustedPublishedPointer> pointer;
    try {
        pointer = TrustedProtectedViewStoreInternals::readPublishedPointer(store());
    } catch (const TrustedViewStoreError& error) {
        if (error.errorCase() != TrustedViewStoreError::Case::corruptStore &&
            error.errorCase() != TrustedViewStoreError::Case::limitExceeded) {
            finding("a refusal that is neither corrupt nor over a limit", bytes);
        }
        return 0;
    } catch (const std::bad_alloc&) {
        return 0;
    } catch (...) {
        finding("a refusal that is no view store error", bytes);
    }
    if (!pointer) finding("a pointer file read as no pointer", bytes);
    if (TrustedCanonical::encode(*pointer) != bytes) finding("an accepted pointer that encodes otherwise", bytes);
    if (pointer->version != TrustedPublishedPointer::schemaVersion || pointer->checkoutID != kCheckout ||
        pointer->sequence < 1 || internal::PointerIdentity::of(*pointer).digest() != pointer->pointerHash) {
        finding("an accepted pointer that breaks the pointer rules", bytes);
    }
    return 0;
}
