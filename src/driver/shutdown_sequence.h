// One run of kivstop, from the notice to the exit status.
#ifndef KIVSTOP_DRIVER_SHUTDOWN_SEQUENCE_H_
#define KIVSTOP_DRIVER_SHUTDOWN_SEQUENCE_H_

#include "driver/restart_script.h"

struct GatewayService {
  const char* name;          // the service's key name as installed
  const char* restart_line;  // appended to the restart script when the service is stopped
};

// The gateway's services, in the order they are stopped and recorded.
extern const GatewayService GatewayServiceList[2];
static_assert(sizeof GatewayServiceList / sizeof *GatewayServiceList <= kRestartLineCapacity,
              "the restart script keeps a line for each service");

// One run, always to the end, each step done before the next:
//  1. the notice, on standard error;
//  2. the run's lock: where another run holds it, that run is named, with the processes it may
//     be, and the run ends here; a lock that no run made, or an object of another kind in its
//     place, is named and passed over;
//  3. the event log hears that the run began, and the executable's folder is read: one others
//     may write to, or that leads elsewhere, is named;
//  4. four sweeps over the desktop's windows (a run that cannot see the desktop is told so), then
//     those still open are named;
//  5. the restart script: its path, the earlier one read (one no run made is named) and deleted;
//  6. for each gateway service in table order: probed; if running, its line is recorded, then it
//     is stopped with a bounded wait;
//  7. each service seen to stop is looked at once more, so one started again is named;
//  8. the processes of the windows asked to close and of the services stopped are waited for,
//     with a bound, and those still running named; then those from the gateway's program
//     folders;
//  9. what still stands in the upgrade's way is named: gateway files in use, file operations
//     pending for the next restart on them, another installation under way, a gateway service
//     marked for deletion;
// 10. the earlier script's lines this run did not write again are named;
// 11. the summary (on a console) and the event log's record of the run's end.
// Always returns 0.
int RunShutdownSequence();

#endif  // KIVSTOP_DRIVER_SHUTDOWN_SEQUENCE_H_
