#include "driver/run_lock.h"

namespace {

// The machine's name reaches every session (a console and a remote one alike); where it is
// refused, the session's own still keeps one session's runs apart.
constexpr char kGlobalRunMutex[] = "Global\\KivstopGatewayShutdown";
constexpr char kLocalRunMutex[] = "Local\\KivstopGatewayShutdown";

// The descriptor a run makes its mutex with, self-relative: owner and group left to the token
// (an elevated run's objects are owned by Administrators), and a DACL that lets Administrators and
// SYSTEM hold it, and every other account only read who made it. Anyone allowed to wait on it
// could keep it open past the run and take it when the run ends: an administrators' lock held by
// someone else.
alignas(8) constexpr unsigned char kRunLockDescriptor[] = {
    1, 0, 0x04, 0x80,                    // revision; SE_DACL_PRESENT | SE_SELF_RELATIVE
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // no owner, group or SACL given
    20, 0, 0, 0,                         // the DACL, right after this header
    2, 0, 72, 0, 3, 0, 0, 0,             // ACL_REVISION, 72 bytes, 3 entries
    // ACCESS_ALLOWED_ACE, MUTEX_ALL_ACCESS, S-1-5-32-544 (Administrators)
    0, 0, 24, 0, 0x01, 0x00, 0x1F, 0x00, 1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 0x02, 0, 0,
    // ACCESS_ALLOWED_ACE, MUTEX_ALL_ACCESS, S-1-5-18 (SYSTEM)
    0, 0, 20, 0, 0x01, 0x00, 0x1F, 0x00, 1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0,
    // ACCESS_ALLOWED_ACE, READ_CONTROL, S-1-1-0 (Everyone)
    0, 0, 20, 0, 0x00, 0x00, 0x02, 0x00, 1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
static_assert(sizeof kRunLockDescriptor == 20 + 72, "the header and the DACL");

// Who made the lock: a run (Administrators, SYSTEM, this run's account), another account, nobody
// that can be read (Wine's kernel objects carry no owner; a call this Windows lacks), or it
// refuses this run even that look.
enum class LockMaker { kRun, kOther, kUnknown, kRefused };

LockMaker ReadLockMaker(platform::MutexHandle mutex, RunLock& lock, RunAccounts& accounts) {
  unsigned long error = 0;
  // A handle opened only to wait carries no READ_CONTROL: one more, for the look.
  const ScopedMutex reader(lock.can_read_owner ? nullptr
                                               : platform::OpenMutexToReadOwner(lock.name, &error));
  if (!lock.can_read_owner && !reader) {
    return error == platform::kErrorAccessDenied ? LockMaker::kRefused : LockMaker::kUnknown;
  }
  bool has_owner = false;
  const platform::MutexHandle handle = lock.can_read_owner ? mutex : reader.get();
  if (platform::ReadMutexOwner(handle, &has_owner, &lock.made_by) != 0 || !has_owner) {
    return LockMaker::kUnknown;
  }
  lock.made_by_known = true;
  return IsRunsOwn(lock.made_by, accounts) ? LockMaker::kRun : LockMaker::kOther;
}

}  // namespace

void ReleaseOwnership(platform::MutexHandle mutex) { (void)platform::ReleaseMutexOwnership(mutex); }

platform::MutexHandle OpenRunMutex(RunLock& lock) {
  unsigned long error = 0;
  lock.name = kGlobalRunMutex;
  platform::MutexHandle mutex =
      platform::CreateGuardedMutex(kGlobalRunMutex, kRunLockDescriptor, &lock.existed, &error);
  lock.can_read_owner = mutex != nullptr;
  if (mutex != nullptr || error != platform::kErrorAccessDenied) return mutex;
  // Refused: either this account may not make names for the whole machine, or the mutex is there
  // and grants this run less than full access (a run with other rights made it). Asked only to
  // wait on it, Windows tells which. A mutex that is there but kept from this run even so is
  // another run's, under way, if a run made it at all.
  lock.existed = true;
  mutex = platform::OpenNamedMutex(kGlobalRunMutex, &error);
  if (mutex != nullptr) return mutex;
  if (error == platform::kErrorAccessDenied) {
    lock.held_elsewhere = true;
    return nullptr;
  }
  lock.existed = false;
  lock.name = kLocalRunMutex;
  mutex = platform::CreateGuardedMutex(kLocalRunMutex, kRunLockDescriptor, &lock.existed, &error);
  lock.can_read_owner = mutex != nullptr;
  return mutex;
}

// A mutex that cannot be created or waited on does not stop the run: it goes on as it did before
// runs kept out of each other's way. Refusing would leave the gateway running into the upgrade
// for the want of a guard against a rare mistake. Nor does a lock that no run made: whoever made
// it would otherwise keep every run from stopping the gateway.
RunClaim ClaimRun(platform::MutexHandle mutex, RunLock& lock, RunAccounts& accounts) {
  if (lock.existed) {
    const LockMaker maker = ReadLockMaker(mutex, lock, accounts);
    if (maker == LockMaker::kOther || maker == LockMaker::kRefused) return RunClaim::kPassedOver;
  }
  if (lock.held_elsewhere) return RunClaim::kOtherRun;
  if (mutex == nullptr) return RunClaim::kUnknown;
  const unsigned long result = platform::WaitForMutex(mutex, 0);
  // An abandoned mutex was held by a run that ended without releasing it (killed, or its session
  // closed): no run is under way, and this one owns it now.
  if (result == platform::kWaitObject0 || result == platform::kWaitAbandoned) {
    return RunClaim::kThisRun;
  }
  return result == platform::kWaitTimeout ? RunClaim::kOtherRun : RunClaim::kUnknown;
}
