#include "upgrade_check/upgrade_check.h"

#include "paths/paths.h"
#include "platform/scoped_handle.h"

namespace {

using platform::WideChar;
using upgrade_check::InUseFile;
using upgrade_check::kWalkPathCapacity;
using upgrade_check::UpgradeCheck;
using ScopedFind = platform::ScopedHandle<platform::FindHandle, platform::CloseFind>;
using ScopedFile = platform::ScopedHandle<platform::FileHandle, platform::CloseFile>;
using ScopedProcess = platform::ScopedHandle<platform::ProcessHandle, platform::CloseProcess>;
using ScopedKey = platform::ScopedHandle<platform::RegistryKey, platform::CloseRegistryKey>;
using ScopedMutex = platform::ScopedHandle<platform::MutexHandle, platform::CloseMutex>;
using ScopedService =
    platform::ScopedHandle<platform::ServiceHandle, platform::ReleaseServiceHandle>;

constexpr int kProbeDepth = operator_lines::kProbeDepth;
constexpr std::size_t kProbeFiles = operator_lines::kProbeFiles;
// No session has this id (Windows gives it for "no session"): the run's own, when unreadable.
constexpr unsigned long kSessionUnknown = 0xFFFFFFFF;

// The extensions of the files a program is made of, letter case aside.
constexpr const char* kProgramExtensions[] = {".exe", ".dll", ".ocx", ".cpl",
                                              ".sys", ".drv", ".com", ".scr"};

constexpr char kSessionManagerKey[] = "SYSTEM\\CurrentControlSet\\Control\\Session Manager";
constexpr const char* kPendingValues[] = {"PendingFileRenameOperations",
                                          "PendingFileRenameOperations2"};
// A server may hold thousands of pending operations; more than this is named as unread.
constexpr unsigned long kPendingBytes = 1024UL * 1024UL;
constexpr char kInstallerMutex[] = "Global\\_MSIExecute";
constexpr char kEventLogService[] = "EventLog";

std::size_t Length(const WideChar* text) {
  std::size_t length = 0;
  while (text[length] != u'\0') ++length;
  return length;
}

// ASCII letters' case aside, as the file system compares most names.
bool SameText(const WideChar* a, const WideChar* b, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) {
    if (lines::AsciiUpper(a[i]) != lines::AsciiUpper(b[i])) return false;
  }
  return true;
}

bool SameAscii(const WideChar* wide, const char* ascii) {
  std::size_t i = 0;
  for (; ascii[i] != '\0'; ++i) {
    if (lines::AsciiUpper(wide[i]) != lines::AsciiUpper(static_cast<WideChar>(ascii[i]))) return false;
  }
  return wide[i] == u'\0';
}

// The path lies in the folder, or below it (or is the folder itself).
bool InFolder(const WideChar* path, std::size_t length, const GatewayFolderPath& folder) {
  return paths::InFolder(path, length, folder.path, folder.length);
}

bool IsProgramFile(const WideChar* name) {
  const std::size_t length = Length(name);
  for (const char* extension : kProgramExtensions) {
    if (length > 4 && SameAscii(name + length - 4, extension)) return true;
  }
  return false;
}

bool IsDotEntry(const WideChar* name) {
  return name[0] == u'.' && (name[1] == u'\0' || (name[1] == u'.' && name[2] == u'\0'));
}

// A final path as the system gives it: a walk path's, with the room its "\\?\UNC\" takes.
constexpr std::size_t kFinalPathCapacity = kWalkPathCapacity + 8;

// The folder walk's path, built up as it goes down and cut back as it comes up, the final path of
// the folder it is in (where the system says its handle leads), and what it has spent of its
// bounds.
struct Walk {
  UpgradeCheck* check;
  Status* status;
  WideChar path[kWalkPathCapacity];
  WideChar final_path[kFinalPathCapacity];
  bool final_known;  // the gateway folder's final path could be read (Windows Vista and later)
  unsigned long started;  // the platform's clock when the walk began
  std::size_t folders_entered;
  std::size_t entries_read;
};

bool AppendTo(WideChar* to, std::size_t capacity, std::size_t at, const WideChar* text,
              std::size_t* end) {
  const std::size_t length = Length(text);
  if (at + length + 1 > capacity) return false;
  for (std::size_t i = 0; i < length; ++i) to[at + i] = text[i];
  to[at + length] = u'\0';
  *end = at + length;
  return true;
}

bool AppendToPath(Walk& walk, std::size_t at, const WideChar* text, std::size_t* end) {
  return AppendTo(walk.path, kWalkPathCapacity, at, text, end);
}

// The final path of what the walk opened as name, in the folder whose final path walk.final_path
// holds (final_length units): it is that folder's final path and the name. Where it is not, a
// link led the open elsewhere (Wine follows its host's symbolic links whatever the open asks).
// *end: where the name ends in walk.final_path, once put there.
bool WhereNamed(Walk& walk, platform::FileHandle opened, const WideChar* name,
                std::size_t final_length, std::size_t* end) {
  *end = final_length;
  if (!walk.final_known) return true;
  std::size_t at = final_length;
  if (at == 0 || walk.final_path[at - 1] != u'\\') {
    if (!AppendTo(walk.final_path, kFinalPathCapacity, at, u"\\", &at)) return false;
  }
  if (!AppendTo(walk.final_path, kFinalPathCapacity, at, name, end)) return false;
  static WideChar read[kFinalPathCapacity];  // one run, one thread
  const unsigned long length = platform::OpenFileFinalPath(opened, read, kFinalPathCapacity);
  return length == *end && SameText(read, walk.final_path, length);
}

