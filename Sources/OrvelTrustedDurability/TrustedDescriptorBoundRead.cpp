/*
 * Reads a whole file through an open descriptor and returns its bytes only if the file held still
 * meanwhile. The caller's callbacks supply metadata and check the name; this code orders them
 * around the reads. Metadata is captured first, then the bytes are read, then two revalidations
 * compare fresh metadata and a fresh read with the snapshot. A mismatch throws, and so does a
 * callback that objects, so no partial result gets out.
 */
#include "OrvelTrustedDurability/TrustedDescriptorBoundRead.hpp"

#include <cerrno>

#include <unistd.h>

namespace orvel::trusted_durability {

namespace {

const char* caseText(TrustedDescriptorBoundReadError::Case c) {
    switch (c) {
        case TrustedDescriptorBoundReadError::Case::invalidSize: return "invalid size";
        case TrustedDescriptorBoundReadError::Case::shortRead: return "short read";
        case TrustedDescriptorBoundReadError::Case::changed: return "changed";
    }
    return "unknown";
}

// Loops because pread may return less than asked: with count 10 and a first result of 6, the next
// call asks for 4 bytes at offset 6. Explicit offsets leave the descriptor's file position alone,
// so a later reread starts at byte 0 again.
Bytes exactPread(int fd, std::size_t count, const std::string& label) {
    if (count == 0) {
        return {};
    }
    Bytes buffer(count, 0);
    std::size_t done = 0;
    while (done < count) {
        const ssize_t got = ::pread(fd, buffer.data() + done, count - done, static_cast<off_t>(done));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw TrustedDescriptorBoundReadError::shortRead(label);
        }
        // End of file before count bytes means the file is now shorter than its captured size;
        // without this exit the loop would never end.
        if (got == 0) {
            throw TrustedDescriptorBoundReadError::shortRead(label);
        }
        done += static_cast<std::size_t>(got);
    }
    return buffer;
}

}  // namespace

TrustedDescriptorBoundReadError::TrustedDescriptorBoundReadError(Case c, std::string field)
    : std::runtime_error(field.empty() ? std::string(caseText(c)) : std::string(caseText(c)) + ": " + field),
      case_(c),
      field_(std::move(field)) {}

// Access time takes no part, since reading the file can itself move it.
bool TrustedDescriptorBoundRead::sameStableMetadata(const FileStat& a, const FileStat& b) {
    return a.device == b.device && a.inode == b.inode && a.generation == b.generation &&
           a.specialDevice == b.specialDevice && a.owner == b.owner && a.group == b.group && a.mode == b.mode &&
           a.linkCount == b.linkCount && a.flags == b.flags && a.size == b.size && a.blockSize == b.blockSize &&
           a.blocks == b.blocks && a.modificationTime == b.modificationTime &&
           a.statusChangeTime == b.statusChangeTime && a.birthTime == b.birthTime;
}

void TrustedDescriptorBoundRead::revalidate(int descriptor, const TrustedDescriptorBoundReadSnapshot& snapshot,
                                            const ValidateAndCapture& validateAndCapture,
                                            const ValidateNameBinding& validateNameBinding) {
    const FileStat current = validateAndCapture();
    // The size is also held against the byte count, because a snapshot can be built from bytes and
    // metadata that disagree.
    if (!sameStableMetadata(snapshot.identity(), current) ||
        current.size != static_cast<std::int64_t>(snapshot.bytes().size())) {
        throw TrustedDescriptorBoundReadError::changed();
    }
    validateNameBinding(snapshot.identity());
    const Bytes again = exactPread(descriptor, snapshot.bytes().size(), revalidationField);
    if (again != snapshot.bytes()) {
        throw TrustedDescriptorBoundReadError::changed();
    }
    // A second capture after the reread catches a change made while the bytes were being compared.
    const FileStat after = validateAndCapture();
    if (!sameStableMetadata(snapshot.identity(), after)) {
        throw TrustedDescriptorBoundReadError::changed();
    }
    validateNameBinding(snapshot.identity());
}

TrustedDescriptorBoundReadSnapshot TrustedDescriptorBoundRead::read(int descriptor, std::int64_t maximumBytes,
                                                                    const std::string& field, bool allowEmpty,
                                                                    const ValidateAndCapture& validateAndCapture,
                                                                    const ValidateNameBinding& validateNameBinding,
                                                                    const Effect& effect) {
    const FileStat initial = validateAndCapture();
    const std::int64_t size = initial.size;
    // Runs before the size is cast to unsigned and used for allocation, so a negative size never
    // gets that far. With a maximum of 100, size 100 passes and 101 throws; 0 passes only with
    // allowEmpty.
    if (size > maximumBytes || (!allowEmpty && size <= 0) || (allowEmpty && size < 0)) {
        throw TrustedDescriptorBoundReadError::invalidSize(field);
    }
    validateNameBinding(initial);
    effect(TrustedDescriptorReadPhase::afterInitialValidation);
    Bytes bytes = exactPread(descriptor, static_cast<std::size_t>(size), field);
    effect(TrustedDescriptorReadPhase::afterExactRead);
    TrustedDescriptorBoundReadSnapshot snapshot(std::move(bytes), initial);
    revalidate(descriptor, snapshot, validateAndCapture, validateNameBinding);
    effect(TrustedDescriptorReadPhase::beforePrimitiveReturn);
    // Repeated because the file may have changed while the effect callback ran.
    revalidate(descriptor, snapshot, validateAndCapture, validateNameBinding);
    return snapshot;
}

}  // namespace orvel::trusted_durability
