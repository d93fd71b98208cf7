#include "OrvelMenuBar/EncryptDriveView/RecoveryWordField.hpp"

#include <QFont>
#include <QLineEdit>
#include <QString>

#include <exception>
#include <utility>

#include "OrvelDesign/OrvelType.hpp"
#include "OrvelMenuBar/EncryptDriveView/PasteBlockedTextField.hpp"
#include "Platform/Unicode/Unicode.hpp"

namespace orvel::orvel_menu_bar {

namespace {

// Whether `now` has more than one character more than `before`. Texts that
// cannot be counted (never the case for what a text field holds) count as
// grown, so the edit is undone.
bool growsByMoreThanOne(const std::string& before, const std::string& now) {
    try {
        return platform::unicode::graphemeCount(now) > platform::unicode::graphemeCount(before) + 1;
    } catch (const std::exception&) {
        return true;
    }
}

}  // namespace

RecoveryWordField::Coordinator::Coordinator(Binding text, QObject* parent) : QObject(parent), text(std::move(text)) {}

void RecoveryWordField::Coordinator::controlTextDidChange(QObject* control) const {
    auto* field = qobject_cast<QLineEdit*>(control);
    if (field == nullptr) return;
    const std::string now = field->text().toStdString();
    const std::string before = text.get ? text.get() : std::string();
    if (growsByMoreThanOne(before, now)) {
        field->setText(QString::fromStdString(before));
        return;
    }
    if (text.set) text.set(now);
}

RecoveryWordField::RecoveryWordField(Binding text, std::string label) : text(std::move(text)), label(std::move(label)) {}

std::unique_ptr<RecoveryWordField::Coordinator> RecoveryWordField::makeCoordinator() const {
    return std::make_unique<Coordinator>(text);
}

PasteBlockedTextField* RecoveryWordField::makeView(QWidget* parent) const {
    auto* field = new PasteBlockedTextField(QString::fromStdString(text.get ? text.get() : std::string()), parent);
    Coordinator* coordinator = makeCoordinator().release();
    coordinator->setParent(field);
    // Edits by the user only: a text set by the program (the binding's word
    // given back) is no edit.
    QObject::connect(field, &QLineEdit::textEdited, coordinator,
                     [coordinator, field] { coordinator->controlTextDidChange(field); });
    const QString name = QString::fromStdString(label);
    field->setPlaceholderText(name);
    QFont font = orvel_design::OrvelType::monoBody();
    font.setWeight(QFont::Normal);
    field->setFont(font);
    field->setAccessibleName(name);
    return field;
}

void RecoveryWordField::updateView(PasteBlockedTextField& field) const {
    const QString word = QString::fromStdString(text.get ? text.get() : std::string());
    if (field.text() != word) field.setText(word);
}

}  // namespace orvel::orvel_menu_bar
