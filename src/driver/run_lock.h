// One run at a time on the machine: a second run would delete the first one's script while the
// first still waits on a service, and leave no script at all. The lock is a named mutex, held from
// just after the notice to the end of the run.
#ifndef KIVSTOP_DRIVER_RUN_LOCK_H_
#define KIVSTOP_DRIVER_RUN_LOCK_H_

#include "platform/platform.h"
#include "platform/scoped_handle.h"

enum class RunClaim {
  kThisRun,   // this run owns the mutex until it ends
  kOtherRun,  // another run owns it: this one must touch nothing
  kUnknown,   // no mutex to be had: the run goes on as if it were alone
};

// The run's mutex; held_elsewhere is set when the machine's is there but kept from this run.
platform::MutexHandle OpenRunMutex(bool* held_elsewhere);

// Takes the mutex without waiting, if no other run owns it.
RunClaim ClaimRun(platform::MutexHandle mutex);

using ScopedMutex = platform::ScopedHandle<platform::MutexHandle, platform::CloseMutex>;
void ReleaseOwnership(platform::MutexHandle mutex);
// Declared after the ScopedMutex it owns, so the mutex is released before its handle is closed.
using ScopedOwnership = platform::ScopedHandle<platform::MutexHandle, ReleaseOwnership>;

#endif  // KIVSTOP_DRIVER_RUN_LOCK_H_
