#include "OrvelMenuBar/EncryptDriveView/EncryptionDriveRow.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <utility>

#include "OrvelDesign/OrvelColors.hpp"
#include "OrvelDesign/OrvelType.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/HiddenFromAccessibility.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/OutsideText.hpp"
#include "OrvelMenuBar/RepoListView/RepoListView.hpp"
#include "OrvelMenuBar/RepoListView/RowSymbol.hpp"
#include "OrvelMenuBar/RepoListView/WrappingLabel.hpp"
#include "OrvelMenuBar/TimelineScrubberView/ScrubberParts.hpp"
#include "OrvelSyncModel/DirectionalIsolation.hpp"

namespace orvel::orvel_menu_bar {

namespace {

using orvel_design::OrvelColors;
using TextStyle = orvel_design::OrvelType::Style;

// A borderless button as wide as its title and a little room around it, so
// that the title starts under the row's texts instead of in the middle of a
// push button's least width.
class BorderlessTextButton final : public QPushButton {
public:
    static constexpr int padding = 4;

    BorderlessTextButton(const QString& title, QWidget* parent) : QPushButton(title, parent) {
        setFlat(true);
        setAutoDefault(false);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }

    QSize sizeHint() const override {
        return {fontMetrics().horizontalAdvance(text()) + 2 * padding, QPushButton::sizeHint().height()};
    }
    QSize minimumSizeHint() const override { return sizeHint(); }
};

}  // namespace

EncryptionDriveRow::EncryptionDriveRow(sync_model::RepoStatus repoIn, Tier tierIn, Action onEncryptIn,
                                       Action onAddMacIn, Action onRecoverIn, QWidget* parent)
    : QWidget(parent),
      repo(std::move(repoIn)),
      tier(tierIn),
      onEncrypt(std::move(onEncryptIn)),
      onAddMac(std::move(onAddMacIn)),
      onRecover(std::move(onRecoverIn)) {
    setObjectName(QStringLiteral("encryption-drive-row"));
    // Its texts and its button are reached one by one.
    setAccessibleRole(*this, QAccessible::Grouping, false);
    const bool encrypted = tier == Tier::ciphertext;

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(spacing);

    // At the top, beside the title, whatever the name's lines below it.
    symbol_ = makeRowSymbol(this, "drive-symbol", Qt::AlignHCenter | Qt::AlignTop);
    showRowSymbol(*symbol_, encrypted ? encryptedSymbol : plaintextSymbol,
                  OrvelColors::primaryText.resolved(palette()));
    row->addWidget(symbol_, 0, Qt::AlignTop);

    auto* lines = new QVBoxLayout;
    lines->setContentsMargins(0, 0, 0, 0);
    lines->setSpacing(lineSpacing);

    title_ = makePlainLabel(this, utf8(title(tier)));
    title_->setObjectName(QStringLiteral("drive-title"));
    setTextStyle(*title_, TextStyle::body);
    lines->addWidget(title_);

    // The name as the worker reports it: a long one wraps instead of widening
    // the dropdown.
    subtitle_ = makeWrappingLabel(this, orvel_design::OrvelType::caption2());
    subtitle_->setObjectName(QStringLiteral("drive-subtitle"));
    setSecondaryTextStyle(*subtitle_, TextStyle::caption2);
    subtitle_->setText(utf8(subtitle(tier, repo.name)));
    lines->addWidget(subtitle_);

    action_ = new BorderlessTextButton(utf8(encrypted ? addMacTitle : startTitle), this);
    action_->setObjectName(QString::fromLatin1(encrypted ? "add-another-mac" : "start-encryption"));
    setTextStyle(*action_, TextStyle::body);
    action_->setAccessibleName(utf8(encrypted ? addMacAccessibleName(repo.name) : startAccessibleName(repo.name)));
    connect(action_, &QPushButton::clicked, this, [this, encrypted] {
        // A copy: the action may replace this row while it runs.
        if (const Action run = encrypted ? onAddMac : onEncrypt) run();
    });
    auto* actionLine = new QHBoxLayout;
    actionLine->setContentsMargins(0, 0, 0, 0);
    actionLine->setSpacing(spacing);
    actionLine->addWidget(action_, 0, Qt::AlignVCenter);
    actionLine->addStretch(1);
    lines->addLayout(actionLine);

    row->addLayout(lines, 1);
}

std::string_view EncryptionDriveRow::title(Tier tier) {
    return tier == Tier::ciphertext ? encryptedTitle : plaintextTitle;
}

std::string EncryptionDriveRow::subtitle(Tier tier, std::string_view name) {
    // The name set apart, so that what follows it keeps its order.
    std::string text = sync_model::DirectionalIsolation::isolated(name);
    if (tier == Tier::ciphertext) text += encryptedSuffix;
    return text;
}

std::string EncryptionDriveRow::startAccessibleName(std::string_view name) { return "Encrypt " + std::string(name); }

std::string EncryptionDriveRow::addMacAccessibleName(std::string_view name) {
    return "Add another Mac to " + std::string(name);
}

void installEncryptionDriveRow(RepoListViewEnvironment& environment) {
    environment.encryptionDriveRow = [](std::shared_ptr<SyncStore> /*store*/, sync_model::RepoStatus repo,
                                        RepoListViewEnvironment::Tier tier,
                                        RepoListViewEnvironment::DriveRowActions actions,
                                        QWidget* parent) -> QWidget* {
        return new EncryptionDriveRow(std::move(repo), tier, std::move(actions.onEncrypt),
                                      std::move(actions.onAddMac), std::move(actions.onRecover), parent);
    };
}

}  // namespace orvel::orvel_menu_bar
