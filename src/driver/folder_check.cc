#include "driver/folder_check.h"

#include "driver/accounts.h"
#include "paths/paths.h"
#include "status/text.h"

namespace {

using platform::WideChar;

// Rights that change nothing a folder holds: read and list, traverse or execute, read attributes,
// extended attributes and rights, wait on it, and the generic forms of reading and running. Every
// other right lets its holder change the folder or what is in it: create files (a kivstop.BAT of
// theirs) or subfolders (a folder named kivstop.BAT blocks every line), write or append, set
// attributes (a read-only script), delete or rename the folder and make another in its place,
// change its rights or owner.
constexpr unsigned long kReadsOnly = platform::kFileReadData | platform::kFileReadEa |
                                     platform::kFileExecute | platform::kFileReadAttributes |
                                     platform::kReadControl | platform::kSynchronize |
                                     platform::kGenericRead | platform::kGenericExecute;
// On a folder above: delete or rename what it holds, or itself, or change its rights or owner.
constexpr unsigned long kAboveChanges = platform::kFileDeleteChild | platform::kDelete |
                                        platform::kWriteDac | platform::kWriteOwner |
                                        platform::kGenericAll;

void AddAccount(FolderRights& rights, const platform::Sid& sid) {
  const std::size_t named =
      rights.account_count < kFolderAccountsNamed ? rights.account_count : kFolderAccountsNamed;
  for (std::size_t i = 0; i < named; ++i) {
    if (SameSid(rights.accounts[i], sid)) return;
  }
  // Past the named ones, a repeat is counted again: what is not kept cannot be compared.
  if (rights.account_count < kFolderAccountsNamed) rights.accounts[rights.account_count] = sid;
  ++rights.account_count;
}

platform::Sid Everyone() {
  platform::Sid sid = {};
  const unsigned char bytes[] = {1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};  // S-1-1-0
  for (std::size_t i = 0; i < sizeof bytes; ++i) sid.bytes[i] = bytes[i];
  return sid;
}

// The kinds of entry whose account and rights this check reads. Any other (an object entry, a
// kind newer than this program) may grant what it cannot see.
EntryGrant ReadEntry(const platform::Ace& ace, bool on_folder, bool on_files,
                     unsigned long changes_folder, unsigned long changes_files) {
  switch (ace.type) {
    case platform::kAceAccessDenied:
    case platform::kAceAccessDeniedCallback:
      return EntryGrant::kNothing;  // a deny entry takes no account off the list
    case platform::kAceAccessAllowed:
    case platform::kAceAccessAllowedCallback:  // granted where its condition holds: counted
      if (!ace.has_sid) return EntryGrant::kUnknown;
      return (on_folder && (ace.mask & changes_folder) != 0) ||
                     (on_files && (ace.mask & changes_files) != 0)
                 ? EntryGrant::kChange
                 : EntryGrant::kNothing;
    default:
      return EntryGrant::kUnknown;
  }
}

// Who, other than the trusted accounts, the descriptor lets change the folder: its owner (an owner
// may always change the rights), everyone where there is no DACL, and each entry's account.
void JudgeRights(const platform::SecurityRead& read, EntryGrant (*grant)(const platform::Ace&),
                 FolderRights& rights) {
  const bool owner_trusted = read.has_owner && IsTrustedWithFiles(read.owner);
  if (read.has_owner && !owner_trusted) AddAccount(rights, read.owner);
  if (read.null_dacl) AddAccount(rights, Everyone());
  const unsigned long kept =
      read.ace_count < platform::kAceCapacity ? read.ace_count : platform::kAceCapacity;
  bool unknown = false;
  for (unsigned long i = 0; i < kept; ++i) {
    const platform::Ace& ace = read.aces[i];
    switch (grant(ace)) {
      case EntryGrant::kNothing:
        break;
      case EntryGrant::kUnknown:
        unknown = true;
        break;
      case EntryGrant::kChange:
        // OWNER RIGHTS grants the owner: trusted, or named already, where it is known.
        if (IsTrustedWithFiles(ace.sid) || (IsOwnerRights(ace.sid) && read.has_owner)) break;
        AddAccount(rights, ace.sid);
        break;
    }
  }
  // Where the entries read let no one else in, what was not read cannot be vouched for: entries
  // beyond those read, or of a kind not read.
  if (rights.account_count > 0) return;
  if (read.ace_count > platform::kAceCapacity) {
    rights.read_error = platform::kErrorInsufficientBuffer;
  } else if (unknown) {
    rights.read_error = platform::kErrorNotSupported;
  }
}

bool StartsWith(const WideChar* text, const WideChar* start) {
  for (std::size_t i = 0; start[i] != u'\0'; ++i) {
    if (text[i] != start[i]) return false;
  }
  return true;
}

// Whether the final path of the held folder ("\\?\C:\Gateway", "\\?\UNC\server\share\tools") is
// the path the run uses, in whichever form the run was given it.
bool SamePlace(const WideChar* used, const WideChar* final_path) {
  return paths::SamePlace(used, lines::LengthOf(used), final_path, lines::LengthOf(final_path));
}

// A final path ("\\?\C:\Real", "\\?\UNC\server\share\x") in the form a path is given.
void GivenForm(const WideChar* final_path, WideChar (&to)[platform::kMaxPath + 8]) {
  constexpr WideChar kUnc[] = u"\\\\?\\UNC\\";
  constexpr WideChar kLocal[] = u"\\\\?\\";
  std::size_t at = 0;
  std::size_t length = 0;
  if (StartsWith(final_path, kUnc)) {
    at = lines::LengthOf(kUnc);
    to[length++] = u'\\';
    to[length++] = u'\\';
  } else if (StartsWith(final_path, kLocal)) {
    at = lines::LengthOf(kLocal);
  }
  for (; final_path[at] != u'\0' && length + 1 < platform::kMaxPath + 8; ++at) {
    to[length++] = final_path[at];
  }
  to[length] = u'\0';
}

// Why the held folder's final path is not the path the run uses: a short (8.3) name on the way
// (no finding), a drive letter subst made stand for a folder, a mapped network drive, or else a
// junction or a link.
void TellWhyElsewhere(FolderCheck& check, const WideChar* final_path) {
  WideChar long_form[platform::kMaxPath + 8];
  unsigned long error = 0;
  const unsigned long long_length =
      platform::LongPathWide(check.path, long_form, platform::kMaxPath + 8, &error);
  const WideChar* used = long_length > 0 ? long_form : check.path;
  if (SamePlace(used, final_path)) return;  // a short name, no more
  GivenForm(final_path, check.leads_to);
  // A drive letter's path, in whichever form ("C:\...", "\\?\C:\...").
  const paths::Root root = paths::RootOf(used, lines::LengthOf(used));
  const bool drive = root.kind == paths::RootKind::kDrive;
  const WideChar letter = drive ? lines::AsciiUpper(used[root.prefix]) : u'\0';
  if (drive && StartsWith(final_path, u"\\\\?\\UNC\\")) {
    check.drive = operator_lines::FolderDrive::kMapped;
    return;
  }
  WideChar target[platform::kMaxPath + 8];
  const unsigned long target_length =
      drive ? platform::DriveTargetWide(letter, target, platform::kMaxPath + 8) : 0;
  if (target_length < 4 || !StartsWith(target, u"\\??\\")) {
    check.leads_elsewhere = true;
    return;
  }
  check.drive = operator_lines::FolderDrive::kSubstitute;
  // The folder the letter stands for, and the rest of the path below it: where that is not the
  // final path either, a junction or a link lies beyond.
  WideChar substituted[platform::kMaxPath + 8];
  std::size_t length = 0;
  for (std::size_t i = 4; i < target_length && length + 1 < platform::kMaxPath + 8; ++i) {
    substituted[length++] = target[i];
  }
  for (std::size_t i = root.prefix + 2; used[i] != u'\0' && length + 1 < platform::kMaxPath + 8;
       ++i) {
    substituted[length++] = used[i];
  }
  substituted[length] = u'\0';
  const unsigned long substituted_long =
      platform::LongPathWide(substituted, long_form, platform::kMaxPath + 8, &error);
  if (!SamePlace(substituted_long > 0 ? long_form : substituted, final_path)) {
    check.leads_elsewhere = true;
  }
}

void CopyPath(const WideChar* from, WideChar (&to)[platform::kMaxPath]) {
  std::size_t i = 0;
  for (; from[i] != u'\0' && i + 1 < platform::kMaxPath; ++i) to[i] = from[i];
  to[i] = u'\0';
}

bool LeadsElsewhere(const WideChar* path) {
  const unsigned long attributes = platform::ReadFileAttributesWide(path);
  // Attributes that cannot be read say nothing: all their bits set is no reparse point.
  return attributes != platform::kInvalidFileAttributes &&
         (attributes & platform::kFileAttributeReparsePoint) != 0;
}

// Each folder above, up to the root: a junction or a link among them, and the first that lets
// others rename or replace what it holds.
void CheckFoldersAbove(FolderCheck& check) {
  WideChar folder[platform::kMaxPath] = {};
  CopyPath(check.path, folder);
  WideChar above[platform::kMaxPath] = {};
  // Each step is shorter than the one before: the walk ends at the root, in any form of it.
  for (std::size_t step = 0; step < platform::kMaxPath; ++step) {
    if (paths::IsRoot(folder, lines::LengthOf(folder)) || !FolderOf(folder, above)) break;
    if (LeadsElsewhere(above)) check.leads_elsewhere = true;
    if (!check.above_found) {
      platform::SecurityRead read;
      FolderRights& rights = check.above_rights;
      rights.read_error = platform::ReadFileSecurityWide(above, true, &read);
      if (rights.read_error == 0) JudgeRights(read, FolderAboveEntryGrant, rights);
      if (rights.read_error != 0 || rights.account_count > 0) {
        check.above_found = true;
        CopyPath(above, check.above_path);
      } else {
        rights = FolderRights{};
      }
    }
    CopyPath(above, folder);
  }
}

// On the executable: any right but reading and running it, on the file itself.
EntryGrant ProgramEntryGrant(const platform::Ace& ace) {
  return ReadEntry(ace, (ace.flags & platform::kAceInheritOnly) == 0, false, ~kReadsOnly, 0);
}

// The executable's owner and rights, read through a handle to the file its path names now.
void CheckProgram(FolderCheck& check, const WideChar* executable) {
  CopyPath(executable, check.program_path);
  unsigned long error = 0;
  using ScopedFile = platform::ScopedHandle<platform::FileHandle, platform::CloseFile>;
  const ScopedFile program(platform::OpenFileToReadRights(executable, &error));
  FolderRights& rights = check.program_rights;
  if (!program) {
    rights.read_error = error;
    return;
  }
  platform::SecurityRead read;
  rights.read_error = platform::ReadOpenFileSecurity(program.get(), true, &read);
  if (rights.read_error == 0) JudgeRights(read, ProgramEntryGrant, rights);
}

std::size_t NamedCount(const FolderRights& rights) {
  return rights.account_count < kFolderAccountsNamed ? rights.account_count : kFolderAccountsNamed;
}

void Report(const FolderCheck& check, Status& status) {
  FolderFindings findings = {};
  platform::WideChar names[3][kFolderAccountsNamed][kAccountNameCapacity];
  findings.folder.path = check.path;
  findings.leads_elsewhere = check.leads_elsewhere;
  findings.drive = check.drive;
  findings.leads_to = check.leads_to;
  findings.folder.read_error = check.rights.read_error;
  findings.folder.account_count = check.rights.account_count;
  for (std::size_t i = 0; i < NamedCount(check.rights); ++i) {
    NameAccount(check.rights.accounts[i], names[0][i]);
    findings.folder.accounts[i] = names[0][i];
  }
  if (check.above_found) {
    findings.above.path = check.above_path;
    findings.above.read_error = check.above_rights.read_error;
    findings.above.account_count = check.above_rights.account_count;
    for (std::size_t i = 0; i < NamedCount(check.above_rights); ++i) {
      const platform::Sid& sid = check.above_rights.accounts[i];
      // An account the folder's line names too (the same user, often) is not looked up again.
      const WideChar* known = nullptr;
      for (std::size_t j = 0; j < NamedCount(check.rights) && known == nullptr; ++j) {
        if (SameSid(check.rights.accounts[j], sid)) known = names[0][j];
      }
      if (known == nullptr) NameAccount(sid, names[1][i]);
      findings.above.accounts[i] = known != nullptr ? known : names[1][i];
    }
  }
  if (check.program_rights.read_error != 0 || check.program_rights.account_count > 0) {
    findings.program.path = check.program_path;
    findings.program.read_error = check.program_rights.read_error;
    findings.program.account_count = check.program_rights.account_count;
    for (std::size_t i = 0; i < NamedCount(check.program_rights); ++i) {
      const platform::Sid& sid = check.program_rights.accounts[i];
      const WideChar* known = nullptr;
      for (std::size_t j = 0; j < NamedCount(check.rights) && known == nullptr; ++j) {
        if (SameSid(check.rights.accounts[j], sid)) known = names[0][j];
      }
      if (known == nullptr) NameAccount(sid, names[2][i]);
      findings.program.accounts[i] = known != nullptr ? known : names[2][i];
    }
  }
  ReportFolderFindings(status, findings);
}

}  // namespace

