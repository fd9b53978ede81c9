#include "driver/run_lock.h"

#include "driver/accounts.h"
#include "paths/paths.h"

namespace {

// The machine's name reaches every session (a console and a remote one alike); where it is
// refused, the session's own still keeps one session's runs apart.
constexpr char kGlobalRunMutex[] = "Global\\KivstopGatewayShutdown";
constexpr char kLocalRunMutex[] = "Local\\KivstopGatewayShutdown";

// The descriptor a run makes its mutex with, self-relative. Its DACL lets Administrators and
// SYSTEM hold it, and every other account only read who made it: anyone allowed to wait on it
// could keep it open past the run and take it when the run ends, an administrators' lock held by
// someone else. Its owner is Administrators, which an elevated run (or SYSTEM) may name: on
// client Windows an administrator's token would otherwise make the user the owner, and a user's
// lock is no run's. A run not elevated may not name it (the token has Administrators for denying
// only) and makes its lock with the token's owner: it then keeps no elevated run out, and one
// that meets it says so.
struct LockDescriptor {
  unsigned char header[20];
  unsigned char dacl[72];
  unsigned char owner[16];
};
static_assert(sizeof(LockDescriptor) == 20 + 72 + 16, "the header, the DACL and the owner");

constexpr LockDescriptor Descriptor(bool owned_by_administrators) {
  const unsigned char owner_at = owned_by_administrators ? 20 + 72 : 0;
  return {
      {1, 0, 0x04, 0x80,              // revision; SE_DACL_PRESENT | SE_SELF_RELATIVE
       owner_at, 0, 0, 0,             // the owner, after the DACL; or none: the token's
       0, 0, 0, 0, 0, 0, 0, 0,        // no group or SACL given
       20, 0, 0, 0},                  // the DACL, right after this header
      {2, 0, 72, 0, 3, 0, 0, 0,       // ACL_REVISION, 72 bytes, 3 entries
       // ACCESS_ALLOWED_ACE, MUTEX_ALL_ACCESS, S-1-5-32-544 (Administrators)
       0, 0, 24, 0, 0x01, 0x00, 0x1F, 0x00, 1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 0x02, 0, 0,
       // ACCESS_ALLOWED_ACE, MUTEX_ALL_ACCESS, S-1-5-18 (SYSTEM)
       0, 0, 20, 0, 0x01, 0x00, 0x1F, 0x00, 1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0,
       // ACCESS_ALLOWED_ACE, READ_CONTROL, S-1-1-0 (Everyone)
       0, 0, 20, 0, 0x00, 0x00, 0x02, 0x00, 1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0},
      // S-1-5-32-544 (Administrators)
      {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 0x02, 0, 0}};
}
alignas(8) constexpr LockDescriptor kOwnedByAdministrators = Descriptor(true);
alignas(8) constexpr LockDescriptor kOwnedAsTheTokenSays = Descriptor(false);

// A lock that vanishes between two looks belonged to a run that just ended: the run starts over,
// and makes it. Only a program that makes and closes the name without pause meets this twice.
constexpr int kLookAttempts = 3;

// Makes the mutex, or opens the one there with every right; null when neither could be done.
platform::MutexHandle Make(const char* name, RunLock& lock, unsigned long* error) {
  lock.name = name;
  platform::MutexHandle mutex =
      platform::CreateGuardedMutex(name, &kOwnedByAdministrators, &lock.existed, error);
  if (mutex == nullptr && *error == platform::kErrorInvalidOwner) {
    mutex = platform::CreateGuardedMutex(name, &kOwnedAsTheTokenSays, &lock.existed, error);
  }
  lock.can_read_owner = mutex != nullptr;
  lock.not_a_mutex = mutex == nullptr && *error == platform::kErrorInvalidHandle;
  return mutex;
}

// Who made the lock; kUnread with *vanished when it was gone by the time of the look.
LockMaker ReadLockMaker(platform::MutexHandle mutex, RunLock& lock, bool* vanished) {
  unsigned long error = 0;
  // A handle opened only to wait, or none, carries no READ_CONTROL: one more, for the look.
  const ScopedMutex reader(lock.can_read_owner ? nullptr
                                               : platform::OpenMutexToReadOwner(lock.name, &error));
  if (!lock.can_read_owner && !reader) {
    *vanished = error == platform::kErrorFileNotFound;
    return LockMaker::kUnread;
  }
  bool has_owner = false;
  const platform::MutexHandle handle = lock.can_read_owner ? mutex : reader.get();
  const unsigned long result = platform::ReadMutexOwner(handle, &has_owner, &lock.made_by);
  if (result == platform::kErrorCallNotImplemented || (result == 0 && !has_owner)) {
    return LockMaker::kNoOwners;
  }
  if (result != 0) return LockMaker::kUnread;
  return IsAdministratorsOrSystem(lock.made_by) ? LockMaker::kAdministrators : LockMaker::kOther;
}

// One look at the name: the mutex made or opened, or what keeps it from this run.
platform::MutexHandle LookAtTheName(RunLock& lock, bool* vanished) {
  unsigned long error = 0;
  platform::MutexHandle mutex = Make(kGlobalRunMutex, lock, &error);
  if (mutex != nullptr || error != platform::kErrorAccessDenied) return mutex;
  // Refused: either this account may not make names for the whole machine, or the mutex is there
  // and grants this run less than full access (a run with other rights made it). Asked only to
  // wait on it, Windows tells which. A mutex that is there but kept from this run even so is
  // another run's, under way, if a run made it at all: its maker is read now, while it is there.
  lock.existed = true;
  mutex = platform::OpenNamedMutex(kGlobalRunMutex, &error);
  if (mutex != nullptr) return mutex;
  if (error == platform::kErrorAccessDenied) {
    lock.held_elsewhere = true;
    lock.maker = ReadLockMaker(nullptr, lock, vanished);
    return nullptr;
  }
  lock.existed = false;
  return Make(kLocalRunMutex, lock, &error);
}

}  // namespace

