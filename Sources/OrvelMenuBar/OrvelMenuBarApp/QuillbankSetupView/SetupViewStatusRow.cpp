#include <QAccessible>
#include <QAccessibleWidget>

#include "OrvelMenuBar/OrvelMenuBarApp/QuillbankSetupView/SetupViewParts.hpp"

namespace orvel::orvel_menu_bar {

namespace {

// A status row as one static text element: its name is the row's accessible
// name ("<title>: <value>") and it reports no children, so the symbol, the
// title and the value are never announced on their own.
class StatusRowAccessible final : public QAccessibleWidget {
public:
    explicit StatusRowAccessible(QWidget* row) : QAccessibleWidget(row, QAccessible::StaticText) {}

    int childCount() const override { return 0; }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
};

// Answers for status rows only. The rows carry no meta-object of their own
// (their class name reads "QWidget"), so the row is recognised by its type;
// installed after the application's own factory, this one is asked first.
QAccessibleInterface* statusRowAccessibleFactory(const QString&, QObject* object) {
    if (auto* row = dynamic_cast<SetupStatusRowWidget*>(object)) return new StatusRowAccessible(row);
    return nullptr;
}

}  // namespace

SetupStatusRowWidget::SetupStatusRowWidget(QWidget* parent) : QWidget(parent) {
    // Widgets exist only once the application does, so its factory is in place.
    static const bool installed = [] {
        QAccessible::installFactory(&statusRowAccessibleFactory);
        return true;
    }();
    (void)installed;
}

}  // namespace orvel::orvel_menu_bar
