/*
 * Holds a controller's request context and its view, which is built on first use and can be
 * swapped while it is on screen.
 */
#include "Platform/FileProvider/ActionExtension/ActionViewController.hpp"

#include <QWidget>

#include <stdexcept>
#include <utility>

namespace orvel::platform::file_provider {

ActionViewController::ActionViewController() = default;

ActionViewController::ActionViewController(const ActionControllerCoder& coder) : context_(coder.context) {
    if (!decodable(coder)) throw std::invalid_argument("an action view controller needs a request context");
}

ActionViewController::~ActionViewController() = default;

QWidget& ActionViewController::view() {
    if (!view_) loadView();
    // An override of loadView may return without installing a view; the empty widget keeps the
    // returned reference valid.
    if (!view_) setView(std::make_unique<QWidget>());
    return *view_;
}

void ActionViewController::setView(std::unique_ptr<QWidget> view) {
    std::unique_ptr<QWidget> old = std::exchange(view_, std::move(view));
    // A first view has no predecessor and stays hidden until someone shows it; a null `view` just
    // removes the old one.
    if (old && view_ && old->isWindow() && old->isVisible()) {
        view_->move(old->pos());
        view_->show();
    }
    // `old` is deleted here, after its successor is on screen.
}

void ActionViewController::prepare(const std::string&, const std::vector<std::string>&) {}

void ActionViewController::loadView() { setView(std::make_unique<QWidget>()); }

}  // namespace orvel::platform::file_provider