// The walk ends where one of its bounds is met, in the folder whose path walk.path holds
// (length units), named with the bound.
void StopWalk(Walk& walk, std::size_t length, operator_lines::WalkStop why) {
  walk.check->walk_stopped = true;
  walk.check->files_bound_reached = why == operator_lines::WalkStop::kFiles;
  walk.path[length] = u'\0';
  ReportWalkStopped(*walk.status, why, walk.path);
}

bool OutOfTime(const Walk& walk) {
  return platform::TickCount() - walk.started >= operator_lines::kProbeSeconds * 1000UL;
}

// A program file that is a link: what it leads to is not looked at. walk.path holds its path.
void NameLink(Walk& walk) {
  UpgradeCheck& check = *walk.check;
  if (check.tally.files_linked++ < upgrade_check::kFilesNamed) {
    ReportFileIsLink(*walk.status, walk.path);
  }
}

// A program file of the folder held open (walk.final_path: the folder's final path, final_length
// units): opened by its name relative to the folder to see what it is, then, where it is the
// file itself, that very file opened again for writing, and both closed at once. walk.path holds
// its path (length units).
void Probe(Walk& walk, platform::FileHandle folder, const WideChar* name, std::size_t length,
           std::size_t final_length) {
  UpgradeCheck& check = *walk.check;
  ++check.tally.files_probed;
  unsigned long error = 0;
  bool oplock_breaking = false;
  platform::FileHandle file = nullptr;
  const ScopedFile looked(platform::OpenFileInFolderToLook(folder, name, &error));
  if (looked) {
    unsigned long attributes = 0;
    std::size_t end = 0;
    if ((platform::ReadOpenFileAttributes(looked.get(), &attributes) &&
         (attributes & platform::kFileAttributeReparsePoint) != 0) ||
        !WhereNamed(walk, looked.get(), name, final_length, &end)) {
      walk.final_path[final_length] = u'\0';
      NameLink(walk);
      return;
    }
    walk.final_path[final_length] = u'\0';
    file = platform::ReopenFileToProbe(looked.get(), &error, &oplock_breaking);
  }
  const ScopedFile probe(file);
  if (probe) {
    // Another program holds an oplock on it: the installer's open would wait for that program.
    if (oplock_breaking) {
      ++check.tally.files_oplocked;
      ReportFileOplocked(*walk.status, walk.path);
    }
    return;
  }
  if (error != platform::kErrorSharingViolation && error != platform::kErrorLockViolation) {
    // Gone since it was listed, or refused for what it is (access, read-only): not in use.
    if (error != platform::kErrorFileNotFound) ++check.tally.files_refused;
    return;
  }
  ++check.tally.files_in_use;
  if (check.in_use_kept == upgrade_check::kInUseKept) return;
  InUseFile& kept = check.in_use[check.in_use_kept++];
  for (std::size_t i = 0; i <= length; ++i) kept.path[i] = walk.path[i];
  kept.left_out = false;
}

// Each entry of the folder whose path walk.path holds (length units), in the listing's order, to
// visit(entry, end of its path in walk.path); false once a bound stopped the walk.
template <typename Visit>
bool ListFolder(Walk& walk, std::size_t length, Visit visit) {
  std::size_t end = 0;
  if (!AppendToPath(walk, length, u"\\*", &end)) return true;
  platform::FolderEntry entry = {};
  const ScopedFind find(platform::FindFirstEntryWide(walk.path, &entry));
  if (!find) return true;
  do {
    if (IsDotEntry(entry.name)) continue;
    if (walk.entries_read == operator_lines::kProbeEntries) {
      StopWalk(walk, length, operator_lines::WalkStop::kEntries);
      return false;
    }
    ++walk.entries_read;
    std::size_t entry_end = 0;
    if (!AppendToPath(walk, length + 1, entry.name, &entry_end)) continue;  // past its capacity
    if (!visit(entry, entry_end)) return false;
  } while (platform::FindNextEntryWide(find.get(), &entry));
  return true;
}

// The folder's own program files (folder: held open; walk.path: its path, length units;
// walk.final_path: its final path, final_length units).
bool ProbeFilesOf(Walk& walk, platform::FileHandle folder, std::size_t length,
                  std::size_t final_length) {
  return ListFolder(walk, length, [&](const platform::FolderEntry& entry, std::size_t end) {
    if ((entry.attributes & platform::kFileAttributeDirectory) != 0) return true;
    if (!IsProgramFile(entry.name)) return true;
    if (walk.check->tally.files_probed == kProbeFiles) {
      StopWalk(walk, length, operator_lines::WalkStop::kFiles);
      return false;
    }
    if ((entry.attributes & platform::kFileAttributeReparsePoint) != 0) {
      ++walk.check->tally.files_probed;
      NameLink(walk);
      return true;
    }
    if (OutOfTime(walk)) {
      StopWalk(walk, length, operator_lines::WalkStop::kTime);
      return false;
    }
    Probe(walk, folder, entry.name, end, final_length);
    return true;
  });
}

