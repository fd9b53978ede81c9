// Who a run takes to be kivstop's own: the accounts whose runs may hold the run's lock against
// another, and whose restart script is a kivstop run's. A standard user can make a mutex of the
// lock's name, or put a file where the script goes; neither is then a run's.
#ifndef KIVSTOP_DRIVER_ACCOUNTS_H_
#define KIVSTOP_DRIVER_ACCOUNTS_H_

#include <cstddef>

#include "platform/platform.h"

// The account the run is under, read from its token when first needed.
struct RunAccounts {
  bool asked = false;
  bool known = false;  // the token could be read
  platform::Sid user = {};
  platform::Sid default_owner = {};  // what the run makes is owned by: Administrators, elevated
};

bool SameSid(const platform::Sid& a, const platform::Sid& b);

// The run's user, read from its token if it was not yet (null where it cannot be read).
const platform::Sid* RunUser(RunAccounts& accounts);

// Administrators (S-1-5-32-544) or SYSTEM (S-1-5-18).
bool IsAdministratorsOrSystem(const platform::Sid& sid);

// Whether the account is one whose runs are kivstop's own: Administrators, SYSTEM, or this run's
// account (its user, or its token's default owner).
bool IsRunsOwn(const platform::Sid& sid, RunAccounts& accounts);

// Where a folder's rights are concerned: Administrators, SYSTEM, the system's own
// TrustedInstaller, and CREATOR OWNER, the stand-in for a file's creator, who could only create
// one with a right of their own. No user's account: an administrator's is also that of every
// program the administrator runs without elevation.
bool IsTrustedWithFiles(const platform::Sid& sid);

// OWNER RIGHTS (S-1-3-4): what an entry of it grants goes to whoever owns the object.
bool IsOwnerRights(const platform::Sid& sid);

// The account as the operator knows it: "DOMAIN\name" (or "name" alone where it has no domain) as
// the system looks it up; its SID ("S-1-5-21-...") where it cannot be looked up.
constexpr std::size_t kAccountNameCapacity = 514;  // a domain and a name of 256, a backslash, a zero
void NameAccount(const platform::Sid& sid, platform::WideChar (&name)[kAccountNameCapacity]);

#endif  // KIVSTOP_DRIVER_ACCOUNTS_H_