bool FolderOf(const WideChar* path, WideChar (&folder)[platform::kMaxPath]) {
  std::size_t length = 0;
  while (length < platform::kMaxPath && path[length] != u'\0') ++length;
  const std::size_t cut = paths::FolderLength(path, length);
  for (std::size_t i = 0; i < cut; ++i) folder[i] = path[i];
  folder[cut] = u'\0';
  return cut > 0;
}

EntryGrant FolderEntryGrant(const platform::Ace& ace) {
  const bool on_folder = (ace.flags & platform::kAceInheritOnly) == 0;
  const bool on_files = (ace.flags & platform::kAceObjectInherit) != 0;
  return ReadEntry(ace, on_folder, on_files, ~kReadsOnly, ~kReadsOnly);
}

EntryGrant FolderAboveEntryGrant(const platform::Ace& ace) {
  return ReadEntry(ace, (ace.flags & platform::kAceInheritOnly) == 0, false, kAboveChanges, 0);
}

namespace {

// The folder whose path check.path holds: opened to hold it, its rights read through that handle,
// and those of every folder above it. Returns the held folder (null where it could not be opened).
platform::FileHandle JudgeFolder(FolderCheck& check) {
  check.leads_elsewhere = LeadsElsewhere(check.path);
  // Held without delete sharing: no one renames it, or deletes it, until the run ends. Its rights
  // are read through the handle, so they are the held folder's, whatever its path leads to later.
  unsigned long open_error = 0;
  const platform::FileHandle held = platform::OpenFolderToHold(check.path, &open_error);
  if (held == nullptr) {
    check.rights.read_error = open_error;
  } else {
    platform::SecurityRead read;
    check.rights.read_error = platform::ReadOpenFileSecurity(held, true, &read);
    if (check.rights.read_error == 0) JudgeRights(read, FolderEntryGrant, check.rights);
    // Where a link or a junction anywhere on the path leads, the held folder's path is another.
    // (Before Windows Vista the call is missing: the attributes alone tell.)
    WideChar final_path[platform::kMaxPath + 8];
    const unsigned long final_length =
        platform::HeldFolderFinalPath(held, final_path, platform::kMaxPath + 8);
    if (final_length > 0 && !SamePlace(check.path, final_path)) {
      TellWhyElsewhere(check, final_path);
    }
  }
  CheckFoldersAbove(check);
  return held;
}

}  // namespace