// The folder's subfolders down to kProbeDepth levels below a gateway folder, each entered by its
// name relative to the folder held open, its own files looked at before its subfolders. Links and
// junctions are not followed: they may lead out of the gateway's folders, or round in a loop.
bool WalkSubfoldersOf(Walk& walk, platform::FileHandle folder, std::size_t length,
                      std::size_t final_length, int depth) {
  return ListFolder(walk, length, [&](const platform::FolderEntry& entry, std::size_t end) {
    if ((entry.attributes & platform::kFileAttributeDirectory) == 0) return true;
    if ((entry.attributes & platform::kFileAttributeReparsePoint) != 0) return true;
    if (depth == kProbeDepth) {
      if (!walk.check->depth_bound_named) {
        walk.check->depth_bound_named = true;
        ReportProbeBoundReached(*walk.status, walk.path);
      }
      return true;
    }
    if (walk.folders_entered == operator_lines::kProbeFolders) {
      StopWalk(walk, end, operator_lines::WalkStop::kFolders);
      return false;
    }
    if (OutOfTime(walk)) {
      StopWalk(walk, end, operator_lines::WalkStop::kTime);
      return false;
    }
    ++walk.folders_entered;
    unsigned long error = 0;
    const ScopedFile subfolder(platform::OpenFolderInFolder(folder, entry.name, &error));
    if (!subfolder) return true;  // gone since it was listed, or refused
    // Made a junction or a link since it was listed: opened as itself, and not entered.
    unsigned long attributes = 0;
    if (platform::ReadOpenFileAttributes(subfolder.get(), &attributes) &&
        (attributes & platform::kFileAttributeReparsePoint) != 0) {
      return true;
    }
    std::size_t final_end = 0;
    const bool here = WhereNamed(walk, subfolder.get(), entry.name, final_length, &final_end);
    const bool go_on = !here || (ProbeFilesOf(walk, subfolder.get(), end, final_end) &&
                                 WalkSubfoldersOf(walk, subfolder.get(), end, final_end, depth + 1));
    walk.final_path[final_length] = u'\0';
    return go_on;
  });
}

// The final path of a gateway folder held open, where the walk measures what it opens in it.
std::size_t StartFinalPath(Walk& walk, platform::FileHandle folder) {
  const unsigned long length =
      platform::OpenFileFinalPath(folder, walk.final_path, kFinalPathCapacity);
  walk.final_known = length > 0;
  if (!walk.final_known) walk.final_path[0] = u'\0';
  return length;
}

// A gateway folder that lies within another is walked with it.
bool WithinAnother(const ProcessWatch& watch, std::size_t index) {
  const GatewayFolderPath& folder = watch.folders[index];
  for (std::size_t i = 0; i < watch.folder_count; ++i) {
    if (i != index && watch.folders[i].length < folder.length &&
        InFolder(folder.path, folder.length, watch.folders[i])) {
      return true;
    }
  }
  return false;
}

// The gateway folders' own files first, every one's, then their subfolders: files in a subfolder
// (many of them, or many folders) never keep the walk from a gateway folder's own. A program at a
// drive's or a share's root is looked at alone, through the root held open.
void ProbeGatewayFolders(UpgradeCheck& check, const ProcessWatch& watch, Status& status) {
  static Walk walk;  // large; one run, one thread
  walk.check = &check;
  walk.status = &status;
  walk.started = platform::TickCount();
  walk.folders_entered = 0;
  walk.entries_read = 0;
  // The gateway folders, each held open from its files' look to its subfolders'.
  struct Held {
    platform::FileHandle folders[kGatewayFolderCapacity] = {};
    ~Held() {
      for (platform::FileHandle folder : folders) {
        if (folder != nullptr) platform::CloseFile(folder);
      }
    }
  } held;
  for (std::size_t i = 0; i < watch.folder_count && !check.walk_stopped; ++i) {
    if (WithinAnother(watch, i)) continue;
    const GatewayFolderPath& folder = watch.folders[i];
    for (std::size_t j = 0; j <= folder.length; ++j) walk.path[j] = folder.path[j];
    if (folder.program_only) {
      // A program at a drive's or a share's root: the rest of the root is not the gateway's.
      std::size_t slash = folder.length;
      while (slash > 0 && walk.path[slash - 1] != u'\\') --slash;
      if (slash == 0) continue;
      const WideChar saved = walk.path[slash];
      walk.path[slash] = u'\0';  // the root, with its backslash
      unsigned long error = 0;
      const ScopedFile root(platform::OpenFolderToWalk(walk.path, &error));
      walk.path[slash] = saved;
      if (!root) continue;
      if (check.tally.files_probed == kProbeFiles) {
        StopWalk(walk, slash, operator_lines::WalkStop::kFiles);
      } else if (OutOfTime(walk)) {
        StopWalk(walk, slash, operator_lines::WalkStop::kTime);
      } else {
        Probe(walk, root.get(), folder.path + slash, folder.length, StartFinalPath(walk, root.get()));
      }
      continue;
    }
    unsigned long error = 0;
    held.folders[i] = platform::OpenFolderToWalk(walk.path, &error);
    if (held.folders[i] == nullptr) continue;
    ++check.tally.folders;
    (void)ProbeFilesOf(walk, held.folders[i], folder.length, StartFinalPath(walk, held.folders[i]));
  }
  for (std::size_t i = 0; i < watch.folder_count && !check.walk_stopped; ++i) {
    if (held.folders[i] == nullptr) continue;
    const GatewayFolderPath& folder = watch.folders[i];
    for (std::size_t j = 0; j <= folder.length; ++j) walk.path[j] = folder.path[j];
    (void)WalkSubfoldersOf(walk, held.folders[i], folder.length,
                           StartFinalPath(walk, held.folders[i]), 0);
  }
  if (check.tally.files_linked > upgrade_check::kFilesNamed) {
    ReportMoreFilesAreLinks(status, check.tally.files_linked - upgrade_check::kFilesNamed);
  }
}

