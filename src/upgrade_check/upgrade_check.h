// What still stands in the upgrade's way once every gateway process has ended or been named: the
// gateway's program files held by programs outside the gateway, file operations the next restart
// will carry out on them, another installation under way, a gateway service marked for deletion.
// Each would make the upgrade fail, stop, or lose files after it reports success. Nothing here
// changes anything: each file is opened for writing and closed at once, nothing is written, and a
// holder is named, never ended.
//
// Only on the Windows NT family.
#ifndef KIVSTOP_UPGRADE_CHECK_UPGRADE_CHECK_H_
#define KIVSTOP_UPGRADE_CHECK_UPGRADE_CHECK_H_

#include <cstddef>

#include "platform/platform.h"
#include "processes/processes.h"
#include "status/status.h"

namespace upgrade_check {

constexpr std::size_t kInUseKept = 64;     // files in use kept by path, for Restart Manager
constexpr std::size_t kFilesNamed = 8;     // files in use named one by one; the rest counted
constexpr std::size_t kPendingNamed = 8;   // pending file operations named one by one
constexpr std::size_t kWalkPathCapacity = 1024;  // a file's path below a gateway folder

// The gateway's files, as the probe found them.
struct InUseFile {
  platform::WideChar path[kWalkPathCapacity];
  bool left_out;  // the program of a process the run named already
};

// Accounts as the run reads them (the driver's): whether one is Administrators or SYSTEM, and its
// name as the operator knows it.
constexpr std::size_t kAccountNameCapacity = 514;
struct AccountReader {
  bool (*is_administrators_or_system)(const platform::Sid& sid);
  void (*name)(const platform::Sid& sid, platform::WideChar (&name)[kAccountNameCapacity]);
};

// The check's own record of what it looked at and found.
struct UpgradeCheck {
  AccountReader accounts;  // given by the run before the check
  UpgradeTally tally;
  InUseFile in_use[kInUseKept];
  std::size_t in_use_kept;
  bool files_bound_reached;
  bool walk_stopped;  // at one of its bounds (files, folders, entries, time): named
  bool depth_bound_named;
  bool holders_listed;  // Restart Manager answered, and named someone
  platform::RestartHolder holders[platform::kRestartHolderCapacity];
  unsigned holder_count;
  unsigned holders_not_listed;  // Restart Manager's count, where it lists more than there is room for
};

}  // namespace upgrade_check

// Looks, once, at what stands in the upgrade's way, and names each finding the moment it is known.
// watch: the run's record of the gateway's processes, after WaitForGatewayProcesses (its folders,
// and the processes it named); services: the gateway's services' names, less those the run's
// probes found not installed.
void CheckUpgradeWay(upgrade_check::UpgradeCheck& check, const ProcessWatch& watch,
                     const char* const* services, std::size_t service_count, Status& status);

#endif  // KIVSTOP_UPGRADE_CHECK_UPGRADE_CHECK_H_
