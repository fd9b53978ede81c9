// One run at a time on the machine: a second run would delete the first one's script while the
// first still waits on a service, and leave no script at all. The lock is a named mutex, held from
// just after the notice to the end of the run.
//
// Any account may make an object of that name first: a mutex, or an object of another kind. So a
// lock that was there before the run is looked at: only one whose maker could be read, and is
// Administrators or SYSTEM, is a run's. No user's account is trusted, the run's own included:
// under UAC every program the administrator starts unelevated runs as that account too. Another
// lock, or another kind of object, is named and passed over, and the run goes on as if it were
// alone. Where the system keeps no owners at all (Wine's kernel objects carry none; Windows 95,
// 98 and Me keep no security), nothing can tell one account's lock from another's: a lock there
// is taken for a run's, so that runs still keep out of each other's way.
#ifndef KIVSTOP_DRIVER_RUN_LOCK_H_
#define KIVSTOP_DRIVER_RUN_LOCK_H_

#include "platform/platform.h"
#include "platform/scoped_handle.h"
#include "status/operator_lines.h"

enum class RunClaim {
  kThisRun,     // this run owns the mutex until it ends
  kOtherRun,    // another run owns it: this one must touch nothing
  kUnknown,     // no mutex to be had: the run goes on as if it were alone
  kPassedOver,  // the lock is not a run's: named, and the run goes on as if it were alone
};

// Who made a lock that was there before the run.
enum class LockMaker {
  kNotRead,         // not looked at yet
  kAdministrators,  // Administrators or SYSTEM: a run's
  kNoOwners,        // the system keeps no owners: taken for a run's
  kOther,           // another account
  kUnread,          // it refused this run the look, or the look failed: not a run's
};

// What the run found where its lock goes.
struct RunLock {
  const char* name = nullptr;   // the mutex met or made
  bool existed = false;         // it was there before this run: another program made it
  bool held_elsewhere = false;  // it is there, but kept from this run
  bool can_read_owner = false;  // the run's handle carries READ_CONTROL
  bool not_a_mutex = false;     // an object of another kind bears the name
  LockMaker maker = LockMaker::kNotRead;
  platform::Sid made_by;  // with kOther: the account
};

// The run's mutex, made where there is none; the lock records what was found.
platform::MutexHandle OpenRunMutex(RunLock& lock);

// Takes the mutex without waiting, if no other run owns it and it is a run's lock.
RunClaim ClaimRun(platform::MutexHandle mutex, RunLock& lock);

// Another run's processes, as far as they can be found: those whose program bears this run's own
// file name, wherever it lies, in any session (the run itself aside). Which of them holds the
// lock the system does not say, so each is named, up to the line's bound.
void FindOtherRuns(operator_lines::OtherRuns& runs);

using ScopedMutex = platform::ScopedHandle<platform::MutexHandle, platform::CloseMutex>;
void ReleaseOwnership(platform::MutexHandle mutex);
// Declared after the ScopedMutex it owns, so the mutex is released before its handle is closed.
using ScopedOwnership = platform::ScopedHandle<platform::MutexHandle, ReleaseOwnership>;

#endif  // KIVSTOP_DRIVER_RUN_LOCK_H_
