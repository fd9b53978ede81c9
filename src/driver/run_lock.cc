#include "driver/run_lock.h"

namespace {

// The machine's name reaches every session (a console and a remote one alike); where it is
// refused, the session's own still keeps one session's runs apart.
constexpr char kGlobalRunMutex[] = "Global\\KivstopGatewayShutdown";
constexpr char kLocalRunMutex[] = "Local\\KivstopGatewayShutdown";

}  // namespace

void ReleaseOwnership(platform::MutexHandle mutex) { (void)platform::ReleaseMutexOwnership(mutex); }

platform::MutexHandle OpenRunMutex(bool* held_elsewhere) {
  unsigned long error = 0;
  platform::MutexHandle mutex = platform::CreateNamedMutex(kGlobalRunMutex, &error);
  if (mutex != nullptr || error != platform::kErrorAccessDenied) return mutex;
  // Refused: either this account may not make names for the whole machine, or the mutex is there
  // and belongs to a run with other rights (an elevated run's mutex refuses a filtered one full
  // access). Asked only to wait on it, Windows tells which. Only a run holds it open, so one
  // that is there but kept from this run is another run's, under way.
  mutex = platform::OpenNamedMutex(kGlobalRunMutex, &error);
  if (mutex != nullptr) return mutex;
  if (error == platform::kErrorAccessDenied) {
    *held_elsewhere = true;
    return nullptr;
  }
  return platform::CreateNamedMutex(kLocalRunMutex, &error);
}

// A mutex that cannot be created or waited on does not stop the run: it goes on as it did before
// runs kept out of each other's way. Refusing would leave the gateway running into the upgrade
// for the want of a guard against a rare mistake.
RunClaim ClaimRun(platform::MutexHandle mutex) {
  if (mutex == nullptr) return RunClaim::kUnknown;
  const unsigned long result = platform::WaitForMutex(mutex, 0);
  // An abandoned mutex was held by a run that ended without releasing it (killed, or its session
  // closed): no run is under way, and this one owns it now.
  if (result == platform::kWaitObject0 || result == platform::kWaitAbandoned) {
    return RunClaim::kThisRun;
  }
  return result == platform::kWaitTimeout ? RunClaim::kOtherRun : RunClaim::kUnknown;
}
