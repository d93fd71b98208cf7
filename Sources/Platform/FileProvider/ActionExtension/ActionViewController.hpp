#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Platform/FileProvider/ActionExtensionContext.hpp"

class QWidget;

namespace orvel::platform::file_provider {

// What a host hands a view controller it creates by class name: the context
// of the one request the controller serves.
struct ActionControllerCoder {
    std::shared_ptr<ActionExtensionContext> context;
};

// The base of an action extension's view controller: it owns the view the
// host shows for the request, loaded when first asked for, and the context
// through which the request ends. Main thread only.
class ActionViewController {
public:
    virtual ~ActionViewController();
    ActionViewController(const ActionViewController&) = delete;
    ActionViewController& operator=(const ActionViewController&) = delete;

    // A coder a controller can be made from: one that carries a context.
    static bool decodable(const ActionControllerCoder& coder) noexcept { return coder.context != nullptr; }

    // The view, loaded by loadView() on the first call.
    QWidget& view();
    bool isViewLoaded() const noexcept { return view_ != nullptr; }
    // Puts `view` in place of the current one, which is deleted. When the
    // current one is shown as a window, the new one is shown where it was.
    void setView(std::unique_ptr<QWidget> view);

    // The context of the request; none until the host gives one (a
    // controller made in code rather than by the host).
    const std::shared_ptr<ActionExtensionContext>& extensionContext() const noexcept { return context_; }
    void setExtensionContext(std::shared_ptr<ActionExtensionContext> context) { context_ = std::move(context); }

    // Called by the host once, after it made the controller and before it
    // shows the view: the action chosen and the items it was chosen on.
    // Does nothing here.
    virtual void prepare(const std::string& actionIdentifier, const std::vector<std::string>& itemIdentifiers);

protected:
    // Without a context.
    ActionViewController();
    // With the coder's context; the coder must be decodable.
    explicit ActionViewController(const ActionControllerCoder& coder);

    // Makes the view and installs it with setView. Here: an empty widget.
    virtual void loadView();

private:
    std::shared_ptr<ActionExtensionContext> context_;
    std::unique_ptr<QWidget> view_;
};

}  // namespace orvel::platform::file_provider
