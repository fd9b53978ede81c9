// The executable's folder: the restart script is written there and later run elevated, so
// whoever may create or change files there chooses what it runs. A run reads the folder's rights
// before it touches any file, and names a folder others may write to, or one that leads elsewhere.
#ifndef KIVSTOP_DRIVER_FOLDER_CHECK_H_
#define KIVSTOP_DRIVER_FOLDER_CHECK_H_

#include <cstddef>

#include "driver/accounts.h"
#include "platform/platform.h"
#include "status/status.h"

// The accounts the folder lets create or change files, as far as they are named.
constexpr std::size_t kFolderAccountsNamed = operator_lines::kAccountsNamed;

struct FolderCheck {
  platform::WideChar path[platform::kMaxPath];   // the executable's folder, as the system spells it
  bool leads_elsewhere = false;                  // a junction or a link
  unsigned long read_error = 0;                  // its rights could not be read
  platform::Sid accounts[kFolderAccountsNamed];  // the first of those who may write there
  std::size_t account_count = 0;                 // how many there are in all
};

// The folder of the path (the executable's), without its last backslash but for a drive's root
// ("C:\"); false where the path names no folder.
bool FolderOf(const platform::WideChar* path, platform::WideChar (&folder)[platform::kMaxPath]);

// Whether the entry lets its account create files in the folder, or change, delete or take over
// the files in it, or the folder's own rights.
bool LetsWriteFiles(const platform::Ace& ace);

// Reads the executable's folder, and names it once, with who may write there, if it is open to
// others, leads elsewhere or cannot be read. No usable executable path: nothing to check (the
// script's lines are named as unwritten then).
void CheckExecutableFolder(FolderCheck& check, RunAccounts& accounts, Status& status);

#endif  // KIVSTOP_DRIVER_FOLDER_CHECK_H_
