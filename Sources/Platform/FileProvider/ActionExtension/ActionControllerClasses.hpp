#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "Platform/FileProvider/ActionExtension/ActionViewController.hpp"

namespace orvel::platform::file_provider {

// The view controller classes a host can create by name, each by its
// factory. A factory answers none when it cannot make a controller from the
// coder it is given.
class ActionControllerClasses {
public:
    using Factory = std::function<std::unique_ptr<ActionViewController>(const ActionControllerCoder&)>;

    // Registers `factory` under `name`; false (and nothing changes) when the
    // name is taken.
    bool add(std::string name, Factory factory);
    bool has(std::string_view name) const;
    // The controller the named class makes from `coder`; none when no class
    // has that name or its factory made none.
    std::unique_ptr<ActionViewController> make(std::string_view name, const ActionControllerCoder& coder) const;

private:
    std::map<std::string, Factory, std::less<>> factories_;
};

}  // namespace orvel::platform::file_provider
