// Probing and stopping the gateway's Windows services through the service control manager.
#ifndef KIVSTOP_SERVICES_SERVICES_H_
#define KIVSTOP_SERVICES_SERVICES_H_

#include "processes/processes.h"
#include "status/status.h"

// True only on the NT family, for a service that can be opened with full rights and reports
// the running state. Any failure counts as not running; what was found is reported to the
// status (a service manager that refuses full access, or a version query that fails, above all:
// then nothing can be stopped). An installed service's program is noted in watch (the folder of
// the gateway's programs); one left in the state it was found in is named, and so is its process.
// process_id: a running service's process as probed (0: none, or not known before Windows 2000).
// not_installed: true only where the service manager said there is no such service (1060).
bool IsServiceRunning(const char* name, Status& status, ProcessWatch& watch,
                      unsigned long* process_id, bool* not_installed);

// Sends the stop control and polls once a second, up to 120 sleeps, until the service reports
// stopped, reports a process other than probed_process_id (it was stopped and started again
// between two polls: named at once, and not waited for), or its status can no longer be read.
// Reports a control the service would not take (and, when running dependents are the reason,
// which they are), each second waited, and the outcome. True when the service was seen to stop.
// Its process is noted in watch before the stop control; when the service is named as not
// stopped, so is its process, and when named as started again, its new one.
bool StopServiceAndWait(const char* name, unsigned long probed_process_id, Status& status,
                        ProcessWatch& watch);

// For a service this run saw stop: its state, queried once more without any wait, is reported,
// so that one started again meanwhile (a recovery action, a watchdog, another tool) is told.
// Called only for a service StopServiceAndWait saw stop. A service started again is named, and so
// is its new process.
void RecheckStoppedService(const char* name, Status& status, ProcessWatch& watch);

#endif  // KIVSTOP_SERVICES_SERVICES_H_
