#include "services/services.h"

#include "platform/platform.h"
#include "platform/scoped_handle.h"

namespace {

constexpr unsigned kPollIntervalMs = 1000;
constexpr int kMaxPollSleeps = 120;  // about two minutes per service

using ScopedServiceHandle =
    platform::ScopedHandle<platform::ServiceHandle, platform::ReleaseServiceHandle>;

bool IsNtFamily() {
  unsigned long family = 0;
  return platform::QueryPlatformFamily(&family) && family == platform::kPlatformFamilyNt;
}

}  // namespace

bool IsServiceRunning(const char* name) {
  if (!IsNtFamily()) return false;
  const ScopedServiceHandle manager(platform::OpenServiceManager(platform::kManagerAllAccess));
  if (!manager) return false;
  const ScopedServiceHandle service(
      platform::OpenNamedService(manager.get(), name, platform::kServiceAllAccess));
  if (!service) return false;
  unsigned long state = 0;
  return platform::QueryServiceState(service.get(), &state) && state == platform::kServiceRunning;
}

void StopServiceAndWait(const char* name) {
  const ScopedServiceHandle manager(platform::OpenServiceManager(platform::kManagerAllAccess));
  if (!manager) return;
  const ScopedServiceHandle service(
      platform::OpenNamedService(manager.get(), name, platform::kServiceAllAccess));
  if (!service) return;

  // Polled whether or not the service accepted the control.
  platform::SendServiceControl(service.get(), platform::kControlStop);
  for (int sleeps = 0;; ++sleeps) {
    unsigned long state = 0;
    if (!platform::QueryServiceState(service.get(), &state)) return;
    if (state == platform::kServiceStopped) return;
    if (sleeps == kMaxPollSleeps) return;
    platform::SleepMilliseconds(kPollIntervalMs);
  }
}