// Restart Manager's holders of the files in use; false when it is missing, fails, or names no one.
// Where it lists more than there is room for, it fills in none: check.holders_not_listed is then
// their count, and none is in check.holders.
bool ListHolders(UpgradeCheck& check) {
  unsigned long session = 0;
  if (platform::StartRestartSession(&session) != 0) return false;
  const WideChar* paths[upgrade_check::kInUseKept];
  for (std::size_t i = 0; i < check.in_use_kept; ++i) paths[i] = check.in_use[i].path;
  unsigned long result =
      platform::RegisterRestartFiles(session, paths, static_cast<unsigned>(check.in_use_kept));
  unsigned needed = 0;
  if (result == 0) {
    result = platform::ListRestartHolders(session, check.holders, platform::kRestartHolderCapacity,
                                          &check.holder_count, &needed);
  }
  platform::EndRestartSession(session);
  if (result != 0) check.holder_count = 0;
  if (result == platform::kErrorMoreData && needed > platform::kRestartHolderCapacity) {
    check.holders_not_listed = needed;
  }
  return check.holder_count > 0 || check.holders_not_listed > 0;
}

platform::ProcessHandle OpenToQuery(unsigned long id) {
  unsigned long error = 0;
  platform::ProcessHandle process =
      platform::OpenProcessById(id, platform::kProcessQueryLimited, &error);
  // Windows before Vista know no limited query right.
  if (process == nullptr && error == platform::kErrorAccessDenied) {
    process = platform::OpenProcessById(id, platform::kProcessQueryInformation, &error);
  }
  return process;
}

// A file that is the program of a process the run named already, or of its own, is that process's:
// the upgrade waits on that process, which is named.
void LeaveOutNamedPrograms(UpgradeCheck& check, const ProcessWatch& watch) {
  static WideChar program[kWalkPathCapacity];  // one run, one thread
  for (std::size_t i = 0; i < watch.accounted_count; ++i) {
    const ScopedProcess process(OpenToQuery(watch.accounted[i]));
    // The id may have gone to another process since the run named it.
    std::uint64_t started = 0;
    if (!process || !platform::ProcessStartTime(process.get(), &started) ||
        !AccountedFor(watch, watch.accounted[i], started)) {
      continue;
    }
    const unsigned long length =
        platform::ProcessProgramPath(process.get(), program, kWalkPathCapacity);
    if (length == 0 || length >= kWalkPathCapacity) continue;
    for (std::size_t j = 0; j < check.in_use_kept; ++j) {
      InUseFile& file = check.in_use[j];
      if (paths::SamePlace(file.path, Length(file.path), program, length)) {
        file.left_out = true;
      }
    }
  }
}

bool SameHolder(const platform::RestartHolder& a, const platform::RestartHolder& b) {
  return a.process_id == b.process_id && a.started == b.started;
}

// One process, however many times Restart Manager lists it (once for each service it runs):
// first is its first listing. Explorer and the Event Log's host are told by any of them.
void NameHolder(const UpgradeCheck& check, unsigned first, unsigned long run_session,
                Status& status) {
  static WideChar program[kWalkPathCapacity];  // one run, one thread
  const platform::RestartHolder& holder = check.holders[first];
  FileHolder<WideChar> named = {holder.process_id, nullptr, -1, HolderKind::kProgram, nullptr,
                                nullptr, 0, 0};
  const ScopedProcess process(OpenToQuery(holder.process_id));
  // Read only from the process Restart Manager listed, not from a later one given its id.
  std::uint64_t started = 0;
  const bool same = process && platform::ProcessStartTime(process.get(), &started) &&
                    started == holder.started;
  const unsigned long length =
      same ? platform::ProcessProgramPath(process.get(), program, kWalkPathCapacity) : 0;
  if (length > 0 && length < kWalkPathCapacity) {
    named.program = program;
  } else if (holder.program_name[0] != u'\0') {
    named.program = holder.program_name;
  }
  if (run_session != kSessionUnknown && holder.session != run_session) {
    named.session = static_cast<long>(holder.session);
  }
  const WideChar* services[operator_lines::kHostedServicesNamed] = {};
  bool explorer = false;
  bool event_log = false;
  for (unsigned i = first; i < check.holder_count; ++i) {
    const platform::RestartHolder& listed = check.holders[i];
    if (!SameHolder(listed, holder)) continue;
    explorer = explorer || listed.type == platform::kRestartAppExplorer;
    event_log = event_log || SameAscii(listed.service, kEventLogService);
    if (listed.service[0] == u'\0') continue;
    bool again = false;
    for (unsigned j = first; j < i && !again; ++j) {
      again = SameHolder(check.holders[j], holder) &&
              Length(check.holders[j].service) == Length(listed.service) &&
              SameText(check.holders[j].service, listed.service, Length(listed.service));
    }
    if (again) continue;
    if (named.services_named < operator_lines::kHostedServicesNamed) {
      services[named.services_named++] = listed.service;
    }
    ++named.services_listed;
  }
  if (explorer) {
    named.kind = HolderKind::kExplorer;
  } else if (event_log) {
    named.kind = HolderKind::kEventLog;
  } else if (named.services_listed == 1) {
    named.kind = HolderKind::kService;
    named.service = services[0];
  } else if (named.services_listed > 1) {
    named.kind = HolderKind::kServices;
    named.services = services;
  }
  ReportFileHolder(status, named);
}

