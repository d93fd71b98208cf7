/*
 * Gathers decoded bytes in a private anonymous mapping and hands them over as a vector. Between
 * calls, size_ never exceeds capacity_, and capacity_ is zero or a whole number of slices; append
 * and release both rely on this.
 */
#include "OrvelSyncModel/WorkerClient/DaemonLineDecoder/DecodedContent.hpp"

#include <algorithm>
#include <cstring>
#include <new>

#include <sys/mman.h>

namespace orvel::sync_model {
namespace {

// The least the mapping holds, and the slice handed over at a time; a
// multiple of every page size.
constexpr std::size_t sliceBytes = std::size_t{1} << 20;

}  // namespace

DecodedContent::~DecodedContent() { clear(); }

void DecodedContent::clear() {
    // The full capacity is unmapped, not just the used part. Resetting the members makes a
    // repeated call harmless, such as the destructor's after release.
    if (data_ != nullptr) ::munmap(data_, capacity_);
    data_ = nullptr;
    size_ = 0;
    capacity_ = 0;
}

void DecodedContent::append(platform::crypto::ByteView bytes) {
    if (bytes.empty()) return;
    if (capacity_ - size_ < bytes.size()) {
        std::size_t wanted = std::max({capacity_ * 2, size_ + bytes.size(), sliceBytes});
        // With 1 MiB full, 2.5 MiB more needs 3.5 MiB, which is rounded up to 4 MiB.
        wanted = (wanted + sliceBytes - 1) / sliceBytes * sliceBytes;
        void* grown = data_ == nullptr
                          ? ::mmap(nullptr, wanted, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                          : ::mremap(data_, capacity_, wanted, MREMAP_MAYMOVE);
        // The members are still unchanged here, and a failed mremap leaves the old mapping in
        // place, so earlier bytes survive.
        if (grown == MAP_FAILED) throw std::bad_alloc();
        data_ = static_cast<std::uint8_t*>(grown);
        capacity_ = wanted;
    }
    std::memcpy(data_ + size_, bytes.data(), bytes.size());
    size_ += bytes.size();
}

platform::crypto::Bytes DecodedContent::release() {
    platform::crypto::Bytes bytes;
    // Reserved in full so that the inserts never reallocate.
    bytes.reserve(size_);
    for (std::size_t at = 0; at < size_; at += sliceBytes) {
        const std::size_t count = std::min(sliceBytes, size_ - at);
        bytes.insert(bytes.end(), data_ + at, data_ + at + count);
        // Copied: its memory goes back at once.
        ::madvise(data_ + at, sliceBytes, MADV_DONTNEED);
    }
    clear();
    return bytes;
}

}  // namespace orvel::sync_model
