// Builds a direct mutation request from arbitrary bytes and normalises it as
// admission does first. Every refusal must be a view-store error of the
// normaliser's own reasons; an accepted request must keep every field, carry
// the identity of the request (bytes as digest and count, preconditions
// stably sorted) and pass the field rules the normaliser stands for.
//
// The bytes are read field by field: a selector byte per field chooses a
// well-formed value (a hash, a name, metadata in bounds) or one made of the
// following bytes, so that most inputs reach the later checks.

#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "ControlFileFuzzSupport.hpp"
#include "OrvelTrustedCore/TrustedCanonical.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "OrvelTrustedCore/TrustedViewStoreError.hpp"
#include "OrvelTrustedCoreTests/ProtectedViewStoreInternals.hpp"

namespace {

using orvel::trusted_core::Bytes;
using orvel::trusted_core::TrustedCanonical;
using orvel::trusted_core::TrustedItemPrecondition;
using orvel::trusted_core::TrustedMutationKind;
using orvel::trusted_core::TrustedMutationRequest;
using orvel::trusted_core::TrustedNodeMetadata;
using orvel::trusted_core::TrustedProtectedViewStore;
using orvel::trusted_core::TrustedProtectedViewStoreInternals;
using orvel::trusted_core::TrustedViewStoreError;
namespace internal = orvel::trusted_core::internal;
namespace fs = std::filesystem;

// Aborting instead of throwing matters: checkAccepted runs inside the try block of the entry
// point, where the catch-all would take a thrown finding for a refusal.
[[noreturn]] void finding(const char* what) {
    std::fprintf(stderr, "fuzz_trusted_mutation_request: %s\n", what);
    std::abort();
}

// The fuzz bytes, taken from the front; an exhausted input reads zeros.
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    // Past the end this gives 0 and leaves offset_ alone, so a short or empty input still builds a
    // whole request and offset_ never exceeds size_.
    std::uint8_t byte() { return offset_ < size_ ? data_[offset_++] : 0; }

    // A length byte, then that many bytes (fewer at the input's end).
    std::string text() {
        const std::size_t wanted = byte();
        // The length byte is read first because byte() moves offset_. With 05 61 62 left, wanted
        // is 5, two bytes remain, and the result is "ab".
        const std::size_t taken = std::min(wanted, size_ - offset_);
        std::string value(reinterpret_cast<const char*>(data_ + offset_), taken);
        offset_ += taken;
        return value;
    }

    std::int64_t number() {
        std::uint64_t value = 0;
        // The first byte read is the most significant. The shifts are done unsigned; a first byte
        // of 0x80 or more makes the final value negative.
        for (int index = 0; index < 8; ++index) value = (value << 8) | byte();
        return static_cast<std::int64_t>(value);
    }

    // A hash-shaped value, or one broken in one of the ways the rules name.
    std::string hash() {
        // One byte chooses both the hashed character and the variant, so fields or preconditions
        // with the same non-zero remainder byte share an identifier. Byte 8 gives the valid form,
        // byte 6 an upper-case one and byte 7 one cut to 63 characters.
        const std::uint8_t choice = byte();
        const std::string valid = TrustedCanonical::hash(std::string_view(std::string(1, static_cast<char>(choice))));
        switch (choice % 5) {
            case 0:
                return text();
            case 1: {
                std::string upper = valid;
                std::transform(upper.begin(), upper.end(), upper.begin(),
                               [](char c) { return static_cast<char>(c >= 'a' && c <= 'f' ? c - 32 : c); });
                return upper;
            }
            case 2:
                return valid.substr(0, 63);
            default:
                return valid;
        }
    }

    // An odd byte means present. The value may still be the empty string from text(), which is a
    // different case from an absent one.
    std::optional<std::string> optionalHash() { return byte() % 2 ? std::optional(hash()) : std::nullopt; }

    std::string token() {
        const std::uint8_t choice = byte();
        // Lengths run from 510 to 514: byte 0 gives 510, 16 gives 511, 12 gives 512, 8 gives 513
        // and 4 gives 514.
        if (choice % 4 == 0) return std::string(static_cast<std::size_t>(510 + choice % 5), 'r');
        return choice % 4 == 1 ? "request-1" : text();
    }

    std::optional<std::string> name() {
        const std::uint8_t choice = byte();
        if (choice % 3 == 0) return std::nullopt;
        return choice % 3 == 1 ? std::optional<std::string>("notes.txt") : std::optional(text());
    }

    std::optional<TrustedNodeMetadata> metadata() {
        const std::uint8_t choice = byte();
        if (choice % 3 == 0) return std::nullopt;
        if (choice % 3 == 1) return TrustedNodeMetadata{4, 0644, 1000, 2000};
        TrustedNodeMetadata value;
        value.inode = static_cast<std::uint64_t>(number());
        value.mode = static_cast<std::uint32_t>(number());
        value.createdMilliseconds = number();
        value.modifiedMilliseconds = number();
        return value;
    }