unsigned long RunSession() {
  unsigned long session = 0;
  if (!platform::ProcessSession(platform::CurrentProcessId(), &session)) return kSessionUnknown;
  return session;
}

void NameFilesInUse(UpgradeCheck& check, const ProcessWatch& watch, Status& status) {
  if (check.tally.files_in_use == 0) return;
  // Restart Manager lists the holders of all the files together: where each one it names is a
  // process the run named already (or its own), every file in use is theirs. Where it lists more
  // than there is room for, none is known: each file is named, and their count.
  std::size_t others = 0;
  if (ListHolders(check)) {
    for (unsigned i = 0; i < check.holder_count; ++i) {
      if (!AccountedFor(watch, check.holders[i].process_id, check.holders[i].started)) ++others;
    }
    others += check.holders_not_listed;
    if (others == 0) {
      // Only the files kept were asked about: those beyond them may be anyone's.
      check.tally.files_left_out = check.in_use_kept;
      const std::size_t unasked = check.tally.files_in_use - check.in_use_kept;
      if (unasked > 0) ReportMoreFilesInUse(status, unasked);
      return;
    }
  }
  LeaveOutNamedPrograms(check, watch);
  std::size_t named = 0;
  for (std::size_t i = 0; i < check.in_use_kept; ++i) {
    if (check.in_use[i].left_out) {
      ++check.tally.files_left_out;
    } else if (named < upgrade_check::kFilesNamed) {
      ++named;
      ReportFileInUse(status, check.in_use[i].path, others > 0);
    }
  }
  const std::size_t more = check.tally.files_in_use - check.tally.files_left_out - named;
  if (more > 0) ReportMoreFilesInUse(status, more);
  if (others == 0) return;
  if (check.holders_not_listed > 0) {
    ReportFileHoldersNotListed(status, check.holders_not_listed);
    return;
  }
  const unsigned long run_session = RunSession();
  for (unsigned i = 0; i < check.holder_count; ++i) {
    const platform::RestartHolder& holder = check.holders[i];
    bool seen = AccountedFor(watch, holder.process_id, holder.started);
    for (unsigned j = 0; j < i && !seen; ++j) seen = SameHolder(check.holders[j], holder);
    if (seen) continue;
    ++check.tally.holders;
    NameHolder(check, i, run_session, status);
  }
}

// Pending file operations: pairs of strings, source then target. The next restart deletes the
// source where the target is empty, and moves it there otherwise ("!" before a target: replacing
// what is there). Paths usually begin with "\??\"; a path without it is taken as it stands.
struct PendingPath {
  const WideChar* text;
  std::size_t length;
};

PendingPath Trimmed(const WideChar* text, std::size_t length, bool target) {
  PendingPath path = {text, length};
  if (target && path.length > 0 && path.text[0] == u'!') {
    ++path.text;
    --path.length;
  }
  if (path.length >= 4 && path.text[0] == u'\\' && path.text[1] == u'?' && path.text[2] == u'?' &&
      path.text[3] == u'\\') {
    path.text += 4;
    path.length -= 4;
  }
  return path;
}

// A path as Windows compares it with another: the same file whatever form it was written in. The
// object manager's and the long prefixes ("\??\", "\\?\") go, "UNC\" after them is a
// share's "\\"; a drive letter subst made stand for a folder is put for that folder;
// each short (8.3) name is in its long form (of the file, or, where it is not there, as a move's
// target is not yet, of the deepest folder on its way that is); and letter case is compared as
// the file system folds it.
struct ComparedPath {
  WideChar text[kWalkPathCapacity];
  std::size_t length;
  bool comparable;      // false: a form kivstop does not read, or a long form it could not read
  unsigned long error;  // the long form's error; 0 for a form it does not read
};

bool StartsWith(const WideChar* text, std::size_t length, const char* ascii) {
  std::size_t i = 0;
  for (; ascii[i] != '\0'; ++i) {
    if (i >= length || text[i] != static_cast<WideChar>(ascii[i])) return false;
  }
  return true;
}

