// The fixture of every test that runs code against the simulated platform: a fresh world and a
// fresh run status before the test, and after it (and after each row of a table that resets the
// world), every handle the code opened closed, each in its proper order.
#ifndef KIVSTOP_TESTS_SIM_WORLD_TEST_H_
#define KIVSTOP_TESTS_SIM_WORLD_TEST_H_

#include <gtest/gtest.h>

#include <string>

#include "processes/processes.h"
#include "sim/console_rows.h"
#include "sim/sim_platform.h"
#include "status/status.h"

// Text as redirected standard error's handle receives it: each line feed after a carriage return.
inline std::string Redirected(const std::string& text) {
  std::string bytes;
  for (char c : text) {
    if (c == '\n') bytes += '\r';
    bytes += c;
  }
  return bytes;
}

// Said where neither gateway service is installed and no gateway window was found.
inline const std::string kNothingOfTheGateway =
    "Neither gateway service is installed (KivCore, KivMedia) and no gateway window was found: "
    "this run stopped nothing. Check that this is the gateway's server, and the names of its "
    "services (sc.exe query state= all lists them).";

// What follows a line naming a gateway service not stopped: the process it was probed in (path
// empty: its program's path unknown), and the guide's section.
inline std::string RunsInProcess(unsigned long id, const std::string& path) {
  return ". It runs in process " + std::to_string(id) + " (" +
         (path.empty() ? std::string("program path unknown") : "\"" + path + "\"") +
         "): stop it before the upgrade as OPERATING.md, \"A service that will not stop\", says "
         "(disable it first, or Windows may start it again once its process is ended).";
}

// A gateway window's program as a line still naming the window gives it: "<pid> (<path>)" and the
// command that ends it. The n-th window a test adds runs as process 5000 + 4n, from
// C:\Program Files\Kiv\window<n>.exe; known: the run held that process open and read its path.
inline std::string WindowProgram(std::size_t n, bool known = true) {
  const std::string pid = std::to_string(5000 + 4 * n);
  const std::string name = "window" + std::to_string(n) + ".exe";
  if (!known) {
    return pid + " (program path unknown). End it once you are sure it is the gateway's " +
           "(tasklist /FI \"PID eq " + pid + "\" names its program): taskkill /F /PID " + pid;
  }
  return pid + " (\"C:\\Program Files\\Kiv\\" + name +
         "\"). End it once you are sure it is the gateway's: taskkill /F /FI \"PID eq " + pid +
         "\" /FI \"IMAGENAME eq " + name + "\"";
}
// Why the window is still open, as its line says it, and its program.
inline std::string DidNotClose(std::size_t n) {
  return " is still open: it did not close when asked (it may be asking to save its work). Close "
         "its program by hand: process " +
         WindowProgram(n);
}
inline std::string DidNotAnswer(std::size_t n) {
  return " is still open: it did not answer within 5 seconds (its program may be hung). Its "
         "program is process " +
         WindowProgram(n);
}

// The console's summary without its last line, the verdict, which must be there.
inline std::string BeforeTheVerdict(const std::string& screen) {
  const std::size_t at = screen.rfind("\nUpgrade: ");
  EXPECT_NE(at, std::string::npos) << screen;
  return at == std::string::npos ? screen : screen.substr(0, at);
}

// What a console of the given width shows after kivstop wrote the notice (which fits in a row of
// any console the width is given for here) and then the lines.
inline std::string WrappedScreenOf(const std::string& text, unsigned width) {
  return sim::ScreenOf(Wrapped(text, width), width);
}

class SimulatedWorldTest : public ::testing::Test {
 protected:
  void SetUp() override { sim::Reset(); }
  void TearDown() override {
    ReleaseProcessWatch(watch);
    ExpectHandlesClosed("at the end");
  }

  // Checks the row just run, then gives the next row a fresh world and status.
  void NextRow(const std::string& row) {
    ReleaseProcessWatch(watch);
    ExpectHandlesClosed(row);
    sim::Reset();
    status = Status();
    watch = ProcessWatch{};
  }

  // The index of the first logged call that begins with the prefix; a call that is not there
  // fails the test (an order compared with a missing call would prove nothing).
  static int CallAt(const std::string& prefix) {
    const int index = sim::FirstCall(prefix);
    EXPECT_GE(index, 0) << "no call begins with \"" << prefix << "\"";
    return index;
  }

  Status status;
  // The run's gateway processes, as the window closer and the services note them; a test of those
  // alone has its handles closed at its end.
  ProcessWatch watch = {};

 private:
  void ExpectHandlesClosed(const std::string& when) {
    EXPECT_EQ(sim::world().open_handles, 0) << "every handle opened is closed, " << when;
    for (const std::string& misuse : sim::world().misuse) ADD_FAILURE() << misuse << ", " << when;
  }
};

#endif  // KIVSTOP_TESTS_SIM_WORLD_TEST_H_
