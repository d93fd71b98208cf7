#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "Platform/Crypto/Bytes.hpp"

namespace orvel::platform::crypto {

// Where random bytes come from. Production code receives one by injection.
class RandomSource {
public:
    virtual ~RandomSource() = default;
    virtual void fill(std::span<std::uint8_t> out) = 0;

    Bytes bytes(std::size_t count);
};

// getrandom(2); throws CryptoError(randomUnavailable) if the kernel refuses.
class SystemRandomSource final : public RandomSource {
public:
    void fill(std::span<std::uint8_t> out) override;
};

// getrandom(2) drawn a page at a time and handed out in order, for callers
// that draw a few bytes very often (a fresh identifier per request). Each
// byte is handed out once and wiped from the page as it is.
//
// A forked child never hands out what its parent had drawn: the page is
// marked to be wiped in a child (MADV_WIPEONFORK), which then finds it empty
// and draws afresh; where the kernel cannot mark it, each draw first checks
// that it runs in the process that filled the page, and a child discards
// the page unread. Draws larger than a quarter page go to getrandom
// directly. Throws CryptoError(randomUnavailable) like SystemRandomSource.
class BufferedSystemRandomSource final : public RandomSource {
public:
    // How a child is kept from the parent's bytes.
    enum class ForkGuard {
        wipeOnFork,         // the kernel's, falling back to the process check
        processIdentifier,  // the process check only (tests of the fallback)
    };

    explicit BufferedSystemRandomSource(ForkGuard guard = ForkGuard::wipeOnFork);
    ~BufferedSystemRandomSource() override;
    BufferedSystemRandomSource(const BufferedSystemRandomSource&) = delete;
    BufferedSystemRandomSource& operator=(const BufferedSystemRandomSource&) = delete;

    void fill(std::span<std::uint8_t> out) override;

    // Whether the kernel wipes the page in a child.
    bool wipesOnFork() const noexcept { return wipesOnFork_; }

    // One per process, for sources made by default.
    static const std::shared_ptr<BufferedSystemRandomSource>& shared();

private:
    struct Page;
    Page* page_ = nullptr;
    bool wipesOnFork_ = false;
    std::mutex mutex_;
};

// Deterministic bytes from a seed (SHA-256 in counter mode), for tests.
class SeededRandomSource final : public RandomSource {
public:
    explicit SeededRandomSource(std::uint64_t seed);
    void fill(std::span<std::uint8_t> out) override;

private:
    std::mutex mutex_;
    std::uint64_t seed_;
    std::uint64_t counter_ = 0;
};

}  // namespace orvel::platform::crypto
