#include "driver/accounts.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr unsigned char kNtAuthority = 5;
constexpr unsigned char kCreatorAuthority = 3;

std::size_t SidLength(const platform::Sid& sid) {
  const std::size_t length = 8 + 4 * static_cast<std::size_t>(sid.bytes[1]);
  return length < platform::kSidCapacity ? length : platform::kSidCapacity;
}

unsigned long SubAuthority(const platform::Sid& sid, std::size_t index) {
  const unsigned char* at = sid.bytes + 8 + 4 * index;
  return static_cast<unsigned long>(at[0]) | static_cast<unsigned long>(at[1]) << 8 |
         static_cast<unsigned long>(at[2]) << 16 | static_cast<unsigned long>(at[3]) << 24;
}

// S-1-<authority>-<first>-..., compared with the numbers given.
bool Is(const platform::Sid& sid, unsigned char authority, const unsigned long* sub,
        std::size_t count) {
  if (sid.bytes[0] != 1 || sid.bytes[1] != count) return false;
  for (int i = 2; i < 7; ++i) {
    if (sid.bytes[i] != 0) return false;
  }
  if (sid.bytes[7] != authority) return false;
  for (std::size_t i = 0; i < count; ++i) {
    if (SubAuthority(sid, i) != sub[i]) return false;
  }
  return true;
}

const unsigned long kAdministrators[] = {32, 544};
const unsigned long kSystem[] = {18};
const unsigned long kTrustedInstaller[] = {80,         956008885,  3418522649,
                                           1831038044, 1853292631, 2271478464};
const unsigned long kCreatorOwner[] = {0};
const unsigned long kOwnerRights[] = {4};

}  // namespace

bool SameSid(const platform::Sid& a, const platform::Sid& b) {
  return SidLength(a) == SidLength(b) && std::memcmp(a.bytes, b.bytes, SidLength(a)) == 0;
}

bool IsAdministratorsOrSystem(const platform::Sid& sid) {
  return Is(sid, kNtAuthority, kAdministrators, 2) || Is(sid, kNtAuthority, kSystem, 1);
}

const platform::Sid* RunUser(RunAccounts& accounts) {
  if (!accounts.asked) {
    accounts.asked = true;
    accounts.known = platform::ReadRunAccounts(&accounts.user, &accounts.default_owner);
  }
  return accounts.known ? &accounts.user : nullptr;
}

bool IsRunsOwn(const platform::Sid& sid, RunAccounts& accounts) {
  if (IsAdministratorsOrSystem(sid)) return true;
  const platform::Sid* user = RunUser(accounts);
  return user != nullptr && (SameSid(sid, *user) || SameSid(sid, accounts.default_owner));
}

bool IsTrustedWithFiles(const platform::Sid& sid) {
  return IsAdministratorsOrSystem(sid) || Is(sid, kNtAuthority, kTrustedInstaller, 6) ||
         Is(sid, kCreatorAuthority, kCreatorOwner, 1);
}

bool IsOwnerRights(const platform::Sid& sid) { return Is(sid, kCreatorAuthority, kOwnerRights, 1); }

void NameAccount(const platform::Sid& sid, platform::WideChar (&name)[kAccountNameCapacity]) {
  constexpr unsigned long kPart = kAccountNameCapacity / 2;
  platform::WideChar domain[kPart];
  platform::WideChar account[kPart];
  std::size_t length = 0;
  if (platform::LookupAccountWide(sid, domain, kPart, account, kPart)) {
    for (std::size_t i = 0; domain[i] != u'\0'; ++i) name[length++] = domain[i];
    if (length > 0) name[length++] = u'\\';
    for (std::size_t i = 0; account[i] != u'\0'; ++i) name[length++] = account[i];
    name[length] = u'\0';
    return;
  }
  // "S-1-<authority>-<sub-authority>...", the authority as the number its six bytes make.
  char text[16 + 11 * 15];
  unsigned long long authority = 0;
  for (int i = 2; i < 8; ++i) authority = authority << 8 | sid.bytes[i];
  int used = std::snprintf(text, sizeof text, "S-%u-%llu", sid.bytes[0], authority);
  for (std::size_t i = 0; i < sid.bytes[1] && 8 + 4 * (i + 1) <= platform::kSidCapacity; ++i) {
    if (used < 0 || static_cast<std::size_t>(used) >= sizeof text) break;
    used += std::snprintf(text + used, sizeof text - static_cast<std::size_t>(used), "-%lu",
                          SubAuthority(sid, i));
  }
  for (std::size_t i = 0; text[i] != '\0' && length + 1 < kAccountNameCapacity; ++i) {
    name[length++] = static_cast<platform::WideChar>(text[i]);
  }
  name[length] = u'\0';
}
