// One run at a time on the machine: a second run would delete the first one's script while the
// first still waits on a service, and leave no script at all. The lock is a named mutex, held from
// just after the notice to the end of the run.
//
// Any account may make a mutex of that name first. So a lock that was there before the run is
// looked at: only one made by a run of Administrators, SYSTEM or this run's own account is a run's
// lock; another is named and passed over, and the run goes on as if it were alone.
#ifndef KIVSTOP_DRIVER_RUN_LOCK_H_
#define KIVSTOP_DRIVER_RUN_LOCK_H_

#include "driver/accounts.h"
#include "platform/platform.h"
#include "platform/scoped_handle.h"

enum class RunClaim {
  kThisRun,     // this run owns the mutex until it ends
  kOtherRun,    // another run owns it: this one must touch nothing
  kUnknown,     // no mutex to be had: the run goes on as if it were alone
  kPassedOver,  // the lock is not a run's: named, and the run goes on as if it were alone
};

// What the run found where its lock goes.
struct RunLock {
  const char* name = nullptr;   // the mutex met or made
  bool existed = false;         // it was there before this run: another program made it
  bool held_elsewhere = false;  // it is there, but kept from this run
  bool can_read_owner = false;  // the run's handle carries READ_CONTROL
  // When passed over: who made it, where that could be read (made_by_known).
  bool made_by_known = false;
  platform::Sid made_by;
};

// The run's mutex; the lock records what was found.
platform::MutexHandle OpenRunMutex(RunLock& lock);

// Takes the mutex without waiting, if no other run owns it and it is a run's lock.
RunClaim ClaimRun(platform::MutexHandle mutex, RunLock& lock, RunAccounts& accounts);

using ScopedMutex = platform::ScopedHandle<platform::MutexHandle, platform::CloseMutex>;
void ReleaseOwnership(platform::MutexHandle mutex);
// Declared after the ScopedMutex it owns, so the mutex is released before its handle is closed.
using ScopedOwnership = platform::ScopedHandle<platform::MutexHandle, ReleaseOwnership>;

#endif  // KIVSTOP_DRIVER_RUN_LOCK_H_