    // The order of these reads is the input format: moving, adding or dropping one makes saved
    // inputs build other requests. An empty input gives a request id of 510 letters, empty hashes,
    // kind 0 and no optional fields.
    TrustedMutationRequest request() {
        TrustedMutationRequest request;
        request.requestID = token();
        request.expectedViewHash = hash();
        request.expectedRouteHash = hash();
        request.kind = static_cast<TrustedMutationKind>(byte() % 5);
        request.logicalID = hash();
        request.parentLogicalID = optionalHash();
        request.name = name();
        request.replacedLogicalID = optionalHash();
        // Absent bytes and present but empty bytes are separate cases: an odd selector followed by
        // a zero length gives the second. The single length byte caps the content at 255 bytes.
        if (byte() % 2) {
            const std::string content = text();
            request.bytes = Bytes(content.begin(), content.end());
        }
        const std::size_t preconditions = byte() % 9;
        for (std::size_t index = 0; index < preconditions; ++index) {
            TrustedItemPrecondition precondition;
            precondition.logicalID = hash();
            precondition.expectedVersion = optionalHash();
            request.preconditions.push_back(std::move(precondition));
        }
        request.metadata = metadata();
        return request;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t offset_ = 0;
};

// Written out here so that accepted values are judged apart from the normaliser's own test.
// Upper-case digits fail, as do 63 characters.
bool isHashShaped(const std::string& text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

const TrustedProtectedViewStore& store() {
    static const fs::path root = [] {
        const fs::path path = orvel::fuzz_support::scratchDirectory() / "mutation-request-store";
        // An existing directory is no error here. A new one takes its mode from the umask, so both
        // levels are then set to 0700.
        fs::create_directories(path);
        ::chmod(orvel::fuzz_support::scratchDirectory().c_str(), 0700);
        ::chmod(path.c_str(), 0700);
        return path;
    }();
    static const TrustedProtectedViewStore instance(root, "checkout-1");
    return instance;
}

void checkRefusal(const TrustedViewStoreError& error) {
    static const std::set<std::string> invalid{
        "request id",        "expected view hash",      "expected route hash",  "logical id", "parent logical id",
        "node name",         "replaced logical id",     "node metadata",        "precondition logical id",
        "precondition version"};
    static const std::set<std::string> limits{"object bytes", "mutation preconditions"};
    // Case and text must agree: "object bytes" counts only as limitExceeded, "node name" only as
    // invalidInput. A reason added or reworded in the normaliser has to be entered in the matching
    // set, or its refusals become findings.
    const bool known = (error.errorCase() == TrustedViewStoreError::Case::invalidInput && invalid.count(error.text())) ||
                       (error.errorCase() == TrustedViewStoreError::Case::limitExceeded && limits.count(error.text()));
    if (!known) finding("a refusal with a reason the normaliser does not give");
}

void checkAccepted(const TrustedMutationRequest& request,
                   const TrustedProtectedViewStoreInternals::NormalizedMutation& normalized) {
    if (!(normalized.identity == internal::MutationRequestIdentity::of(request))) {
        finding("an identity other than the request's");
    }
    // Preconditions are compared with the identity's list, not the request's, because sorting may
    // have reordered them. The check above has already tied that list to the request.
    if (normalized.kind != request.kind || normalized.logicalID != request.logicalID ||
        normalized.parentLogicalID != request.parentLogicalID || normalized.name != request.name ||
        normalized.replacedLogicalID != request.replacedLogicalID || normalized.bytes != request.bytes ||
        normalized.metadata != request.metadata || normalized.preconditions != normalized.identity.preconditions) {
        finding("an accepted field changed");
    }
    if (!std::is_sorted(normalized.preconditions.begin(), normalized.preconditions.end(),
                        [](const auto& a, const auto& b) { return a.logicalID < b.logicalID; })) {
        finding("preconditions not sorted");
    }
    const auto hashes = {request.expectedViewHash, request.expectedRouteHash, request.logicalID};
    // The checks run one way: acceptance must imply these rules, while a well-formed request that
    // is refused with a known reason raises nothing.
    if (!std::all_of(hashes.begin(), hashes.end(), isHashShaped) ||
        (request.parentLogicalID && !isHashShaped(*request.parentLogicalID)) ||
        (request.replacedLogicalID && !isHashShaped(*request.replacedLogicalID))) {
        finding("a malformed hash accepted");
    }
    for (const auto& precondition : request.preconditions) {
        if (!isHashShaped(precondition.logicalID) ||
            (precondition.expectedVersion && !isHashShaped(*precondition.expectedVersion))) {
            finding("a malformed precondition accepted");
        }
    }
    if (request.metadata) {
        const auto& m = *request.metadata;
        constexpr std::int64_t kLargest = (std::int64_t{1} << 53) - 1;
        // The upper limit on the modified time also bounds the created time, which may not exceed
        // it. The fixed times in metadata(), 1000 then 2000, pass; 2000 then 1000 would be a
        // finding.
        if (m.inode < 2 || m.inode > static_cast<std::uint64_t>(kLargest) || m.mode > 0777 ||
            m.createdMilliseconds < 0 || m.modifiedMilliseconds < m.createdMilliseconds ||
            m.modifiedMilliseconds > kLargest) {
            finding("metadata out of bounds accepted");
        }
    }
    if (request.requestID.empty() || !isHashShaped(normalized.identity.digest())) {
        finding("an accepted request without a request hash");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input input(data, size);
    const TrustedMutationRequest request = input.request();
    try {
        const auto normalized = TrustedProtectedViewStoreInternals::normalizeMutationRequest(store(), request);
        checkAccepted(request, normalized);
    } catch (const TrustedViewStoreError& error) {
        checkRefusal(error);
    } catch (const std::bad_alloc&) {
    } catch (...) {
        // Running out of memory is let through above. Other exceptions end here, such as a
        // filesystem error from the first call of store(), which is made inside the try block.
        finding("a refusal that is no view store error");
    }
    return 0;
}
