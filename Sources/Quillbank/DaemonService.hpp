#pragma once

#include <string>

namespace orvel::quillbank::DaemonService {

// Label of the worker agent.
const std::string& workerLabel();

}  // namespace orvel::quillbank::DaemonService
