#pragma once

#include <QLabel>
#include <QPushButton>
#include <QString>
#include <QWidget>

#include <memory>
#include <optional>
#include <string>

#include "OrvelFileProviderUI/FileProviderUIStub.hpp"
#include "Platform/FileProvider/RecordingActionExtensionContext.hpp"
#include "TestSupport/QtTestApplication.hpp"

// Helpers of the action extension's suites: a controller as the host makes
// it, and the parts of its sheet by name.
namespace orvel::orvel_file_provider_ui::sheet_testing {

inline std::string qt(const QString& text) { return text.toStdString(); }

// The controller decoded with a recording context and no worker socket.
struct HostedController {
    HostedController() {
        test_support::offscreenApplication();
        context = std::make_shared<platform::file_provider::RecordingActionExtensionContext>();
        controller = OrvelConflictResolveViewController::decode(platform::file_provider::ActionControllerCoder{context},
                                                                [] { return std::nullopt; });
    }

    QWidget& sheet() const { return controller->view(); }
    QLabel* label(const char* name) const { return sheet().findChild<QLabel*>(QString::fromLatin1(name)); }
    std::string text(const char* name) const {
        const QLabel* found = label(name);
        return found ? qt(found->text()) : std::string("(none)");
    }
    QPushButton* close() const { return sheet().findChild<QPushButton*>(QStringLiteral("close")); }

    std::shared_ptr<platform::file_provider::RecordingActionExtensionContext> context;
    std::unique_ptr<OrvelConflictResolveViewController> controller;
};

}  // namespace orvel::orvel_file_provider_ui::sheet_testing
