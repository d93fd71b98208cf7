#pragma once

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedRecoveredState.hpp"

namespace orvel::trusted_core_service {

// What the changes made to one recovered state were, so that they can be
// taken back: every change records, before it is made, what it is about to
// replace (a table entry, its absence, a field, the whole state). Unless
// `keep()` is called, the destructor takes every recorded change back,
// newest first, so an exception that leaves a scope holding the undo leaves
// the state exactly as it was when the undo was made.
//
// Only what is changed is copied: an entry about to change, never a table.
// A removal keeps the removed node itself, so taking back allocates nothing
// as long as every change of the state goes through the undo.
class TrustedUnifiedStateUndo {
public:
    explicit TrustedUnifiedStateUndo(TrustedUnifiedRecoveredState& state) noexcept : state_(state) {}
    ~TrustedUnifiedStateUndo() { rollBack(); }
    TrustedUnifiedStateUndo(const TrustedUnifiedStateUndo&) = delete;
    TrustedUnifiedStateUndo& operator=(const TrustedUnifiedStateUndo&) = delete;

    // The changes stay; nothing more is recorded for them.
    void keep() noexcept { steps_.clear(); }
    // Takes every recorded change back, newest first.
    void rollBack() noexcept {
        for (auto step = steps_.rbegin(); step != steps_.rend(); ++step) (*step)->undo();
        steps_.clear();
    }

    // Before the entry under `key` of a table (map or set) of the state is
    // added or changed: what it holds now, or that it is absent.
    template <typename Table>
    void saveEntry(Table& table, const typename Table::key_type& key) {
        if constexpr (requires { typename Table::mapped_type; }) {
            steps_.push_back(std::make_unique<EntryStep<Table>>(table, key));
        } else {
            steps_.push_back(std::make_unique<MemberStep<Table>>(table, key));
        }
    }
    // Removes the entry at `position`, kept whole until the undo is done with.
    template <typename Table>
    void erase(Table& table, typename Table::iterator position) {
        steps_.push_back(std::make_unique<RemovalStep<Table>>(table));
        static_cast<RemovalStep<Table>&>(*steps_.back()).node = table.extract(position);
    }
    // Before a field of the state is changed.
    template <typename Field>
    void saveField(Field& field) {
        steps_.push_back(std::make_unique<FieldStep<Field>>(field));
    }
    // Replaces the whole state by `next`; the state it held is moved aside.
    void replaceWhole(const TrustedUnifiedRecoveredState& next) {
        steps_.push_back(std::make_unique<WholeStep>(state_));
        auto& step = static_cast<WholeStep&>(*steps_.back());
        step.before = std::move(state_);
        step.moved = true;
        state_ = next;
    }

private:
    struct Step {
        virtual ~Step() = default;
        virtual void undo() noexcept = 0;
    };

    // A map entry as it was: its value, or nothing when it was absent.
    template <typename Table>
    struct EntryStep final : Step {
        static_assert(std::is_nothrow_move_assignable_v<typename Table::mapped_type>,
                      "putting a value back must not throw");
        EntryStep(Table& table, const typename Table::key_type& key) : table(table), key(key) {
            if (const auto found = table.find(key); found != table.end()) before = found->second;
        }
        void undo() noexcept override {
            const auto found = table.find(key);
            if (!before) {
                if (found != table.end()) table.erase(found);
            } else if (found != table.end()) {
                found->second = std::move(*before);
            } else {
                table.emplace(std::move(key), std::move(*before));
            }
        }
        Table& table;
        typename Table::key_type key;
        std::optional<typename Table::mapped_type> before;
    };

    // A set member as it was: present or absent.
    template <typename Table>
    struct MemberStep final : Step {
        MemberStep(Table& table, const typename Table::key_type& key)
            : table(table), key(key), present(table.contains(key)) {}
        void undo() noexcept override {
            const auto found = table.find(key);
            if (!present && found != table.end()) table.erase(found);
            if (present && found == table.end()) table.insert(std::move(key));
        }
        Table& table;
        typename Table::key_type key;
        bool present;
    };

    template <typename Table>
    struct RemovalStep final : Step {
        explicit RemovalStep(Table& table) : table(table) {}
        void undo() noexcept override {
            if (!node.empty()) table.insert(std::move(node));
        }
        Table& table;
        typename Table::node_type node;
    };

    template <typename Field>
    struct FieldStep final : Step {
        static_assert(std::is_nothrow_move_assignable_v<Field>, "putting a field back must not throw");
        explicit FieldStep(Field& field) : field(field), before(field) {}
        void undo() noexcept override { field = std::move(before); }
        Field& field;
        Field before;
    };

    struct WholeStep final : Step {
        static_assert(std::is_nothrow_move_assignable_v<TrustedUnifiedRecoveredState>,
                      "putting the state back must not throw");
        explicit WholeStep(TrustedUnifiedRecoveredState& state) : state(state) {}
        void undo() noexcept override {
            if (moved) state = std::move(before);
        }
        TrustedUnifiedRecoveredState& state;
        TrustedUnifiedRecoveredState before;
        bool moved = false;
    };

    TrustedUnifiedRecoveredState& state_;
    std::vector<std::unique_ptr<Step>> steps_;
};

}  // namespace orvel::trusted_core_service
