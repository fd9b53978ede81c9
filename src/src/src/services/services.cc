#include "services/services.h"

#include "platform/platform.h"

namespace {

constexpr unsigned kPollIntervalMs = 1000;
constexpr int kMaxPollSleeps = 120;  // about two minutes per service

// Owns one service-manager or service handle. Declared manager first, service second, so the
// service handle is always closed before the manager it came from.
class ScopedServiceHandle {
 public:
  explicit ScopedServiceHandle(platform::ServiceHandle handle) : handle_(handle) {}
  ~ScopedServiceHandle() {
    if (handle_ != nullptr) platform::ReleaseServiceHandle(handle_);
  }
  ScopedServiceHandle(const ScopedServiceHandle&) = delete;
  ScopedServiceHandle& operator=(const ScopedServiceHandle&) = delete;

  platform::ServiceHandle get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  platform::ServiceHandle handle_;
};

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
