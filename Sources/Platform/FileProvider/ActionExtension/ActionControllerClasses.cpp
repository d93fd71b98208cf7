/*
 * Keeps a map from class names to factories, through which a host creates a view controller it
 * knows only by name.
 */
#include "Platform/FileProvider/ActionExtension/ActionControllerClasses.hpp"

#include <utility>

namespace orvel::platform::file_provider {

bool ActionControllerClasses::add(std::string name, Factory factory) {
    return factories_.emplace(std::move(name), std::move(factory)).second;
}

bool ActionControllerClasses::has(std::string_view name) const { return factories_.find(name) != factories_.end(); }

std::unique_ptr<ActionViewController> ActionControllerClasses::make(std::string_view name,
                                                                    const ActionControllerCoder& coder) const {
    const auto found = factories_.find(name);
    // An empty std::function can be registered too; calling it would throw std::bad_function_call,
    // so it counts as making no controller.
    if (found == factories_.end() || !found->second) return nullptr;
    return found->second(coder);
}

}  // namespace orvel::platform::file_provider