platform::FileHandle CheckExecutableFolder(FolderCheck& check, Status& status) {
  WideChar executable[platform::kMaxPath];
  const unsigned long length = platform::GetExecutablePathWide(executable, platform::kMaxPath);
  if (length == 0 || length >= platform::kMaxPath) return nullptr;
  executable[length] = u'\0';
  if (!FolderOf(executable, check.path)) return nullptr;
  const platform::FileHandle held = JudgeFolder(check);
  CheckProgram(check, executable);
  if (FolderNamed(check)) Report(check, status);
  return held;
}

bool OnlyAdministratorsMayChange(const WideChar* folder) {
  FolderCheck check;
  std::size_t length = 0;
  while (folder[length] != u'\0') {
    if (length + 1 == platform::kMaxPath) return false;  // beyond what the check reads
    check.path[length] = folder[length];
    ++length;
  }
  check.path[length] = u'\0';
  const ScopedFolder held(JudgeFolder(check));
  return held && !FolderNamed(check);
}

bool FolderNamed(const FolderCheck& check) {
  return check.leads_elsewhere || check.drive != operator_lines::FolderDrive::kVolume ||
         check.rights.read_error != 0 || check.rights.account_count > 0 ||
         check.above_found || check.program_rights.read_error != 0 ||
         check.program_rights.account_count > 0;
}
