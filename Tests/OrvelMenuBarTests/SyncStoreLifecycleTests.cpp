#include <gtest/gtest.h>

#include "OrvelMenuBar/OrvelMenuBarApp/SyncStore.hpp"
#include "TestSupport/StoreFixture.hpp"

namespace {

}  // namespace
