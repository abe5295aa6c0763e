// The one test environment of valtro_test_net_parts.
#include "tests/net/net_test_support.h"

namespace {

[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new net_environment);

}  // namespace
