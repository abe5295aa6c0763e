// The test environment of the net tests that go through the real listener:
// the net environment with the server thread running in this process.
#include "tests/net/net_test_support.h"

namespace {

class server_environment : public net_environment {
public:
    void SetUp() override {
        net_environment::SetUp();
        if (!::testing::Test::HasFatalFailure()) start_server_thread();
    }
    void TearDown() override {
        stop_server_thread();
        net_environment::TearDown();
    }
};

[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new server_environment);

}  // namespace
