#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace orvel::file_provider {

// A contents file that a create or modify refuses to read. Its what() is the
// user text, which the host receives as the description of its -2005 error.
// Equality compares the case and the sizes.
class ContentsFileError : public std::runtime_error {
public:
    enum class Case {
        // More bytes than the maximum: the size found before reading, or the
        // size reached when the file grew while it was read. The text is
        // "The file is too large to sync: <size> bytes, more than the maximum
        // of <maximum> bytes".
        tooLarge,
    };

    static ContentsFileError tooLarge(std::uint64_t size, std::uint64_t maximum) {
        return {Case::tooLarge, size, maximum};
    }

    Case errorCase() const noexcept { return case_; }
    std::uint64_t size() const noexcept { return size_; }
    std::uint64_t maximum() const noexcept { return maximum_; }
    // The user text (the same as what()).
    std::string text() const { return what(); }
    static const char* caseName(Case c) noexcept;

    friend bool operator==(const ContentsFileError& a, const ContentsFileError& b) {
        return a.case_ == b.case_ && a.size_ == b.size_ && a.maximum_ == b.maximum_;
    }

private:
    ContentsFileError(Case c, std::uint64_t size, std::uint64_t maximum);

    Case case_;
    std::uint64_t size_;
    std::uint64_t maximum_;
};

}  // namespace orvel::file_provider
