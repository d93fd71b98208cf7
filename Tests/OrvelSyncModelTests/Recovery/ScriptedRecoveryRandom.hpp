#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "OrvelSyncModel/Recovery/RecoveryRandomGenerator.hpp"
#include "Platform/Crypto/RandomSource.hpp"

namespace orvel::sync_model::recovery_testing {

// Answers with scripted draws, in order, and counts them; running out of
// draws, or a range draw outside the asked range, fails the call.
class ScriptedRecoveryRandom final : public RecoveryRandomGenerator {
public:
    ScriptedRecoveryRandom(std::vector<std::uint16_t> draws16, std::vector<std::int64_t> rangeDraws = {})
        : draws16_(draws16.begin(), draws16.end()), rangeDraws_(rangeDraws.begin(), rangeDraws.end()) {}

    std::uint16_t nextUInt16() override {
        if (draws16_.empty()) throw std::logic_error("no scripted 16-bit draw left");
        ++drawCount;
        const auto value = draws16_.front();
        draws16_.pop_front();
        return value;
    }

    std::int64_t nextInRange(std::int64_t lowest, std::int64_t highest) override {
        if (rangeDraws_.empty()) throw std::logic_error("no scripted range draw left");
        ++drawCount;
        const auto value = rangeDraws_.front();
        rangeDraws_.pop_front();
        if (value < lowest || value > highest) {
            throw std::logic_error("scripted draw " + std::to_string(value) + " outside " + std::to_string(lowest) +
                                   "..." + std::to_string(highest));
        }
        ranges.emplace_back(lowest, highest);
        return value;
    }

    std::size_t remaining() const { return draws16_.size() + rangeDraws_.size(); }

    std::size_t drawCount = 0;
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges;  // the ranges asked for, in order

private:
    std::deque<std::uint16_t> draws16_;
    std::deque<std::int64_t> rangeDraws_;
};

// A byte source that yields scripted 64-bit values, each as eight bytes in
// little-endian order; asking for anything but whole values fails.
class ScriptedRecoveryByteSource final : public platform::crypto::RandomSource {
public:
    explicit ScriptedRecoveryByteSource(std::vector<std::uint64_t> values) : values_(values.begin(), values.end()) {}

    void fill(std::span<std::uint8_t> out) override {
        if (out.size() != 8 || values_.empty()) throw std::logic_error("unexpected random byte request");
        std::uint64_t value = values_.front();
        values_.pop_front();
        for (auto& byte : out) {
            byte = static_cast<std::uint8_t>(value & 0xFF);
            value >>= 8;
        }
    }

    std::size_t remaining() const { return values_.size(); }

private:
    std::deque<std::uint64_t> values_;
};

}  // namespace orvel::sync_model::recovery_testing
