/*
 * Checks a context that keeps each completion or cancellation of a request in order and then tells
 * an optional observer. One test lets the observer call back into the context, the other runs
 * without an observer.
 */
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/FileProvider/ActionExtensionContext.hpp"
#include "Platform/FileProvider/RecordingActionExtensionContext.hpp"

namespace orvel::platform::file_provider::recording_action_extension_context_tests {

using Call = RecordingActionExtensionContext::Call;

ExtensionError cancelled(int code) {
    return ExtensionError(std::string(ActionExtensionContext::errorDomain), code, std::nullopt);
}

TEST(RecordingActionExtensionContext, KeepsEveryCallInOrderAndTellsTheObserverAfterEach) {
    std::vector<Call> told;
    std::vector<std::size_t> recordedWhenTold;
    std::shared_ptr<RecordingActionExtensionContext> context;
    // The lambda refers to the variable context, which is still null while the object is being
    // made. That works because the observer runs only on a call, after the assignment.
    context = std::make_shared<RecordingActionExtensionContext>([&](const Call& call) {
        told.push_back(call);
        recordedWhenTold.push_back(context->calls().size());
        // An observer that ends the request again from inside: the later
        // call is kept too.
        if (call.kind == Call::Kind::complete && told.size() == 1) {
            context->cancelRequest(cancelled(ActionExtensionContext::ErrorCode::userCancelled));
        }
    });
    context->completeRequest();
    context->cancelRequest(cancelled(ActionExtensionContext::ErrorCode::failed));
    context->completeRequest();

    // The nested cancellation comes second, before the call that the test makes next itself.
    const std::vector<Call> expected = {
        {Call::Kind::complete, std::nullopt},
        {Call::Kind::cancel, cancelled(ActionExtensionContext::ErrorCode::userCancelled)},
        {Call::Kind::cancel, cancelled(ActionExtensionContext::ErrorCode::failed)},
        {Call::Kind::complete, std::nullopt},
    };
    EXPECT_EQ(context->calls(), expected);
    EXPECT_EQ(told, expected);
    // Each count already includes the call being told, so the context stores a call before it
    // notifies, even in the nested case.
    EXPECT_EQ(recordedWhenTold, (std::vector<std::size_t>{1, 2, 3, 4})) << "told after the call is kept";
    EXPECT_EQ(context->completions(), 2);
    EXPECT_EQ(context->cancellations(), 2);
}

TEST(RecordingActionExtensionContext, StartsWithNoCallAndWorksWithoutAnObserver) {
    RecordingActionExtensionContext context;
    EXPECT_TRUE(context.calls().empty());
    EXPECT_EQ(context.completions(), 0);
    EXPECT_EQ(context.cancellations(), 0);
    context.cancelRequest(cancelled(ActionExtensionContext::ErrorCode::failed));
    EXPECT_EQ(context.cancellations(), 1);
    EXPECT_EQ(context.calls().front().error, cancelled(ActionExtensionContext::ErrorCode::failed));
}

}  // namespace orvel::platform::file_provider::recording_action_extension_context_tests
