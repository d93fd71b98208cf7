#pragma once

#include <QString>

#include <string_view>

class QLabel;
class QWidget;

namespace orvel::orvel_menu_bar {

// Texts that come from outside the program (project and file names, worker
// errors, manifest fields, hook texts) drawn as written: never as markup, a
// link or a keyboard shortcut.

// A UTF-8 text as a Qt string, every well-formed character kept (a leading
// byte order mark too) but U+009C STRING TERMINATOR, which Qt would take
// for the end of what to draw; it and ill-formed sequences are replaced,
// never dropped whole.
// Drawn through orvel_design::shownWhole: a text holding right-to-left text
// or directional formatting characters comes back as a directional isolate.
QString utf8(std::string_view text);

// The same conversion for the text of a field the user edits, which is read
// back as the user's own: no isolate is added.
QString utf8ForEditing(std::string_view text);

// A label that shows its text as plain text: no markup, no links, no
// selection.
QLabel* makePlainLabel(QWidget* parent, const QString& text = QString());

// The text for a button or menu action: every "&" doubled, so that it shows
// as written instead of marking a shortcut. From bytes, converted as utf8
// does; a Qt string is expected to come from utf8.
QString buttonText(std::string_view outside);
QString buttonText(const QString& outside);

}  // namespace orvel::orvel_menu_bar