bool SetPath(ComparedPath& path, const WideChar* head, std::size_t head_length,
             const WideChar* tail, std::size_t tail_length) {
  static WideChar joined[kWalkPathCapacity];  // one run, one thread; head or tail may be path's
  if (head_length + tail_length + 1 > kWalkPathCapacity) return false;
  for (std::size_t i = 0; i < head_length; ++i) joined[i] = head[i];
  for (std::size_t i = 0; i < tail_length; ++i) joined[head_length + i] = tail[i];
  path.length = head_length + tail_length;
  for (std::size_t i = 0; i < path.length; ++i) path.text[i] = joined[i];
  path.text[path.length] = u'\0';
  return true;
}

bool DriveForm(const ComparedPath& path) {
  const WideChar letter = lines::AsciiUpper(path.length > 0 ? path.text[0] : u'\0');
  return path.length >= 3 && letter >= u'A' && letter <= u'Z' && path.text[1] == u':' &&
         path.text[2] == u'\\';
}

bool ShareForm(const ComparedPath& path) {
  return path.length > 2 && path.text[0] == u'\\' && path.text[1] == u'\\' &&
         path.text[2] != u'\\' && path.text[2] != u'?' && path.text[2] != u'.';
}

// A letter subst made stand for a folder ("\??\C:\Real"), put for it; a volume's letter,
// a mapped drive's, or one whose target cannot be read, stays.
bool Substitute(ComparedPath& path) {
  for (int depth = 0; depth < 4 && DriveForm(path); ++depth) {
    static WideChar target[kWalkPathCapacity];  // one run, one thread
    const std::size_t length = platform::DriveTargetWide(path.text[0], target, kWalkPathCapacity);
    if (!StartsWith(target, length, "\\??\\")) return true;
    if (StartsWith(target, length, "\\??\\UNC\\")) {
      target[6] = u'\\';  // "\??\UNC\server": from its C on, "\\server"
      return SetPath(path, target + 6, length - 6, path.text + 2, path.length - 2);
    }
    if (!SetPath(path, target + 4, length - 4, path.text + 2, path.length - 2)) return false;
  }
  return true;
}

// Whether the drive letter leads to a volume of this machine ("\Device\HarddiskVolume2"), not to
// a redirector's share (a mapped drive: "\Device\LanmanRedirector\...", "\Device\Mup\...").
bool OnLocalVolume(WideChar letter) {
  static WideChar target[kWalkPathCapacity];  // one run, one thread
  const std::size_t length = platform::DriveTargetWide(letter, target, kWalkPathCapacity);
  if (!StartsWith(target, length, "\\Device\\") || StartsWith(target, length, "\\Device\\Mup")) {
    return false;
  }
  constexpr char kRedirector[] = "Redirector";
  for (std::size_t at = 0; at + sizeof kRedirector - 1 <= length; ++at) {
    if (StartsWith(target + at, length - at, kRedirector)) return false;
  }
  return true;
}

// The long form of the path, or of the deepest folder on its way that is there (the rest as
// given); 0, or the error that kept it from being read.
unsigned long Lengthen(ComparedPath& path) {
  static WideChar head[kWalkPathCapacity];  // one run, one thread
  static WideChar long_form[kWalkPathCapacity];
  std::size_t cut = path.length;
  for (;;) {
    for (std::size_t i = 0; i < cut; ++i) head[i] = path.text[i];
    head[cut] = u'\0';
    unsigned long error = 0;
    const unsigned long length = platform::LongPathWide(head, long_form, kWalkPathCapacity, &error);
    if (length > 0) {
      return SetPath(path, long_form, length, path.text + cut, path.length - cut)
                 ? 0
                 : platform::kErrorInsufficientBuffer;
    }
    if (error != platform::kErrorFileNotFound && error != platform::kErrorPathNotFound) {
      return error;
    }
    // One folder up; where nothing on the way is there, the path names nothing there: as given.
    std::size_t up = cut;
    while (up > 0 && path.text[up - 1] != u'\\') --up;
    if (up <= 3 || (ShareForm(path) && up <= 2)) return 0;
    cut = up - 1;
  }
}

void Compare(const WideChar* text, std::size_t length, ComparedPath& path) {
  path.comparable = false;
  path.error = 0;
  if (StartsWith(text, length, "\\??\\") || StartsWith(text, length, "\\\\?\\")) {
    text += 4;
    length -= 4;
    if (StartsWith(text, length, "UNC\\")) {
      if (!SetPath(path, u"\\\\", 2, text + 4, length - 4)) return;
    } else if (!SetPath(path, text, length, nullptr, 0)) {
      return;
    }
  } else if (!SetPath(path, text, length, nullptr, 0)) {
    return;
  }
  if (!DriveForm(path) && !ShareForm(path)) return;  // a device's, a volume's name...
  if (!Substitute(path) || (!DriveForm(path) && !ShareForm(path))) return;
  // A share's path, or a network drive's, is compared as it stands: its long form would be asked
  // of another machine, with the run's credentials.
  path.comparable = true;
  if (ShareForm(path) || !OnLocalFixedDisk(path.text, path.length) ||
      !OnLocalVolume(path.text[0])) {
    return;
  }
  path.error = Lengthen(path);
  path.comparable = path.error == 0;
}

// The gateway's folders, each as Compare gives it (one that cannot be is met only by a path
// written as the run has it).
struct ComparedFolders {
  ComparedPath folders[kGatewayFolderCapacity];
  std::size_t count;
};

