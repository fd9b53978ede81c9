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

// What the service manager says of an installed service's process.
struct ServiceProcess {
  unsigned long id;                                       // 0: none
  unsigned long type;                                     // own process, shared...
  platform::WideChar command_line[kCommandLineCapacity];  // read only where it is wanted
};

// One status query gives the state, and the service's process with it (where the system has that
// query).
ProbeResult Probe(const char* name, unsigned long* state, unsigned long* error,
                  ServiceProcess* process, bool command_line) {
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
  // Before Windows 2000 there is no query of the process: the state alone, as before.
  if (!platform::QueryServiceProcess(service.get(), state, &process->id, &process->type)) {
    process->id = 0;
    process->type = 0;
    if (!platform::QueryServiceState(service.get(), state)) return ProbeResult::kStateUnreadable;
  }
  process->command_line[0] = u'\0';
  if (command_line && platform::ServiceCommandLine(service.get(), process->command_line,
                                                   kCommandLineCapacity) == 0) {
    process->command_line[0] = u'\0';
  }
  return *state == platform::kServiceRunning ? ProbeResult::kRunning : ProbeResult::kNotRunning;
}

// The state, and the service's process with it where the system has that query (0 before
// Windows 2000: the state alone, as before).
bool QueryState(platform::ServiceHandle service, unsigned long* state, unsigned long* process_id) {
  unsigned long type = 0;
  if (platform::QueryServiceProcess(service, state, process_id, &type)) return true;
  *process_id = 0;
  return platform::QueryServiceState(service, state);
}

// A service that reports a process other than the one it was probed in has stopped and been
// started again since (by a recovery action, a watchdog, another tool), however fast: a poll may
// never see it stopped.
bool RunsInAnotherProcess(unsigned long probed_process_id, unsigned long process_id) {
  return probed_process_id != 0 && process_id != 0 && process_id != probed_process_id;
}

// process_id: where the service is left running, its process now (a shared host's, or a new one's
// if it was started again meanwhile); 0 otherwise.
StopOutcome StopAndWait(const char* name, unsigned long probed_process_id, Status& status,
                        unsigned long* state, unsigned long* process_id) {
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
    if (!QueryState(service.get(), state, process_id)) return StopOutcome::kStateUnreadable;
    if (*state == platform::kServiceStopped) return StopOutcome::kStopped;
    // Waiting on would only wait out the bound: it runs again, and would not stop on this control.
    if (RunsInAnotherProcess(probed_process_id, *process_id)) return StopOutcome::kStartedAgain;
    if (sleeps == kMaxPollSleeps) return StopOutcome::kStillNotStopped;
    ReportStopWait(status, name, sleeps * kPollIntervalSeconds,
                   kMaxPollSleeps * kPollIntervalSeconds);
    platform::SleepMilliseconds(kPollIntervalMs);
  }
}

}  // namespace

bool IsServiceRunning(const char* name, Status& status, ProcessWatch& watch,
                      unsigned long* process_id, bool* not_installed) {
  unsigned long state = 0;
  unsigned long error = 0;
  static ServiceProcess process;  // large; one run, one thread
  process = ServiceProcess{};
  const ProbeResult result = Probe(name, &state, &error, &process, true);
  // The handles are closed by now.
  if (result == ProbeResult::kRunning || result == ProbeResult::kNotRunning) {
    NoteGatewayProgram(watch, name, process.id, process.type, process.command_line);
    if (result == ProbeResult::kRunning) {
      // Noted before the stop control: once the process ends, its id may be another's.
      WatchServiceProcess(watch, name, process.id, process.type);
    } else {
      // Left as it was found, it is named, and its process with it.
      PassOverProcess(watch, process.id);
    }
  }
  ReportServiceProbed(status, name, result, state, error);
  *process_id = result == ProbeResult::kRunning ? process.id : 0;
  *not_installed = result == ProbeResult::kNotInstalled;
  return result == ProbeResult::kRunning;
}

bool StopServiceAndWait(const char* name, unsigned long probed_process_id, Status& status,
                        ProcessWatch& watch) {
  unsigned long state = 0;
  unsigned long process_id = 0;
  const StopOutcome outcome =
      StopAndWait(name, probed_process_id, status, &state, &process_id);
  // The handles are closed by now: what the operator reads next never waits on them. Named as
  // not stopped, the service's processes are not named again: the one noted at the probe, and the
  // one it runs in now. Started again, it left the process it was probed in, which is waited for as
  // any stopped service's is; its new one is named with it.
  if (outcome == StopOutcome::kStartedAgain) {
    PassOverProcess(watch, process_id);
  } else if (outcome != StopOutcome::kStopped) {
    PassOverServiceProcess(watch, name);
    PassOverProcess(watch, process_id);
  }
  // Not stopped, the service is named with the process it was probed in.
  static platform::WideChar path[1024];  // one run, one thread
  path[0] = u'\0';
  operator_lines::ServiceProcess<platform::WideChar> shown = {0, nullptr};
  if (outcome != StopOutcome::kStopped && outcome != StopOutcome::kStartedAgain) {
    shown.id = ProbedServiceProcess(watch, name, path, sizeof path / sizeof *path);
    shown.path = path[0] != u'\0' ? path : nullptr;
  }
  ReportStopOutcome(status, name, outcome, state, shown);
  return outcome == StopOutcome::kStopped;
}

void RecheckStoppedService(const char* name, Status& status, ProcessWatch& watch) {
  unsigned long state = 0;
  unsigned long error = 0;
  static ServiceProcess process;  // large; one run, one thread
  process = ServiceProcess{};
  const ProbeResult result = Probe(name, &state, &error, &process, false);
  // The handles are closed by now.
  if (result == ProbeResult::kRunning || result == ProbeResult::kNotRunning) {
    // Stopped, or stopping again, it is not named; in any other state it was started again, and
    // is named with its new process.
    if (state != platform::kServiceStopped && state != platform::kServiceStopPending) {
      PassOverProcess(watch, process.id);
    }
    ReportStateAtEnd(status, name, state);
  }
}
