#include "driver/shutdown_sequence.h"

#include "driver/accounts.h"
#include "driver/folder_check.h"
#include "driver/restart_script.h"
#include "driver/run_lock.h"
#include "processes/processes.h"
#include "services/services.h"
#include "status/status.h"
#include "upgrade_check/upgrade_check.h"
#include "window_closer/window_closer.h"

const GatewayService GatewayServiceList[2] = {
    {"KivCore", "net start KivCore\r\n"},
    {"KivMedia", "net start KivMedia\r\n"},
};

namespace {

// Written through the text-mode standard error, so its bytes end CR CR LF.
constexpr char kNotice[] = "Stopping Kiv Messaging Suite services...\r\n";
constexpr std::size_t kServiceCount = sizeof GatewayServiceList / sizeof *GatewayServiceList;

void NameLockPassedOver(const RunLock& lock, Status& status) {
  if (lock.not_a_mutex) {
    ReportRunLockNotAMutex(status, lock.name);
    return;
  }
  const bool made_by_known = lock.maker == LockMaker::kOther;
  platform::WideChar name[kAccountNameCapacity];
  if (made_by_known) NameAccount(lock.made_by, name);
  ReportRunLockPassedOver(status, lock.name, made_by_known ? name : nullptr);
}

}  // namespace

int RunShutdownSequence() {
  // First of all: a system call that loads a library by bare name must not find a planted one
  // beside the executable. Where the call is missing, the search stays as it was.
  (void)platform::SearchLibrariesInSystemFolderOnly();
  Status status;
  StartStatus(status, kNotice);

  RunAccounts accounts;
  RunLock lock;
  const ScopedMutex mutex(OpenRunMutex(lock));
  const RunClaim claim = ClaimRun(mutex.get(), lock);
  ReportRunUser(status, RunUser(accounts));
  if (claim == RunClaim::kOtherRun) {
    operator_lines::OtherRuns runs;
    FindOtherRuns(runs);
    ReportOtherRunUnderWay(status, runs);
    FinishStatus(status);
    return 0;
  }
  if (claim == RunClaim::kPassedOver) NameLockPassedOver(lock, status);
  const ScopedOwnership ownership(claim == RunClaim::kThisRun ? mutex.get() : nullptr);

  // Before any file is touched: the folder the restart script goes in, held to the run's end.
  FolderCheck folder;
  const ScopedFolder held_folder(CheckExecutableFolder(folder, status));
  ReportRunBegun(status, FolderNamed(folder));

  static ProcessWatch watch;  // large; one run, one thread
  watch = ProcessWatch{};
  // A window's folder is looked at only where it would pass the check of kivstop's own.
  watch.only_administrators_may_change = OnlyAdministratorsMayChange;
  const ScopedProcessWatch watching(&watch);
  CloseGatewayWindows(status, watch);

  RestartScript script;
  ResetRestartScript(script, accounts, status);

  bool stopped[kServiceCount] = {};
  bool not_installed[kServiceCount] = {};
  for (std::size_t i = 0; i < kServiceCount; ++i) {
    const GatewayService& service = GatewayServiceList[i];
    unsigned long process_id = 0;
    if (!IsServiceRunning(service.name, status, watch, &process_id, &not_installed[i])) continue;
    // Recorded on the strength of the probe alone, and before the stop: a run cut short during
    // the wait still leaves the line that starts the service again.
    RecordRestartLine(script, service.name, service.restart_line, status);
    stopped[i] = StopServiceAndWait(service.name, process_id, status, watch);
  }
  for (std::size_t i = 0; i < kServiceCount; ++i) {
    if (stopped[i]) RecheckStoppedService(GatewayServiceList[i].name, status, watch);
  }
  WaitForGatewayProcesses(watch, status);
  static upgrade_check::UpgradeCheck upgrade;  // large; one run, one thread
  // A service its probe found not installed is not asked whether it is marked for deletion: it
  // could be only if it were installed and deleted again, while held, within this run, before the
  // upgrade has begun. Where none is installed, the service manager is not opened a third time.
  const char* installed[kServiceCount];
  std::size_t installed_count = 0;
  for (std::size_t i = 0; i < kServiceCount; ++i) {
    if (!not_installed[i]) installed[installed_count++] = GatewayServiceList[i].name;
  }
  static_assert(upgrade_check::kAccountNameCapacity == kAccountNameCapacity, "one account name");
  upgrade.accounts = {IsAdministratorsOrSystem, NameAccount};
  CheckUpgradeWay(upgrade, watch, installed, installed_count, status);
  NameEarlierLinesNotWrittenAgain(script, status);
  FinishStatus(status);
  return 0;
}