// Whether the start of the path is the folder, letter case as Windows folds it (or, where the
// system cannot compare so, ASCII letters' case aside).
bool SameAsWindows(const WideChar* path, const WideChar* folder, std::size_t length) {
  const int compared = platform::CompareIgnoringCase(path, static_cast<int>(length), folder,
                                                     static_cast<int>(length));
  return compared == 0 ? SameText(path, folder, length) : compared == platform::kCompareEqual;
}

enum class OnGateway { kNo, kYes, kUncompared };

OnGateway OnGatewayFiles(const PendingPath& path, const WideChar* untrimmed,
                         std::size_t untrimmed_length, const ProcessWatch& watch,
                         const ComparedFolders& compared, ComparedPath& scratch) {
  if (path.length == 0) return OnGateway::kNo;
  for (std::size_t i = 0; i < watch.folder_count; ++i) {
    if (InFolder(path.text, path.length, watch.folders[i])) return OnGateway::kYes;
  }
  Compare(untrimmed, untrimmed_length, scratch);
  if (!scratch.comparable) return OnGateway::kUncompared;
  for (std::size_t i = 0; i < compared.count; ++i) {
    const ComparedPath& folder = compared.folders[i];
    if (scratch.length >= folder.length && SameAsWindows(scratch.text, folder.text, folder.length) &&
        (scratch.length == folder.length || scratch.text[folder.length] == u'\\')) {
      return OnGateway::kYes;
    }
  }
  return OnGateway::kNo;
}

// The next string of the list from at: up to its zero, or to the data's end where a malformed
// value lacks one. *next is where the string after it begins.
PendingPath NextString(const WideChar* data, std::size_t units, std::size_t at, std::size_t* next) {
  std::size_t end = at;
  while (end < units && data[end] != u'\0') ++end;
  *next = end < units ? end + 1 : units;
  return PendingPath{data + at, end - at};
}

void NamePending(const PendingPath& source, const PendingPath& target, Status& status) {
  static WideChar source_text[kWalkPathCapacity];  // one run, one thread
  static WideChar target_text[kWalkPathCapacity];
  const auto copy = [](const PendingPath& path, WideChar* to) {
    const std::size_t length =
        path.length < kWalkPathCapacity - 1 ? path.length : kWalkPathCapacity - 1;
    for (std::size_t i = 0; i < length; ++i) to[i] = path.text[i];
    to[length] = u'\0';
  };
  copy(source, source_text);
  copy(target, target_text);
  ReportPendingFileOperation(status, source_text, target.length > 0 ? target_text : nullptr);
}

void NameUncompared(const PendingPath& path, unsigned long error, Status& status) {
  static WideChar text[kWalkPathCapacity];  // one run, one thread
  const std::size_t length = path.length < kWalkPathCapacity - 1 ? path.length : kWalkPathCapacity - 1;
  for (std::size_t i = 0; i < length; ++i) text[i] = path.text[i];
  text[length] = u'\0';
  ReportPendingPathUncompared(status, text, error);
}

void LookAtPendingOperations(UpgradeCheck& check, const ProcessWatch& watch, Status& status) {
  const ScopedKey key(platform::OpenMachineKeyToRead(kSessionManagerKey));
  if (!key) return;
  static ComparedFolders compared;  // one run, one thread
  static ComparedPath scratch;
  compared.count = 0;
  for (std::size_t i = 0; i < watch.folder_count; ++i) {
    ComparedPath& folder = compared.folders[compared.count];
    Compare(watch.folders[i].path, watch.folders[i].length, folder);
    if (folder.comparable) ++compared.count;
  }
  static WideChar data[kPendingBytes / sizeof(WideChar)];  // one run, one thread
  std::size_t named = 0;
  for (const char* value : kPendingValues) {
    unsigned long type = 0;
    unsigned long size = kPendingBytes;
    const unsigned long error = platform::QueryRegistryValueWide(key.get(), value, &type, data, &size);
    if (error == platform::kErrorFileNotFound) continue;
    if (error != 0) {
      ReportPendingFileOperationsUnread(status, value, error);
      continue;
    }
    if (type != platform::kRegistryMultiString) continue;  // not a list the restart reads
    const std::size_t units = (size > kPendingBytes ? kPendingBytes : size) / sizeof(WideChar);
    std::size_t at = 0;
    while (at < units) {
      const PendingPath raw_source = NextString(data, units, at, &at);
      if (raw_source.length == 0) break;  // the list's end
      // A source without a target (an odd count) is taken for a delete, as the worse of the two.
      const PendingPath raw_target = NextString(data, units, at, &at);
      ++check.tally.pending;
      const PendingPath source = Trimmed(raw_source.text, raw_source.length, false);
      const PendingPath target = Trimmed(raw_target.text, raw_target.length, true);
      // The target compared without the "!" of one that replaces what is there.
      const std::size_t bang = raw_target.length > 0 && raw_target.text[0] == u'!' ? 1 : 0;
      const OnGateway on_source = OnGatewayFiles(source, raw_source.text, raw_source.length,
                                                 watch, compared, scratch);
      const OnGateway on_target =
          on_source == OnGateway::kYes
              ? OnGateway::kNo
              : OnGatewayFiles(target, raw_target.text + bang, raw_target.length - bang, watch,
                               compared, scratch);
      if (on_source != OnGateway::kYes && on_target != OnGateway::kYes) {
        if (on_source == OnGateway::kUncompared || on_target == OnGateway::kUncompared) {
          if (check.tally.pending_uncompared++ == 0) {
            const bool source_first = on_source == OnGateway::kUncompared;
            Compare(source_first ? raw_source.text : raw_target.text + bang,
                    source_first ? raw_source.length : raw_target.length - bang, scratch);
            NameUncompared(source_first ? source : target, scratch.error, status);
          }
        }
        continue;
      }
      ++check.tally.pending_on_gateway;
      if (named++ < upgrade_check::kPendingNamed) NamePending(source, target, status);
    }
  }
  if (named > upgrade_check::kPendingNamed) {
    ReportMorePendingFileOperations(status, named - upgrade_check::kPendingNamed);
  }
}

