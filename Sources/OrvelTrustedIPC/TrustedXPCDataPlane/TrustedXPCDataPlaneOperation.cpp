#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneOperation.hpp"

namespace orvel::trusted_ipc {

namespace {

using Op = TrustedXPCDataPlaneOperation;

struct Row {
    std::string_view text;
    bool bound, mutation, openID, chunk, emptyPayload;
};

constexpr std::array<Row, trustedXPCDataPlaneOperationCount> rows{{
    {"cartridge.check", false, false, false, false, false},
    {"cartridge.prepare", false, true, false, false, false},
    {"cartridge.commit", false, true, false, false, true},
    {"cartridge.abort", false, true, false, false, true},
    {"cartridge.recover", false, true, false, false, false},
    {"view.refresh", true, false, false, false, false},
    {"view.close", true, false, false, false, false},
    {"view.revoke", true, false, false, false, false},
    {"view.lookup", true, false, false, false, false},
    {"view.enumerate", true, false, false, false, false},
    {"view.attributes", true, false, false, false, false},
    {"view.statistics", true, false, false, false, false},
    {"overlay.create", true, true, false, false, false},
    {"overlay.remove", true, true, false, false, false},
    {"overlay.rename", true, true, false, false, false},
    {"handle.open", true, false, true, false, false},
    {"handle.close", true, false, true, false, false},
    {"handle.read", true, false, true, true, false},
    {"overlay.write", true, true, true, true, false},
    {"overlay.truncate", true, true, true, false, false},
    {"overlay.synchronize", true, false, false, false, false},
    {"replay.acknowledge", true, false, false, false, false},
}};

const Row& row(Op op) noexcept { return rows[indexOf(op)]; }

}  // namespace

const std::array<Op, trustedXPCDataPlaneOperationCount>& allTrustedXPCDataPlaneOperations() {
    static const auto all = [] {
        std::array<Op, trustedXPCDataPlaneOperationCount> ops{};
        for (std::size_t i = 0; i < ops.size(); ++i) ops[i] = static_cast<Op>(i);
        return ops;
    }();
    return all;
}

std::string_view wireText(Op operation) noexcept { return row(operation).text; }

std::optional<Op> parseTrustedXPCDataPlaneOperation(std::string_view text) noexcept {
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].text == text) return static_cast<Op>(i);
    }
    return std::nullopt;
}

bool requiresBoundAccess(Op operation) noexcept { return row(operation).bound; }
bool isMutation(Op operation) noexcept { return row(operation).mutation; }
bool permitsOpenID(Op operation) noexcept { return row(operation).openID; }
bool permitsChunkIndex(Op operation) noexcept { return row(operation).chunk; }
bool requiresEmptyPayload(Op operation) noexcept { return row(operation).emptyPayload; }

}  // namespace orvel::trusted_ipc
