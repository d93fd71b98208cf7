#include "Quillbank/DaemonService.hpp"

#include "OrvelSyncModel/Launch/DaemonLoginItem.hpp"

namespace orvel::quillbank::DaemonService {

const std::string& workerLabel() {
  static const std::string label{sync_model::DaemonLoginItem::label};
  return label;
}

}  // namespace orvel::quillbank::DaemonService