// Windows Installer holds its mutex for as long as an installation runs. Its service runs as
// SYSTEM, and an elevated administrator's token makes what it makes Administrators': a mutex of that
// name made by any other account is no installation's (any account may make one, and hold it).
// Where the system keeps no owners (Wine's kernel objects carry none), nothing tells one maker from
// another: the mutex is taken for the installer's, as the run lock is.
//
// Whether it is held is asked without taking it. Only where that cannot be asked is it taken,
// without waiting, and given back at once.
void LookAtInstaller(UpgradeCheck& check, Status& status) {
  unsigned long error = 0;
  const ScopedMutex mutex(platform::OpenMutexToLook(kInstallerMutex, &error));
  if (!mutex) {
    if (error == platform::kErrorFileNotFound) return;  // no installation runs
    if (error == platform::kErrorInvalidHandle) {        // an object of another kind
      check.tally.installer_name_taken = true;
      ReportInstallerMutexNotInstallers(status, nullptr);
      return;
    }
    check.tally.installation_under_way = true;
    ReportInstallationUnderWay(status, error);
    return;
  }
  bool has_owner = false;
  platform::Sid owner = {};
  const unsigned long read = platform::ReadMutexOwner(mutex.get(), &has_owner, &owner);
  if (read != 0 && read != platform::kErrorCallNotImplemented) {
    check.tally.installation_under_way = true;
    ReportInstallationUnderWay(status, read);
    return;
  }
  if (read == 0 && has_owner && check.accounts.is_administrators_or_system != nullptr &&
      !check.accounts.is_administrators_or_system(owner)) {
    static WideChar name[upgrade_check::kAccountNameCapacity];  // one run, one thread
    name[0] = u'\0';
    if (check.accounts.name != nullptr) check.accounts.name(owner, name);
    check.tally.installer_name_taken = true;
    ReportInstallerMutexNotInstallers(status, name);
    return;
  }
  bool held = false;
  const unsigned long asked = platform::QueryMutexHeld(mutex.get(), &held);
  if (asked == 0) {
    if (!held) return;
    check.tally.installation_under_way = true;
    ReportInstallationUnderWay(status, 0);
    return;
  }
  const unsigned long result = platform::WaitForMutex(mutex.get(), 0);
  if (result == platform::kWaitObject0 || result == platform::kWaitAbandoned) {
    (void)platform::ReleaseMutexOwnership(mutex.get());
    return;
  }
  check.tally.installation_under_way = true;
  ReportInstallationUnderWay(status, result == platform::kWaitTimeout ? 0 : platform::kWaitFailed);
}

void LookAtServices(UpgradeCheck& check, const char* const* services, std::size_t count,
                    Status& status) {
  if (count == 0) return;  // no gateway service is installed: no manager to open
  const ScopedService manager(platform::OpenServiceManager(platform::kManagerConnect));
  if (!manager) return;  // the services' own probe has named a manager that would not open
  for (std::size_t i = 0; i < count; ++i) {
    unsigned long error = 0;
    const ScopedService service(platform::OpenNamedService(manager.get(), services[i],
                                                           platform::kServiceChangeConfig, &error));
    if (service) error = platform::ChangeNothingInServiceConfig(service.get());
    if (error != platform::kErrorServiceMarkedForDelete) continue;
    ++check.tally.services_marked;
    ReportServiceMarkedForDeletion(status, services[i]);
  }
}

bool NtFamily(const ProcessWatch& watch) {
  if (watch.family != ProcessWatch::Family::kNotAsked) {
    return watch.family == ProcessWatch::Family::kNt;
  }
  unsigned long family = 0;
  return platform::QueryPlatformFamily(&family) && family == platform::kPlatformFamilyNt;
}

}  // namespace

void CheckUpgradeWay(UpgradeCheck& check, const ProcessWatch& watch, const char* const* services,
                     std::size_t service_count, Status& status) {
  check.tally = UpgradeTally{};
  check.in_use_kept = 0;
  check.files_bound_reached = false;
  check.walk_stopped = false;
  check.depth_bound_named = false;
  check.holder_count = 0;
  check.holders_not_listed = 0;
  if (!NtFamily(watch)) return;
  check.tally.looked = true;
  ProbeGatewayFolders(check, watch, status);
  NameFilesInUse(check, watch, status);
  LookAtPendingOperations(check, watch, status);
  LookAtInstaller(check, status);
  LookAtServices(check, services, service_count, status);
  ReportUpgradeCheckFinished(status, check.tally);
}
