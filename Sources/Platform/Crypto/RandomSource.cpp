#include "Platform/Crypto/RandomSource.hpp"

#include <sys/mman.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <new>

#include "Platform/Crypto/CryptoError.hpp"
#include "Platform/Crypto/Sha256.hpp"

namespace orvel::platform::crypto {

Bytes RandomSource::bytes(std::size_t count) {
    Bytes out(count);
    fill(out);
    return out;
}

void SystemRandomSource::fill(std::span<std::uint8_t> out) {
    while (!out.empty()) {
        ssize_t got = ::getrandom(out.data(), out.size(), 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            int error = errno;
            throw CryptoError(CryptoError::Case::randomUnavailable, std::string("getrandom: ") + std::strerror(error));
        }
        out = out.subspan(static_cast<std::size_t>(got));
    }
}

// One page of drawn bytes. Its unread count lives in the page itself, so a
// child in which the kernel wiped the page finds nothing to hand out.
struct BufferedSystemRandomSource::Page {
    static constexpr std::size_t capacity = 4096 - 8;
    static constexpr std::size_t largestBufferedDraw = capacity / 4;

    std::uint32_t unread;   // bytes at the end of `bytes` not yet handed out
    std::int32_t filledBy;  // the process that drew them
    std::uint8_t bytes[capacity];
};

BufferedSystemRandomSource::BufferedSystemRandomSource(ForkGuard guard) {
    void* mapped = ::mmap(nullptr, sizeof(Page), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    static_assert(sizeof(Page) == 4096);
    page_ = static_cast<Page*>(mapped);  // zero: nothing unread
#ifdef MADV_WIPEONFORK
    if (guard == ForkGuard::wipeOnFork) wipesOnFork_ = ::madvise(mapped, sizeof(Page), MADV_WIPEONFORK) == 0;
#else
    (void)guard;
#endif
}

BufferedSystemRandomSource::~BufferedSystemRandomSource() {
    ::explicit_bzero(page_, sizeof(Page));
    ::munmap(page_, sizeof(Page));
}

const std::shared_ptr<BufferedSystemRandomSource>& BufferedSystemRandomSource::shared() {
    static const auto source = std::make_shared<BufferedSystemRandomSource>();
    return source;
}

void BufferedSystemRandomSource::fill(std::span<std::uint8_t> out) {
    if (out.size() > Page::largestBufferedDraw) {
        SystemRandomSource().fill(out);
        return;
    }
    std::lock_guard lock(mutex_);
    Page& page = *page_;
    if (!wipesOnFork_ && page.unread > 0 && page.filledBy != static_cast<std::int32_t>(::getpid())) {
        // Drawn by the parent of this process: never handed out here.
        ::explicit_bzero(page.bytes, Page::capacity);
        page.unread = 0;
    }
    while (!out.empty()) {
        if (page.unread == 0) {
            SystemRandomSource().fill(std::span<std::uint8_t>(page.bytes, Page::capacity));
            page.filledBy = static_cast<std::int32_t>(::getpid());
            page.unread = static_cast<std::uint32_t>(Page::capacity);
        }
        const std::size_t take = std::min<std::size_t>(out.size(), page.unread);
        std::uint8_t* from = page.bytes + (Page::capacity - page.unread);
        std::memcpy(out.data(), from, take);
        ::explicit_bzero(from, take);
        page.unread -= static_cast<std::uint32_t>(take);
        out = out.subspan(take);
    }
}

SeededRandomSource::SeededRandomSource(std::uint64_t seed) : seed_(seed) {}

// Block n of the stream is SHA-256(seed || n), both as 8 big-endian bytes.
// Every call starts on a fresh block, so the output depends on the seed and
// on the sizes of the calls made so far, nothing else.
void SeededRandomSource::fill(std::span<std::uint8_t> out) {
    std::lock_guard lock(mutex_);
    std::array<std::uint8_t, 16> input{};
    for (int i = 0; i < 8; ++i) {
        input[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(seed_ >> (56 - 8 * i));
    }
    while (!out.empty()) {
        for (int i = 0; i < 8; ++i) {
            input[static_cast<std::size_t>(8 + i)] = static_cast<std::uint8_t>(counter_ >> (56 - 8 * i));
        }
        ++counter_;
        Sha256Digest block = Sha256::hash(ByteView(input));
        std::size_t take = std::min(out.size(), block.bytes.size());
        std::copy_n(block.bytes.begin(), take, out.begin());
        out = out.subspan(take);
    }
}

}  // namespace orvel::platform::crypto
