#pragma once

namespace orvel::trusted_ipc {

// Whether a consumer's memory of what it consumed survives the process
// (`durableTransactional`) or dies with it (`volatileProcessLocal`).
enum class TrustedConsumeDurability {
    durableTransactional,
    volatileProcessLocal,
};

}  // namespace orvel::trusted_ipc