void ReleaseOwnership(platform::MutexHandle mutex) { (void)platform::ReleaseMutexOwnership(mutex); }

platform::MutexHandle OpenRunMutex(RunLock& lock) {
  for (int attempt = 1;; ++attempt) {
    lock = RunLock{};
    bool vanished = false;
    platform::MutexHandle mutex = LookAtTheName(lock, &vanished);
    if (!vanished || attempt == kLookAttempts) return mutex;
  }
}

// A mutex that cannot be created or waited on does not stop the run: it goes on as it did before
// runs kept out of each other's way. Refusing would leave the gateway running into the upgrade
// for the want of a guard against a rare mistake. Nor does a lock that no run made: whoever made
// it would otherwise keep every run from stopping the gateway.
RunClaim ClaimRun(platform::MutexHandle mutex, RunLock& lock) {
  if (lock.not_a_mutex) return RunClaim::kPassedOver;
  if (lock.existed && lock.maker == LockMaker::kNotRead) {
    bool vanished = false;  // it cannot: this run holds a handle to it
    lock.maker = ReadLockMaker(mutex, lock, &vanished);
  }
  if (lock.existed && lock.maker != LockMaker::kAdministrators &&
      lock.maker != LockMaker::kNoOwners) {
    return RunClaim::kPassedOver;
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

namespace {

using platform::WideChar;
using ScopedProcess = platform::ScopedHandle<platform::ProcessHandle, platform::CloseProcess>;

constexpr unsigned long kPathCapacity = 1024;  // a program's path, in UTF-16 units

struct OtherRunsLook {
  operator_lines::OtherRuns* runs;
  unsigned long own_id;
  const WideChar* name;  // this run's file name
  std::size_t name_length;
};

void LookForARun(unsigned long id, unsigned long, std::intptr_t context) {
  const OtherRunsLook& look = *reinterpret_cast<const OtherRunsLook*>(context);
  if (id == look.own_id) return;
  unsigned long error = 0;
  // Before Windows Vista neither the limited right nor the call that reads the path is there:
  // nothing is found, and the line says so.
  const ScopedProcess process(platform::OpenProcessById(id, platform::kProcessQueryLimited, &error));
  if (!process) return;
  WideChar path[kPathCapacity];
  const std::size_t length = platform::ProcessProgramPath(process.get(), path, kPathCapacity);
  if (length == 0 || length >= kPathCapacity) return;
  const std::size_t start = paths::FileNameStart(path, length);
  if (!lines::SameAsciiCaseAside(path + start, length - start, look.name, look.name_length)) return;
  operator_lines::OtherRuns& runs = *look.runs;
  if (runs.found < operator_lines::kOtherRunsNamed) {
    unsigned long session = 0;
    runs.ids[runs.found] = id;
    runs.sessions[runs.found] =
        platform::ProcessSession(id, &session) ? static_cast<long>(session) : -1;
  }
  ++runs.found;
}

}  // namespace

void FindOtherRuns(operator_lines::OtherRuns& runs) {
  runs = operator_lines::OtherRuns{};
  static WideChar own_path[kPathCapacity];  // one run, one thread
  const std::size_t length = platform::GetExecutablePathWide(own_path, kPathCapacity);
  if (length == 0 || length >= kPathCapacity) return;
  const std::size_t start = paths::FileNameStart(own_path, length);
  const OtherRunsLook look = {&runs, platform::CurrentProcessId(), own_path + start,
                              length - start};
  (void)platform::EnumerateProcesses(LookForARun, reinterpret_cast<std::intptr_t>(&look));
}
