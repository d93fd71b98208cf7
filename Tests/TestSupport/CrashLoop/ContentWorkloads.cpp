#include "TestSupport/CrashLoop/CrashLoopWorkload.hpp"

namespace orvel::test_support::crash_loop {

std::vector<Workload> contentWorkloads() { return {}; }

}  // namespace orvel::test_support::crash_loop
