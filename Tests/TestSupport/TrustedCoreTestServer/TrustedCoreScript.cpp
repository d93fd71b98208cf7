// The scripts a test gives the trusted-core test server: a refusal in the
// reply or in the frame, a replaced payload, and changes to the normal reply.

#include "TestSupport/TrustedCoreTestServer/TrustedCoreTestServerInternals.hpp"

namespace orvel::test_support {

TrustedCoreScript TrustedCoreScript::refuseInReply(std::string code) {
    auto script = of(Kind::refuseInReply);
    script.code = std::move(code);
    return script;
}

TrustedCoreScript TrustedCoreScript::refuseInFrame(std::string code, std::uint64_t status) {
    auto script = of(Kind::refuseInFrame);
    script.code = std::move(code);
    script.status = status;
    return script;
}

TrustedCoreScript TrustedCoreScript::replacePayload(Bytes payload) {
    auto script = of(Kind::replacePayload);
    script.payload = std::move(payload);
    return script;
}

TrustedCoreScript TrustedCoreScript::mutate(std::function<void(trusted_ipc::TrustedXPCReply&)> control,
                                            std::function<void(trusted_ipc::TrustedXPCDataPlaneReply::Fields&)> data) {
    auto script = of(Kind::mutateReply);
    script.mutateControl = std::move(control);
    script.mutateDataPlane = std::move(data);
    return script;
}

}  // namespace orvel::test_support
