#pragma once

// The receipt fixtures live with the shared test support, where the test
// deployment's provisioning writes its receipt with them.
#include "TestSupport/InstalledReceiptTestSupport.hpp"
