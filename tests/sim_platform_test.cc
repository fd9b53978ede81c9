// The simulated platform held to the platform's contract where the logic will lean on it.
#include "sim/sim_platform.h"

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "sim/world_test.h"

namespace {

class SimPlatformTest : public SimulatedWorldTest {};

TEST_F(SimPlatformTest, AWaitThatFailsLeavesTheMutexUnowned) {
  sim::world().mutexes["Global\\KivstopGatewayShutdown"].wait_fails = true;
  unsigned long error = 0;
  const platform::MutexHandle mutex =
      platform::CreateNamedMutex("Global\\KivstopGatewayShutdown", &error);
  ASSERT_NE(mutex, nullptr);
  EXPECT_EQ(platform::WaitForMutex(mutex, 0), platform::kWaitFailed);
  EXPECT_EQ(sim::world().mutexes["Global\\KivstopGatewayShutdown"].owned, 0);
  platform::CloseMutex(mutex);
}

}  // namespace
