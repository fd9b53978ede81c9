// The fixture of every test that runs code against the simulated platform: a fresh world before
// the test, and after it, every handle the code opened closed, each in its proper order.
#ifndef KIVSTOP_TESTS_SIM_WORLD_TEST_H_
#define KIVSTOP_TESTS_SIM_WORLD_TEST_H_

#include <gtest/gtest.h>

#include "sim/sim_platform.h"

class SimulatedWorldTest : public ::testing::Test {
 protected:
  void SetUp() override { sim::Reset(); }
  void TearDown() override {
    EXPECT_EQ(sim::world().open_handles, 0) << "every handle opened is closed";
    for (const std::string& misuse : sim::world().misuse) ADD_FAILURE() << misuse;
  }
};

#endif  // KIVSTOP_TESTS_SIM_WORLD_TEST_H_
