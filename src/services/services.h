// Probing and stopping the gateway's Windows services through the service control manager.
#ifndef KIVSTOP_SERVICES_SERVICES_H_
#define KIVSTOP_SERVICES_SERVICES_H_

#include "status/status.h"

// True only on the NT family, for a service that can be opened with full rights and reports
// the running state. Any failure counts as not running; what was found is reported to the
// status (a service manager that refuses full access, or a version query that fails, above all:
// then nothing can be stopped).
bool IsServiceRunning(const char* name, Status& status);

// Sends the stop control and polls once a second, up to 120 sleeps, until the service reports
// stopped or its status can no longer be read. Reports a control the service would not take (and,
// when running dependents are the reason, which they are), each second waited, and the outcome.
// True when the service was seen to stop.
bool StopServiceAndWait(const char* name, Status& status);

// For a service this run saw stop: its state, queried once more without any wait, is reported,
// so that one started again meanwhile (a recovery action, a watchdog, another tool) is told.
// Called only for a service StopServiceAndWait saw stop.
void RecheckStoppedService(const char* name, Status& status);

#endif  // KIVSTOP_SERVICES_SERVICES_H_
