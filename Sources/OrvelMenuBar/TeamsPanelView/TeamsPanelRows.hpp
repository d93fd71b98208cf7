#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QLabel>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "OrvelDesign/OrvelColors.hpp"
#include "OrvelDesign/OrvelMetrics.hpp"
#include "OrvelSyncModel/Teams/SharedFolderSummary.hpp"

class QFont;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

namespace orvel::orvel_menu_bar {

// The pieces the teams panel's lists and sections share.

// The width of the leading icon column of the panel's rows.
inline constexpr int teamsRowIconWidth = static_cast<int>(orvel_design::OrvelMetrics::rowIconWidth);

// Colours are tokens: each widget painted with one keeps its token and takes
// its value again from the application's palette whenever the panel's
// palette changes (a light or dark theme), through reapplyColorTokens.

// Paints the widget's texts in the token's colour.
void setColorToken(QWidget& widget, orvel_design::OrvelColor token);
// The token a widget's texts are painted in, when one was set.
std::optional<orvel_design::OrvelColor> colorTokenOf(const QWidget& widget);
// A plain-text label in `font` and the secondary style (the secondary text
// token), wrapping unless `wraps` is false.
QLabel* makeTeamsSecondaryLabel(QWidget* parent, const QFont& font, bool wraps = true);
// A symbol drawn in the token's colour in a frame `width` wide, drawing only
// (no element for assistive tools). Its "symbolName" property names it.
QLabel* makeTeamsSymbol(QWidget* parent, std::string_view symbol, orvel_design::OrvelColor token, int points,
                        int width = teamsRowIconWidth);
// The token a symbol label is drawn in.
std::optional<orvel_design::OrvelColor> symbolTokenOf(const QLabel& label);
// Gives a button the symbol as its icon, in the token's colour (none: the
// palette's text colour as each state draws it).
void setTeamsIcon(QAbstractButton& button, std::string_view symbol,
                  std::optional<orvel_design::OrvelColor> token = std::nullopt);
// Paints every widget below `root` (and `root`) that has a token again.
void reapplyColorTokens(QWidget& root);

// Keeps Return and Enter in a text field: typing them starts nothing, and
// no default button of the window hears them.
void keepReturnInField(QLineEdit& field);

// A small indeterminate progress indicator and a message in the caption
// font, secondary style. One element for assistive tools, named by the
// message.
class TeamsProgressRow final : public QWidget {
public:
    TeamsProgressRow(std::string_view message, QWidget* parent);
    QLabel* messageLabel() const noexcept { return message_; }

private:
    QLabel* message_ = nullptr;
};

// A message beside the attention symbol, in the caption font and the
// critical colour, wrapping onto as many lines as it needs. One element,
// named by the message.
class TeamsErrorLabel final : public QWidget {
public:
    explicit TeamsErrorLabel(QWidget* parent);
    void setMessage(const std::string& message);
    QLabel* messageLabel() const noexcept { return message_; }

private:
    QLabel* message_ = nullptr;
};

// The error label with a message, flexible space, then "Retry", which is
// disabled while the model is busy and runs `retry` when clicked.
class TeamsFailureRow final : public QWidget {
public:
    TeamsFailureRow(std::function<void()> retry, QWidget* parent);
    void present(const std::string& message, bool busy);
    TeamsErrorLabel* errorLabel() const noexcept { return error_; }
    QPushButton* retryButton() const noexcept { return retry_; }

private:
    TeamsErrorLabel* error_ = nullptr;
    QPushButton* retry_ = nullptr;
};

// A plain-text label for a name from the coordinator (a folder's, a
// member's address or account id) that never widens the panel or pushes
// the controls beside it out of sight. Wrapping, it takes as many lines as
// the text needs, broken between words where it can and inside a word too
// long for a line; on one line, it cuts the text to its width with an
// ellipsis at the end or in the middle. `fullText()` is the whole text,
// which assistive tools read; `text()` is the text as shown (wrapped lines
// joined by line breaks).
class TeamsNameLabel final : public QLabel {
public:
    enum class Fit { wrap, cutAtEnd, cutInMiddle };

    TeamsNameLabel(Fit fit, QWidget* parent);

    void setFullText(const QString& text);
    const QString& fullText() const noexcept { return full_; }
    Fit fit() const noexcept { return fit_; }

    QSize minimumSizeHint() const override;
    QSize sizeHint() const override;
    bool hasHeightForWidth() const override { return fit_ == Fit::wrap; }
    int heightForWidth(int width) const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    // The wrapped lines of the text at a width of its contents.
    QStringList lines(int width) const;
    void refit();

    Fit fit_;
    QString full_;
    // The width the layout gave the label last; 0 before any.
    int givenWidth_ = 0;
    bool geometryPosted_ = false;
};

// One shared folder of the folder list: a plain button, the whole of its
// rectangle clickable, showing the folder symbol, the name with the "Shared"
// badge, the role and member count, and a chevron while selected, on the
// accent colour at a low opacity while selected. One element for assistive
// tools, a button named by the folder's spoken label, selected while the
// folder is.
class TeamsFolderRow final : public QAbstractButton {
public:
    // The background's opacity over the accent colour while selected.
    static constexpr double selectedOpacity = 0.12;
    static constexpr int cornerRadius = 6;

    explicit TeamsFolderRow(QWidget* parent);

    void present(const sync_model::SharedFolderSummary& folder, bool selected);
    const std::string& folderId() const noexcept { return folderId_; }
    bool isSelected() const noexcept { return selected_; }

    TeamsNameLabel* nameLabel() const noexcept { return name_; }
    QLabel* sharedLabel() const noexcept { return shared_; }
    QLabel* sharedSymbol() const noexcept { return sharedSymbol_; }
    QLabel* subtitleLabel() const noexcept { return subtitle_; }
    QLabel* folderSymbol() const noexcept { return symbol_; }
    QLabel* chevron() const noexcept { return chevron_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::string folderId_;
    bool selected_ = false;
    bool drawn_ = false;
    sync_model::SharedFolderSummary shown_;
    QLabel* symbol_ = nullptr;
    TeamsNameLabel* name_ = nullptr;
    QLabel* sharedSymbol_ = nullptr;
    QLabel* shared_ = nullptr;
    QLabel* subtitle_ = nullptr;
    QLabel* chevron_ = nullptr;
};

// Sets a label's text only when it differs (a label relays itself out on
// every set).
void setLabelText(QLabel& label, const QString& text);

}  // namespace orvel::orvel_menu_bar
