#include "Quillbank/DaemonService.hpp"

#include <gtest/gtest.h>

namespace {

TEST(DaemonServiceLabels, WorkerLabelIsTheLoginItemLabel) {
  EXPECT_EQ(orvel::quillbank::DaemonService::workerLabel(), "com.vorne.orvel.daemon");
}

}  // namespace
