#pragma once

#include <QWidget>

#include <functional>
#include <string>
#include <string_view>

#include "OrvelSyncModel/RepoSettings.hpp"
#include "OrvelSyncModel/Presentation/RepoStatus.hpp"

class QLabel;
class QPushButton;

namespace orvel::orvel_menu_bar {

struct RepoListViewEnvironment;

// One project's drive encryption in the dropdown: a lock symbol, whether the
// drive is encrypted, the project's name and the action that fits its tier.
// A plaintext drive offers "Start" (encrypt it); an encrypted one offers
// "Add another Mac". The row keeps no state: the dropdown makes it again when
// the project or its tier changes. `onRecover` is taken from the dropdown but
// no control of the row runs it.
class EncryptionDriveRow final : public QWidget {
public:
    using Tier = sync_model::RepoSettings::EncryptionTier;
    using Action = std::function<void()>;

    EncryptionDriveRow(sync_model::RepoStatus repo, Tier tier, Action onEncrypt, Action onAddMac, Action onRecover,
                       QWidget* parent = nullptr);

    const sync_model::RepoStatus repo;
    const Tier tier;
    const Action onEncrypt;
    const Action onAddMac;
    const Action onRecover;

    static constexpr std::string_view encryptedTitle = "Encrypted \u00b7 end-to-end";
    static constexpr std::string_view plaintextTitle = "Encrypt this Drive";
    static constexpr std::string_view encryptedSuffix = " unlocks automatically on this Mac";
    static constexpr std::string_view startTitle = "Start";
    static constexpr std::string_view addMacTitle = "Add another Mac";
    static constexpr std::string_view encryptedSymbol = "lock.fill";
    static constexpr std::string_view plaintextSymbol = "lock.open";
    static constexpr int spacing = 8;
    static constexpr int lineSpacing = 1;

    // The texts the row shows and speaks for a project named `name` (the
    // subtitle sets the name apart as a directional isolate, so that a name
    // holding a right-to-left override leaves the words after it in order).
    static std::string_view title(Tier tier);
    static std::string subtitle(Tier tier, std::string_view name);
    static std::string startAccessibleName(std::string_view name);
    static std::string addMacAccessibleName(std::string_view name);

    // The lock symbol in the rows' icon column.
    QLabel* symbol() const noexcept { return symbol_; }
    QLabel* titleLabel() const noexcept { return title_; }
    QLabel* subtitleLabel() const noexcept { return subtitle_; }
    // The row's one button: "Start" or "Add another Mac".
    QPushButton* actionButton() const noexcept { return action_; }

private:
    QLabel* symbol_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* subtitle_ = nullptr;
    QPushButton* action_ = nullptr;
};

// Makes the dropdown list an EncryptionDriveRow for each project.
void installEncryptionDriveRow(RepoListViewEnvironment& environment);

}  // namespace orvel::orvel_menu_bar
