/*
 * Judges a descriptor's extended attributes by reading them twice and refusing with EIO when the
 * two readings differ or hold more than the one tolerated name. The descriptor check takes its two
 * readers as arguments, so the same steps run over the system calls or over substitutes. Each
 * system reader asks for the size first, bounds it, allocates, then reads and requires the same
 * size again.
 */
#include "OrvelTrustedDurability/TrustedPlatformAuthorityMetadataPolicy.hpp"

#include <cerrno>

#include "OrvelTrustedDurability/TrustedPosix.hpp"
#include "Platform/Files/FileSystemCalls.hpp"

namespace orvel::trusted_durability {

namespace {

using Policy = TrustedPlatformAuthorityMetadataPolicy;

// An empty value passes, and so does one of exactly 65536 bytes; 65537 is refused. A negative
// length can come only from a caller's own Shape, since shapeOf takes lengths from size().
bool acceptable(const Policy::Shape& shape) {
    if (shape.empty()) {
        return true;
    }
    if (shape.size() != 1) {
        return false;
    }
    const auto& [name, length] = *shape.begin();
    return name == Policy::toleratedAttributeName && length >= 0 && length <= Policy::maximumProvenanceBytes;
}

Policy::Shape shapeOf(const Policy::Snapshot& snapshot) {
    Policy::Shape shape;
    for (const auto& [name, value] : snapshot) {
        shape[name] = static_cast<std::int64_t>(value.size());
    }
    return shape;
}

// After a bad byte the scan moves on by one byte only, so later good text survives: E2 82 41 gives
// two replacement characters, for E2 and then for the stray 82, followed by "A".
std::string decodeLossy(std::string_view piece) {
    // Replace every byte that does not belong to a well-formed UTF-8 sequence.
    std::string out;
    std::size_t i = 0;
    while (i < piece.size()) {
        const auto c = static_cast<unsigned char>(piece[i]);
        std::size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        bool ok = length != 0 && i + length <= piece.size();
        for (std::size_t k = 1; ok && k < length; ++k) {
            ok = (static_cast<unsigned char>(piece[i + k]) & 0xC0) == 0x80;
        }
        if (ok) {
            out.append(piece.substr(i, length));
            i += length;
        } else {
            out.append("\xEF\xBF\xBD");
            ++i;
        }
    }
    return out;
}

}  // namespace

void Policy::validateLeafExtendedAttributeShapes(const Shape& shape) {
    if (!acceptable(shape)) {
        failWith(EIO);
    }
}

// The shapes carry lengths only, so the snapshots themselves are compared too: values of equal
// length but different bytes are refused.
void Policy::validateLeafExtendedAttributeSnapshots(const Snapshot& first, const Snapshot& second) {
    if (!acceptable(shapeOf(first)) || !acceptable(shapeOf(second)) || first != second) {
        failWith(EIO);
    }
}

std::vector<std::string> Policy::readNames(int descriptor) {
    // Cleared so that a failure reports this call's error and not one left by an earlier call.
    errno = 0;
    const ssize_t size = platform::files::listAttributeNames(descriptor, nullptr, 0);
    if (size < 0) {
        failWithErrno();
    }
    if (size == 0) {
        return {};
    }
    // The bound comes before the allocation, so the reported size cannot demand a larger buffer.
    if (size > maximumNameListBytes) {
        failWith(EIO);
    }
    std::string buffer(static_cast<std::size_t>(size), '\0');
    errno = 0;
    const ssize_t again = platform::files::listAttributeNames(descriptor, buffer.data(), buffer.size());
    if (again < 0) {
        failWithErrno();
    }
    if (again != size) {
        failWith(EIO);
    }
    std::vector<std::string> names;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= buffer.size(); ++i) {
        // The end of the buffer closes a name as a NUL does, and empty pieces are dropped:
        // "a\0b\0" gives "a" and "b".
        if (i == buffer.size() || buffer[i] == '\0') {
            if (i > start) {
                names.push_back(decodeLossy(std::string_view(buffer).substr(start, i - start)));
            }
            start = i + 1;
        }
    }
    return names;
}

Bytes Policy::readValue(int descriptor, const std::string& name, std::int64_t maximumBytes) {
    errno = 0;
    const ssize_t size = platform::files::readAttribute(descriptor, name.c_str(), nullptr, 0);
    if (size < 0) {
        failWithErrno();
    }
    if (size > maximumBytes) {
        failWith(EIO);
    }
    Bytes value(static_cast<std::size_t>(size), 0);
    // Returns before the second call, which with a zero size would only ask for the length again.
    if (size == 0) {
        return value;
    }
    errno = 0;
    const ssize_t got = platform::files::readAttribute(descriptor, name.c_str(), value.data(), value.size());
    if (got < 0) {
        failWithErrno();
    }
    if (got != size) {
        failWith(EIO);
    }
    return value;
}

void Policy::validateLeafDescriptor(int descriptor) { validateLeafDescriptor(descriptor, readNames, readValue); }

void Policy::validateLeafDescriptor(int descriptor, const ReadNames& readNamesCall, const ReadValue& readValueCall) {
    if (descriptor < 0) {
        failWith(EBADF);
    }
    const auto names = readNamesCall(descriptor);
    if (names.empty()) {
        // A second listing catches an attribute that appeared after the first one.
        if (!readNamesCall(descriptor).empty()) {
            failWith(EIO);
        }
        return;
    }
    const std::string tolerated(toleratedAttributeName);
    if (names.size() != 1 || names.front() != tolerated) {
        failWith(EIO);
    }
    const Bytes value = readValueCall(descriptor, tolerated, maximumProvenanceBytes);
    // A supplied reader may not honour the maximum it is given, so the length is judged again
    // here.
    validateLeafExtendedAttributeShapes(Shape{{tolerated, static_cast<std::int64_t>(value.size())}});
    const auto namesAgain = readNamesCall(descriptor);
    const Bytes valueAgain = readValueCall(descriptor, tolerated, maximumProvenanceBytes);
    if (namesAgain != names || valueAgain != value) {
        failWith(EIO);
    }
}

}  // namespace orvel::trusted_durability
