#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

#include "Platform/Crypto/Bytes.hpp"
#include "Platform/Files/FileStat.hpp"

namespace orvel::trusted_durability {

using Bytes = platform::crypto::Bytes;
using platform::files::FileStat;

// A complete, proven-consistent read of one file and the metadata captured
// before any byte was read.
class TrustedDescriptorBoundReadSnapshot {
public:
    TrustedDescriptorBoundReadSnapshot(Bytes bytes, FileStat identity)
        : bytes_(std::move(bytes)), identity_(std::move(identity)) {}
    const Bytes& bytes() const { return bytes_; }
    const FileStat& identity() const { return identity_; }

private:
    Bytes bytes_;
    FileStat identity_;
};

enum class TrustedDescriptorReadPhase { afterInitialValidation, afterExactRead, beforePrimitiveReturn };

class TrustedDescriptorBoundReadError : public std::runtime_error {
public:
    enum class Case { invalidSize, shortRead, changed };

    static TrustedDescriptorBoundReadError invalidSize(std::string field) { return {Case::invalidSize, std::move(field)}; }
    static TrustedDescriptorBoundReadError shortRead(std::string field) { return {Case::shortRead, std::move(field)}; }
    static TrustedDescriptorBoundReadError changed() { return {Case::changed, {}}; }

    Case errorCase() const noexcept { return case_; }
    const std::string& field() const noexcept { return field_; }
    friend bool operator==(const TrustedDescriptorBoundReadError& a, const TrustedDescriptorBoundReadError& b) {
        return a.case_ == b.case_ && a.field_ == b.field_;
    }

private:
    TrustedDescriptorBoundReadError(Case c, std::string field);
    Case case_;
    std::string field_;
};

// Reads a small file through a descriptor the caller opened and checked, and
// proves that the bytes are one version of one file: bounded size, absolute
// positional reads, and two full re-checks of metadata, name binding and bytes.
struct TrustedDescriptorBoundRead {
    TrustedDescriptorBoundRead() = delete;

    using ValidateAndCapture = std::function<FileStat()>;
    using ValidateNameBinding = std::function<void(const FileStat&)>;
    using Effect = std::function<void(TrustedDescriptorReadPhase)>;

    static constexpr const char* revalidationField = "descriptor revalidation";

    static TrustedDescriptorBoundReadSnapshot read(int descriptor, std::int64_t maximumBytes, const std::string& field,
                                                   bool allowEmpty, const ValidateAndCapture& validateAndCapture,
                                                   const ValidateNameBinding& validateNameBinding,
                                                   const Effect& effect);

    static void revalidate(int descriptor, const TrustedDescriptorBoundReadSnapshot& snapshot,
                           const ValidateAndCapture& validateAndCapture,
                           const ValidateNameBinding& validateNameBinding);

    static bool sameStableMetadata(const FileStat& a, const FileStat& b);
};

}  // namespace orvel::trusted_durability
