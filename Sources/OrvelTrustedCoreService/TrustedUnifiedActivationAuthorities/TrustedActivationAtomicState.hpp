#pragma once

#include <functional>
#include <string>
#include <type_traits>
#include <utility>

#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedActivationAtomicStateCore.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedCoding.hpp"
#include "Platform/Json/JsonError.hpp"

namespace orvel::trusted_core_service {

// The activation state store of one authority: one canonical `State` value
// per root, kept crash-safe through alternating slot files. `State` is coded
// by its TrustedUnifiedCoding (a field table) and must encode
// deterministically and decode back to an equal value; the store never looks
// inside it except to encode it.
//
// An authority opens the store, runs `bootstrap` inside `locked`, and
// afterwards only calls `read` and `update`.
template <typename State>
class TrustedActivationAtomicState : public TrustedActivationAtomicStateCore {
public:
    using Envelope = TrustedActivationEnvelope<State>;

    explicit TrustedActivationAtomicState(Configuration configuration)
        : TrustedActivationAtomicStateCore(std::move(configuration), [](const Json& value) {
              return TrustedUnifiedCoding<State>::encode(TrustedUnifiedCoding<State>::decode(JsonView(value)));
          }) {}

    static Json encodeState(const State& state) { return TrustedUnifiedCoding<State>::encode(state); }
    static State decodeState(const Json& value) { return TrustedUnifiedCoding<State>::decode(JsonView(value)); }

    // The current state. Runs in its own exclusive section.
    State read() {
        return locked([&] { return decodeState(readLocked()->state.value); });
    }

    // Runs `body` on a copy of the current state and, when it returns,
    // publishes the changed copy as the next generation (also when nothing
    // changed) before answering `body`'s result. A failing body writes
    // nothing. Runs in its own exclusive section.
    template <typename Body>
    auto update(const FaultInjector& faultInjector, Body&& body) -> std::invoke_result_t<Body&, State&> {
        using Result = std::invoke_result_t<Body&, State&>;
        return locked([&]() -> Result {
            const StateSelection selection = beginStateOperation();
            State changed = decodeState(selection.selected->envelope().state.value);
            if constexpr (std::is_void_v<Result>) {
                body(changed);
                finishUpdate(selection, encodeState(changed), faultInjector);
            } else {
                Result result = body(changed);
                finishUpdate(selection, encodeState(changed), faultInjector);
                return result;
            }
        });
    }

    // Inside `locked`: the current state, bootstrapping the root with the
    // state `initial` produces when it holds none. `initial` runs at most once.
    State bootstrap(const std::string& authorityIdentity, const std::function<State()>& initial) {
        return decodeState(
            bootstrapLocked(authorityIdentity, [&] { return encodeState(initial()); }));
    }
};

}  // namespace orvel::trusted_core_service
