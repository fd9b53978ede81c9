// Probing and stopping the gateway's Windows services through the service control manager.
#ifndef KIVSTOP_SERVICES_SERVICES_H_
#define KIVSTOP_SERVICES_SERVICES_H_

// True only on the NT family, for a service that can be opened with full rights and reports
// the running state. Any failure counts as not running.
bool IsServiceRunning(const char* name);

// Sends the stop control and polls once a second, up to 120 sleeps, until the service reports
// stopped or its status can no longer be read. Says nothing about the outcome.
void StopServiceAndWait(const char* name);

#endif  // KIVSTOP_SERVICES_SERVICES_H_
