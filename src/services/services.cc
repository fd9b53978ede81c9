#include "services/services.h"

#include "platform/platform.h"
#include "platform/scoped_handle.h"
#include "status/status.h"

namespace {

constexpr unsigned kPollIntervalMs = 1000;
constexpr int kMaxPollSleeps = 120;  // about two minutes per service
constexpr int kPollIntervalSeconds = static_cast<int>(kPollIntervalMs / 1000);

using ScopedServiceHandle =
    platform::ScopedHandle<platform::ServiceHandle, platform::ReleaseServiceHandle>;

ProbeResult Probe(const char* name, unsigned long* state, unsigned long* error) {
  // A failed version query says nothing of the family: it is named, not taken for another one.
  unsigned long family = 0;
  if (!platform::QueryPlatformFamily(&family)) return ProbeResult::kVersionUnknown;
  if (family != platform::kPlatformFamilyNt) return ProbeResult::kNotNtFamily;
  const ScopedServiceHandle manager(platform::OpenServiceManager(platform::kManagerAllAccess));
  if (!manager) return ProbeResult::kManagerRefused;
  const ScopedServiceHandle service(
      platform::OpenNamedService(manager.get(), name, platform::kServiceAllAccess, error));
  if (!service) {
    return *error == platform::kErrorServiceDoesNotExist ? ProbeResult::kNotInstalled
                                                         : ProbeResult::kNotOpened;
  }
  if (!platform::QueryServiceState(service.get(), state)) return ProbeResult::kStateUnreadable;
  return *state == platform::kServiceRunning ? ProbeResult::kRunning : ProbeResult::kNotRunning;
}

StopOutcome StopAndWait(const char* name, Status& status, unsigned long* state) {
  const ScopedServiceHandle manager(platform::OpenServiceManager(platform::kManagerAllAccess));
  if (!manager) return StopOutcome::kCouldNotOpen;
  unsigned long error = 0;
  const ScopedServiceHandle service(
      platform::OpenNamedService(manager.get(), name, platform::kServiceAllAccess, &error));
  if (!service) return StopOutcome::kCouldNotOpen;

  if (!platform::SendServiceControl(service.get(), platform::kControlStop, &error)) {
    DependentServices dependents = {};
    const bool dependents_running = error == platform::kErrorDependentServicesRunning;
    if (dependents_running) {
      dependents.listed = platform::ListDependentServices(service.get(), platform::kServiceActive,
                                                          dependents.names, kDependentsNamed);
    }
    ReportStopRefused(status, name, error, dependents_running ? &dependents : nullptr);
  }
  // Polled whether or not the service took the control: it may stop all the same.
  for (int sleeps = 0;; ++sleeps) {
    if (!platform::QueryServiceState(service.get(), state)) return StopOutcome::kStateUnreadable;
    if (*state == platform::kServiceStopped) return StopOutcome::kStopped;
    if (sleeps == kMaxPollSleeps) return StopOutcome::kStillNotStopped;
    ReportStopWait(status, name, sleeps * kPollIntervalSeconds,
                   kMaxPollSleeps * kPollIntervalSeconds);
    platform::SleepMilliseconds(kPollIntervalMs);
  }
}

}  // namespace

bool IsServiceRunning(const char* name, Status& status) {
  unsigned long state = 0;
  unsigned long error = 0;
  const ProbeResult result = Probe(name, &state, &error);
  // The handles are closed by now.
  ReportServiceProbed(status, name, result, state, error);
  return result == ProbeResult::kRunning;
}

bool StopServiceAndWait(const char* name, Status& status) {
  unsigned long state = 0;
  const StopOutcome outcome = StopAndWait(name, status, &state);
  // The handles are closed by now: what the operator reads next never waits on them.
  ReportStopOutcome(status, name, outcome, state);
  return outcome == StopOutcome::kStopped;
}

void RecheckStoppedService(const char* name, Status& status) {
  unsigned long state = 0;
  unsigned long error = 0;
  const ProbeResult result = Probe(name, &state, &error);
  // The handles are closed by now.
  if (result == ProbeResult::kRunning || result == ProbeResult::kNotRunning) {
    ReportStateAtEnd(status, name, state);
  }
}
