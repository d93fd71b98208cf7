/*
 * Maps the two transition directions to and from their texts, gives the opposite direction, and
 * decodes a direction from a JSON member by way of the text lookup.
 */
#include "OrvelSyncModel/TrustedBuildTransitionReceipts/TrustedBuildTransitionOperation.hpp"

#include <string>

#include "Platform/Json/JsonError.hpp"

namespace orvel::sync_model {

// Whatever is not update reads as "rollback", so a third enumerator would be encoded under that
// text until this changes.
std::string_view textOf(TrustedBuildTransitionOperation operation) noexcept {
    return operation == TrustedBuildTransitionOperation::update ? "update" : "rollback";
}

std::optional<TrustedBuildTransitionOperation> buildTransitionOperation(std::string_view text) noexcept {
    if (text == "update") return TrustedBuildTransitionOperation::update;
    if (text == "rollback") return TrustedBuildTransitionOperation::rollback;
    return std::nullopt;
}

TrustedBuildTransitionOperation reverseOf(TrustedBuildTransitionOperation operation) noexcept {
    return operation == TrustedBuildTransitionOperation::update ? TrustedBuildTransitionOperation::rollback
                                                                : TrustedBuildTransitionOperation::update;
}

TrustedBuildTransitionOperation decodeBuildTransitionOperation(const platform::json::JsonView& object,
                                                               std::string_view key) {
    const platform::json::JsonView value = object.at(key);
    const auto operation = buildTransitionOperation(value.asString());
    // The call to fail has to throw, because the dereference after it needs a value. A text such
    // as "Update" ends here.
    if (!operation) value.fail(platform::json::JsonError::Case::wrongType, "expected \"update\" or \"rollback\"");
    return *operation;
}

}  // namespace orvel::sync_model
