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

bool IsNtFamily() {
  unsigned long family = 0;
  return platform::QueryPlatformFamily(&family) && family == platform::kPlatformFamilyNt;
}

ProbeResult Probe(const char* name, unsigned long* state) {
  if (!IsNtFamily()) return ProbeResult::kNotNtFamily;
  const ScopedServiceHandle manager(platform::OpenServiceManager(platform::kManagerAllAccess));
  if (!manager) return ProbeResult::kManagerRefused;
  const ScopedServiceHandle service(
      platform::OpenNamedService(manager.get(), name, platform::kServiceAllAccess));
  if (!service) return ProbeResult::kNotOpened;
  if (!platform::QueryServiceState(service.get(), state)) return ProbeResult::kStateUnreadable;
  return *state == platform::kServiceRunning ? ProbeResult::kRunning : ProbeResult::kNotRunning;
}

StopOutcome StopAndWait(const char* name, Status& status, unsigned long* state) {
  const ScopedServiceHandle manager(platform::OpenServiceManager(platform::kManagerAllAccess));
  if (!manager) return StopOutcome::kCouldNotOpen;
  const ScopedServiceHandle service(
      platform::OpenNamedService(manager.get(), name, platform::kServiceAllAccess));
  if (!service) return StopOutcome::kCouldNotOpen;

  // Polled whether or not the service accepted the control.
  platform::SendServiceControl(service.get(), platform::kControlStop);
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
  const ProbeResult result = Probe(name, &state);
  // The handles are closed by now.
  ReportServiceProbed(status, name, result, state);
  return result == ProbeResult::kRunning;
}

void StopServiceAndWait(const char* name, Status& status) {
  unsigned long state = 0;
  const StopOutcome outcome = StopAndWait(name, status, &state);
  // The handles are closed by now: what the operator reads next never waits on them.
  ReportStopOutcome(status, name, outcome, state);
}
