// The executable's folder: the restart script is written there and later run elevated, so
// whoever may create or change files there, or rename the folder and put another in its place,
// chooses what it runs. A run holds the folder open through its end, so that it cannot be renamed
// meanwhile, reads its rights through that handle and those of every folder above it, and names
// a folder others may write to or swap, or one that leads elsewhere.
#ifndef KIVSTOP_DRIVER_FOLDER_CHECK_H_
#define KIVSTOP_DRIVER_FOLDER_CHECK_H_

#include <cstddef>

#include "platform/platform.h"
#include "platform/scoped_handle.h"
#include "status/status.h"

// The accounts a folder lets change what it holds, as far as they are named.
constexpr std::size_t kFolderAccountsNamed = operator_lines::kAccountsNamed;

// Who, other than the administrators and the system, may change a folder or what it holds.
struct FolderRights {
  unsigned long read_error = 0;                  // its rights could not be read (or not all)
  platform::Sid accounts[kFolderAccountsNamed];  // the first of those who may
  std::size_t account_count = 0;                 // how many there are in all
};

struct FolderCheck {
  platform::WideChar path[platform::kMaxPath];  // the executable's folder, as the system spells it
  bool leads_elsewhere = false;                 // a junction or a link on its path
  // The drive its path is on, where the letter is not a local volume's, and where the folder
  // really is (its final path, in the form a path is given: "C:\Real", "\\server\share\x").
  operator_lines::FolderDrive drive = operator_lines::FolderDrive::kVolume;
  platform::WideChar leads_to[platform::kMaxPath + 8];
  FolderRights rights;
  // The first folder above it that lets others rename or replace what it holds.
  bool above_found = false;
  platform::WideChar above_path[platform::kMaxPath];
  FolderRights above_rights;
  // The executable itself, read through a handle to it: who other than the administrators and the
  // system may change or replace it (a file moved into the folder keeps the rights it had).
  platform::WideChar program_path[platform::kMaxPath];
  FolderRights program_rights;
};

// The folder of the path (the executable's), without its last backslash but for a drive's root
// ("C:\"); false where the path names no folder.
bool FolderOf(const platform::WideChar* path, platform::WideChar (&folder)[platform::kMaxPath]);

// What an entry of a folder's DACL gives its account: nothing that changes the folder or what it
// holds (read, list, traverse or execute, read attributes or rights, wait on it), a right that
// does, or nothing this check can tell (an entry of a kind it does not read).
enum class EntryGrant { kNothing, kChange, kUnknown };
// On the folder itself, or on the files made in it through an entry they inherit: any right
// but reading and running.
EntryGrant FolderEntryGrant(const platform::Ace& ace);
// On a folder above: a right to delete or rename what it holds, to delete or rename the folder
// itself, or to change its rights or owner.
EntryGrant FolderAboveEntryGrant(const platform::Ace& ace);

using ScopedFolder = platform::ScopedHandle<platform::FileHandle, platform::CloseFile>;

// Opens the executable's folder to hold it through the run, reads its rights and those of the
// folders above it, and names what others may do there, once. Returns the held folder (null where
// it could not be opened, which is named). No usable executable path: nothing to check (the
// script's lines are named as unwritten then).
platform::FileHandle CheckExecutableFolder(FolderCheck& check, Status& status);

// Whether the check named the folder, or a folder above it.
bool FolderNamed(const FolderCheck& check);

// Whether the folder (a path of up to kMaxPath - 1 units; a drive's root with its backslash) would
// pass the check kivstop's own folder gets: it leads nowhere else, and only the administrators and
// the system may change what it holds, or rename or replace it from any folder above. Nothing is
// named. False where that cannot be told (its rights unreadable, a path too long).
bool OnlyAdministratorsMayChange(const platform::WideChar* folder);

#endif  // KIVSTOP_DRIVER_FOLDER_CHECK_H_
