#include "processes/processes.h"

#include <cstdint>

#include "paths/paths.h"
#include "platform/scoped_handle.h"

namespace {

using platform::WideChar;
using ScopedProcess = platform::ScopedHandle<platform::ProcessHandle, platform::CloseProcess>;

constexpr unsigned long kWaitBoundMs = 30000;
constexpr unsigned long kWaitSliceMs = 1000;  // the status line is brought up to date this often
constexpr int kWaitBoundSeconds = static_cast<int>(kWaitBoundMs / 1000);
constexpr std::size_t kPathCapacity = 1024;                    // a program's path, in UTF-16 units
constexpr std::size_t kShownPathCapacity = 3 * kPathCapacity;  // the same in the code page
// No session has this id (Windows gives it for "no session"): the run's own, when unreadable.
constexpr unsigned long kSessionUnknown = 0xFFFFFFFF;

bool NtFamily(ProcessWatch& watch) {
  if (watch.family == ProcessWatch::Family::kNotAsked) {
    unsigned long family = 0;
    // A failed version query says nothing of the family: nothing is noted, as outside it.
    watch.family = platform::QueryPlatformFamily(&family) && family == platform::kPlatformFamilyNt
                       ? ProcessWatch::Family::kNt
                       : ProcessWatch::Family::kOther;
  }
  return watch.family == ProcessWatch::Family::kNt;
}

// Windows before Vista know no limited query right; there the full one is asked for instead.
platform::ProcessHandle Open(unsigned long id, unsigned long rights, unsigned long* error) {
  platform::ProcessHandle process =
      platform::OpenProcessById(id, rights | platform::kProcessQueryLimited, error);
  if (process != nullptr || *error != platform::kErrorAccessDenied) return process;
  unsigned long second_error = 0;
  process =
      platform::OpenProcessById(id, rights | platform::kProcessQueryInformation, &second_error);
  return process;
}

WatchedProcess* Watched(ProcessWatch& watch, unsigned long id) {
  for (std::size_t i = 0; i < watch.count; ++i) {
    if (watch.processes[i].id == id) return &watch.processes[i];
  }
  return nullptr;
}

bool PassedOver(const ProcessWatch& watch, unsigned long id) {
  for (std::size_t i = 0; i < watch.passed_over_count; ++i) {
    if (watch.passed_over[i] == id) return true;
  }
  return false;
}

bool Accounted(const ProcessWatch& watch, unsigned long id) {
  for (std::size_t i = 0; i < watch.accounted_count; ++i) {
    if (watch.accounted[i] == id) return true;
  }
  return false;
}

// The process's start, from a handle held on it (its id cannot have gone to another meanwhile);
// where it cannot be read, now, when its id is seen taken.
ProcessStart StartOf(platform::ProcessHandle process) {
  ProcessStart start = {0, false};
  start.known = process != nullptr && platform::ProcessStartTime(process, &start.time);
  if (!start.known) start.time = platform::SystemTimeNow();
  return start;
}

void Account(ProcessWatch& watch, unsigned long id, ProcessStart started) {
  if (id == 0 || Accounted(watch, id) || watch.accounted_count == kAccountedCapacity) return;
  watch.accounted_started[watch.accounted_count] = started;
  watch.accounted[watch.accounted_count++] = id;
}

// A process the run passes over by the id a window or a service has just shown: its start is read
// from a handle the watch holds on it, where one does, or else from the process of that id now.
ProcessStart StartWhenPassedOver(const ProcessWatch& watch, unsigned long id) {
  for (std::size_t i = 0; i < watch.count; ++i) {
    if (watch.processes[i].id == id && watch.processes[i].handle != nullptr) {
      return StartOf(watch.processes[i].handle);
    }
  }
  for (std::size_t i = 0; i < watch.program_count; ++i) {
    if (watch.programs[i].process_id == id && watch.programs[i].handle != nullptr) {
      return StartOf(watch.programs[i].handle);
    }
  }
  unsigned long error = 0;
  const ScopedProcess process(Open(id, 0, &error));
  return StartOf(process.get());
}

WatchedProcess* Note(ProcessWatch& watch, unsigned long id) {
  if (id == 0 || Watched(watch, id) != nullptr || watch.count == kWatchCapacity) return nullptr;
  WatchedProcess& process = watch.processes[watch.count++];
  process = WatchedProcess{};
  process.id = id;
  process.handle = Open(id, platform::kProcessSynchronize, &process.error);
  // Not opened, nothing holds the id for the run: when it was seen is all there is to go by.
  if (process.handle == nullptr) process.started = ProcessStart{platform::SystemTimeNow(), false};
  // No process of that id runs: it ended between being named and being opened.
  process.ended = process.handle == nullptr && process.error == platform::kErrorInvalidParameter;
  return &process;
}

// The processes running when the wait began, as one snapshot listed them, each with its parent's
// id. Taking a snapshot costs much more than anything else here (under Wine, about 0.4 ms a
// process), so the one that finds kivstop's ancestors also serves the look in the gateway's
// folders, where no time has passed since.
// The look serves itself from the list only where it holds at most kListedCapacity processes;
// kivstop's ancestors are looked for among many more, as the run's own process and its updater
// may come late in a long list.
constexpr std::size_t kListedCapacity = 4096;
constexpr std::size_t kAncestryCapacity = 65536;
struct Listed {
  unsigned long id;
  unsigned long parent_id;
};
struct ProcessList {
  Listed processes[kAncestryCapacity];
  std::size_t count;
  bool whole;  // listed, all of them kept, and few enough for the look
};

void ListProcess(unsigned long id, unsigned long parent_id, std::intptr_t context) {
  ProcessList& list = *reinterpret_cast<ProcessList*>(context);
  if (list.count == kAncestryCapacity) {
    list.whole = false;
    return;
  }
  list.processes[list.count++] = Listed{id, parent_id};
}

const Listed* FindListed(const ProcessList& list, unsigned long id) {
  for (std::size_t i = 0; i < list.count; ++i) {
    if (list.processes[i].id == id) return &list.processes[i];
  }
  return nullptr;
}

// The processes that are never waited for nor named: kivstop's own and its ancestors (an updater
// in the gateway's folder may run kivstop, directly or through a batch file), and the desktop
// shell's, whose folder window may bear a gateway title.
struct Exempt {
  unsigned long shell;
  unsigned long chain[kListedCapacity];  // kivstop's own, its parent, the parent's parent...
  ProcessStart chain_started[kListedCapacity];
  std::size_t chain_length;
  bool InChain(unsigned long id) const {
    for (std::size_t i = 0; i < chain_length; ++i) {
      if (chain[i] == id) return true;
    }
    return false;
  }
  bool Has(unsigned long id) const { return id == shell || InChain(id); }
};

// When the process of that id started; false when it could not be opened or read.
bool StartTime(unsigned long id, std::uint64_t* started) {
  unsigned long error = 0;
  const ScopedProcess process(Open(id, 0, &error));
  return process && platform::ProcessStartTime(process.get(), started);
}

// Lists the processes, and from them kivstop's ancestors: a snapshot gives each process its
// parent's id as it was when the process started, and that parent may have ended since and its id
// gone to another process. A process that holds the id and started after the child is not the
// parent; neither is one whose start cannot be read. Two processes started within the same tick
// of the system's clock have the same time: such a parent is taken as one.
void FindExempt(ProcessList& list, Exempt& exempt) {
  exempt.chain[0] = platform::CurrentProcessId();
  exempt.chain_length = 1;
  list.count = 0;
  list.whole = true;
  list.whole = platform::EnumerateProcesses(ListProcess, reinterpret_cast<std::intptr_t>(&list)) &&
               list.whole && list.count <= kListedCapacity;
  std::uint64_t child_started = 0;
  const Listed* child = FindListed(list, exempt.chain[0]);
  if (child != nullptr && !StartTime(child->id, &child_started)) child = nullptr;
  exempt.chain_started[0] = child != nullptr ? ProcessStart{child_started, true}
                                             : ProcessStart{platform::SystemTimeNow(), false};
  while (child != nullptr && child->parent_id != 0 && !exempt.InChain(child->parent_id) &&
         exempt.chain_length < kListedCapacity) {
    const Listed* parent = FindListed(list, child->parent_id);
    std::uint64_t parent_started = 0;
    if (parent == nullptr || !StartTime(parent->id, &parent_started) ||
        parent_started > child_started) {
      break;
    }
    exempt.chain_started[exempt.chain_length] = ProcessStart{parent_started, true};
    exempt.chain[exempt.chain_length++] = parent->id;
    child = parent;
    child_started = parent_started;
  }
  const platform::WindowHandle shell = platform::ShellWindow();
  exempt.shell = shell != nullptr ? platform::WindowProcessId(shell) : 0;
  if (exempt.shell == 0) exempt.shell = exempt.chain[0];
}

bool Waitable(const WatchedProcess& process, const ProcessWatch& watch, const Exempt& exempt) {
  return process.handle != nullptr && !process.ended && !process.wait_failed &&
         !PassedOver(watch, process.id) && !exempt.Has(process.id);
}

// Looks at each process still waited for without waiting; returns how many still run, and one
// of them.
std::size_t StillRunning(ProcessWatch& watch, const Exempt& exempt, WatchedProcess** one) {
  std::size_t running = 0;
  for (std::size_t i = 0; i < watch.count; ++i) {
    WatchedProcess& process = watch.processes[i];
    if (!Waitable(process, watch, exempt)) continue;
    const unsigned long result = platform::WaitForProcessEnd(process.handle, 0);
    if (result == platform::kWaitObject0) {
      process.ended = true;
    } else if (result == platform::kWaitTimeout) {
      ++running;
      *one = &process;
    } else {
      process.wait_failed = true;
      process.error = 0;  // the wait's failure has no error of its own to show
    }
  }
  return running;
}

// True when it waited at all.
bool AwaitEnds(ProcessWatch& watch, const Exempt& exempt, Status& status) {
  // The tick count is 32 bits wide, and wraps every 49.7 days: a difference of two readings is
  // right across the wrap in 32-bit arithmetic.
  const std::uint32_t start = static_cast<std::uint32_t>(platform::TickCount());
  for (bool any = false;; any = true) {
    WatchedProcess* one = nullptr;
    const std::size_t running = StillRunning(watch, exempt, &one);
    if (running == 0) return any;
    const unsigned long waited =
        static_cast<std::uint32_t>(static_cast<std::uint32_t>(platform::TickCount()) - start);
    if (waited >= kWaitBoundMs) return any;
    ReportProcessWait(status, running, static_cast<int>(waited / 1000), kWaitBoundSeconds);
    unsigned long slice = kWaitSliceMs - waited % kWaitSliceMs;
    if (slice > kWaitBoundMs - waited) slice = kWaitBoundMs - waited;
    // Waiting on one of them ends as soon as that one does; the rest are looked at again then.
    (void)platform::WaitForProcessEnd(one->handle, slice);
  }
}

// Where a process is named: its path and session, in both forms.
struct Naming {
  WideChar path[kPathCapacity];
  char shown_path[kShownPathCapacity];
  GatewayProcess<char> narrow;
  GatewayProcess<WideChar> wide;
};

void Describe(Naming& naming, platform::ProcessHandle handle, unsigned long id,
              unsigned long run_session, ProcessOrigin origin) {
  naming.narrow = GatewayProcess<char>{id, nullptr, -1, origin, nullptr, nullptr};
  naming.wide = GatewayProcess<WideChar>{id, nullptr, -1, origin, nullptr, nullptr};
  const unsigned long length =
      handle != nullptr ? platform::ProcessProgramPath(handle, naming.path, kPathCapacity) : 0;
  if (length > 0 && length < kPathCapacity) {
    platform::NarrowToCodePage(platform::kAnsiCodePage, naming.path, length, naming.shown_path,
                               kShownPathCapacity);
    naming.narrow.path = naming.shown_path;
    naming.wide.path = naming.path;
  }
  unsigned long session = 0;
  if (platform::ProcessSession(id, &session) && run_session != kSessionUnknown &&
      session != run_session) {
    naming.narrow.session = static_cast<long>(session);
    naming.wide.session = static_cast<long>(session);
  }
}

unsigned long RunSession() {
  unsigned long session = 0;
  // Unreadable, every process counts as in the run's own session: none is said to be elsewhere.
  if (!platform::ProcessSession(platform::CurrentProcessId(), &session)) return kSessionUnknown;
  return session;
}

void NameWatched(ProcessWatch& watch, const Exempt& exempt, unsigned long run_session,
                 ProcessTally& tally, Status& status) {
  static Naming naming;  // large; one run, one thread
  for (std::size_t i = 0; i < watch.count; ++i) {
    const WatchedProcess& process = watch.processes[i];
    if (PassedOver(watch, process.id) || exempt.Has(process.id)) continue;
    if (process.ended) {
      ++tally.ended;
      continue;
    }
    Describe(naming, process.handle, process.id, run_session, process.origin);
    naming.narrow.title = process.title;
    naming.wide.title = process.shown_title;
    naming.narrow.service = process.service;
    naming.wide.service = process.service;
    Account(watch, process.id,
            process.handle != nullptr ? StartOf(process.handle) : process.started);
    if (process.handle == nullptr || process.wait_failed) {
      ++tally.not_watched;
      ReportProcessNotWatched(status, naming.narrow, naming.wide, process.error);
    } else {
      ++tally.still_running;
      ReportProcessStillRunning(status, naming.narrow, naming.wide);
    }
  }
}

// The program's path in a service's command line: within quotes; unquoted, up to the first
// ".exe" that ends a word (a path with spaces is ambiguous unquoted, and this is where the
// program Windows starts usually lies), or else up to the first space.
std::size_t ProgramInCommandLine(const WideChar* line, const WideChar** start) {
  *start = line;
  if (line[0] == u'"') {
    *start = line + 1;
    std::size_t length = 0;
    while ((*start)[length] != u'\0' && (*start)[length] != u'"') ++length;
    return length;
  }
  for (std::size_t i = 0; line[i] != u'\0'; ++i) {
    if (line[i] != u'.' || (line[i + 1] | 0x20) != u'e') continue;
    if ((line[i + 2] | 0x20) != u'x' || (line[i + 3] | 0x20) != u'e') continue;
    if (line[i + 4] == u'\0' || line[i + 4] == u' ') return i + 4;
  }
  std::size_t length = 0;
  while (line[length] != u'\0' && line[length] != u' ') ++length;
  return length;
}

// A gateway folder, as the look compares it.
struct Folder {
  const char* service;
  WideChar path[kPathCapacity];  // the program's, zero-terminated
  std::size_t length;            // of the folder's part
  bool program_only;  // a program at a root: path is the program's
};

struct FolderLook {
  ProcessWatch* watch;
  Status* status;
  const Exempt* exempt;
  unsigned long run_session;
  Folder folders[kGatewayProgramCapacity];
  std::size_t folder_count;
  ProcessTally* tally;
};

// The folder of a gateway service's program: from the process held since the probe where its
// path can be read, from its command line otherwise. False for none, or one under the Windows
// folder (a program there is the system's, and so are its neighbours).
bool GatewayFolder(const GatewayProgram& program, const WideChar* windows_folder,
                   std::size_t windows_length, Folder& folder) {
  folder.service = program.service;
  std::size_t length = 0;
  if (program.handle != nullptr) {
    length = platform::ProcessProgramPath(program.handle, folder.path, kPathCapacity);
  }
  if (length == 0 || length >= kPathCapacity) {
    const WideChar* start = nullptr;
    length = ProgramInCommandLine(program.command_line, &start);
    if (length >= kPathCapacity) return false;
    for (std::size_t i = 0; i < length; ++i) folder.path[i] = start[i];
  }
  folder.path[length] = u'\0';
  folder.length = paths::FolderLength(folder.path, length);
  if (folder.length == 0) return false;
  // A program at a drive's or a share's root is the gateway's, but the rest of the root is not,
  // and is never walked nor looked in.
  folder.program_only = paths::IsRoot(folder.path, folder.length);
  if (folder.program_only) folder.length = length;
  return !paths::InFolder(folder.path, folder.length, windows_folder, windows_length);
}

bool UnderWindowsFolder(const WideChar* path, std::size_t length, const WideChar* windows_folder,
                        std::size_t windows_length) {
  return paths::InFolder(path, length, windows_folder, windows_length);
}


void KeepFolder(ProcessWatch& watch, const WideChar* path, std::size_t length, bool program_only) {
  if (length == 0 || length >= kFolderPathCapacity) return;
  for (std::size_t i = 0; i < watch.folder_count; ++i) {
    if (paths::SamePlace(path, length, watch.folders[i].path, watch.folders[i].length)) return;
  }
  if (watch.folder_count == kGatewayFolderCapacity) return;
  GatewayFolderPath& kept = watch.folders[watch.folder_count++];
  for (std::size_t i = 0; i < length; ++i) kept.path[i] = path[i];
  kept.path[length] = u'\0';
  kept.length = length;
  kept.program_only = program_only;
}

// The folders the services' look uses, and those of the programs behind the gateway's windows,
// kept for the checks after the wait: only those on a local fixed disk, and a window's only where
// no one but an administrator could have chosen it (within a service's folder, or one only
// administrators may change). Each other is named, once, as not looked at.
void KeepGatewayFolders(ProcessWatch& watch, const FolderLook& look, const WideChar* windows_folder,
                        std::size_t windows_length) {
  for (std::size_t i = 0; i < look.folder_count; ++i) {
    const Folder& folder = look.folders[i];
    if (!OnLocalFixedDisk(folder.path, folder.length)) {
      ReportProgramNotLookedAt(*look.status, folder.path, nullptr, folder.service,
                               operator_lines::NotLookedAtReason::kNotLocalFixedDisk);
      continue;
    }
    KeepFolder(watch, folder.path, folder.length, folder.program_only);
  }
  // The folders seen so far, each looked at once, however many windows their programs show.
  static WideChar seen[kWindowProcessCapacity][kPathCapacity];  // one run, one thread
  static std::size_t seen_length[kWindowProcessCapacity];
  std::size_t seen_count = 0;
  static WideChar folder_path[kPathCapacity + 1];
  for (std::size_t i = 0; i < watch.count; ++i) {
    const WatchedProcess& process = watch.processes[i];
    if (process.origin != ProcessOrigin::kWindow || process.handle == nullptr) continue;
    WideChar* path = seen[seen_count];
    const unsigned long length = platform::ProcessProgramPath(process.handle, path, kPathCapacity);
    if (length == 0 || length >= kPathCapacity) continue;
    const std::size_t folder_length = paths::FolderLength(path, length);
    if (folder_length == 0) continue;
    if (UnderWindowsFolder(path, folder_length, windows_folder, windows_length)) continue;
    // Each folder once (at a root, each program), whichever program in it shows a window.
    const bool root = paths::IsRoot(path, folder_length);
    const std::size_t place_length = root ? length : folder_length;
    bool again = false;
    for (std::size_t j = 0; j < seen_count && !again; ++j) {
      again = paths::SamePlace(path, place_length, seen[j], seen_length[j]);
    }
    if (again) continue;
    seen_length[seen_count++] = place_length;
    using operator_lines::NotLookedAtReason;
    if (!OnLocalFixedDisk(path, length)) {
      ReportProgramNotLookedAt(*look.status, path, process.shown_title, nullptr,
                               NotLookedAtReason::kNotLocalFixedDisk);
      continue;
    }
    // Within a service's folder, or that service's program itself where it lies at a root.
    bool within = false;
    for (std::size_t j = 0; j < look.folder_count && !within; ++j) {
      const Folder& service = look.folders[j];
      within = UnderWindowsFolder(path, service.program_only ? length : folder_length, service.path,
                                  service.length);
    }
    if (!within) {
      for (std::size_t j = 0; j < folder_length; ++j) folder_path[j] = path[j];
      folder_path[folder_length] = u'\0';  // a drive's root keeps its backslash
      if (watch.only_administrators_may_change == nullptr ||
          !watch.only_administrators_may_change(folder_path)) {
        ReportProgramNotLookedAt(*look.status, path, process.shown_title, nullptr,
                                 NotLookedAtReason::kFolderOpenToOthers);
        continue;
      }
    }
    KeepFolder(watch, path, root ? length : folder_length, root);
  }
}

void LookAtProcess(unsigned long id, unsigned long parent_id, std::intptr_t context) {
  FolderLook& look = *reinterpret_cast<FolderLook*>(context);
  ProcessWatch& watch = *look.watch;
  if (look.exempt->Has(id) || PassedOver(watch, id) || Watched(watch, id) != nullptr) return;
  unsigned long error = 0;
  const ScopedProcess process(Open(id, 0, &error));
  // One the run may not open cannot be told to be the gateway's: it is counted, not named (the
  // system's own protected processes may refuse even an administrator on a healthy server). One
  // that ended since the list was taken (87) is gone; the system itself (the idle process and
  // System, which no process started) runs no program file.
  if (!process) {
    if (error != platform::kErrorInvalidParameter && parent_id != 0) ++look.tally->not_checked;
    return;
  }
  static Naming naming;  // large; one run, one thread
  const unsigned long length =
      platform::ProcessProgramPath(process.get(), naming.path, kPathCapacity);
  if (length == 0 || length >= kPathCapacity) return;
  const std::size_t folder_length = paths::FolderLength(naming.path, length);
  for (std::size_t i = 0; i < look.folder_count; ++i) {
    const Folder& folder = look.folders[i];
    const std::size_t compared = folder.program_only ? length : folder_length;
    if (!paths::SamePlace(naming.path, compared, folder.path, folder.length)) continue;
    Describe(naming, process.get(), id, look.run_session, ProcessOrigin::kFolder);
    naming.narrow.service = folder.service;
    naming.wide.service = folder.service;
    ++look.tally->still_running;
    Account(watch, id, StartOf(process.get()));
    ReportProcessStillRunning(*look.status, naming.narrow, naming.wide);
    return;
  }
}

// listed: the processes of the snapshot taken before the wait, when no time has passed since;
// null: a new snapshot is taken.
void LookInGatewayFolders(ProcessWatch& watch, const Exempt& exempt, unsigned long run_session,
                          const ProcessList* listed, ProcessTally& tally, Status& status) {
  FolderLook look = {};
  look.watch = &watch;
  look.status = &status;
  look.exempt = &exempt;
  look.run_session = run_session;
  look.tally = &tally;
  WideChar windows_folder[kPathCapacity];
  unsigned long windows_length = platform::WindowsFolder(windows_folder, kPathCapacity);
  // Without it, no folder can be told from the system's own: none is looked in.
  if (windows_length == 0 || windows_length >= kPathCapacity) return;
  // A drive's root keeps its backslash; the folders compared here have none.
  if (windows_length > 0 && windows_folder[windows_length - 1] == u'\\') --windows_length;
  for (std::size_t i = 0; i < watch.program_count; ++i) {
    Folder& folder = look.folders[look.folder_count];
    if (!GatewayFolder(watch.programs[i], windows_folder, windows_length, folder)) continue;
    bool known = false;
    for (std::size_t j = 0; j < look.folder_count; ++j) {
      known = known ||
              paths::SamePlace(folder.path, folder.length, look.folders[j].path, look.folders[j].length);
    }
    if (!known) ++look.folder_count;
  }
  if (listed != nullptr) {
    for (std::size_t i = 0; i < listed->count && look.folder_count > 0; ++i) {
      LookAtProcess(listed->processes[i].id, listed->processes[i].parent_id,
                    reinterpret_cast<std::intptr_t>(&look));
    }
  } else if (look.folder_count > 0) {
    (void)platform::EnumerateProcesses(LookAtProcess, reinterpret_cast<std::intptr_t>(&look));
  }
  // After the processes in them are named: what the upgrade check looks at, and what it does not.
  KeepGatewayFolders(watch, look, windows_folder, windows_length);
}

}  // namespace

void WatchWindowProcess(ProcessWatch& watch, platform::WindowHandle window, const char* title,
                        const WideChar* shown_title) {
  if (!NtFamily(watch) || watch.window_count == kWindowProcessCapacity) return;
  WatchedProcess* process = Note(watch, platform::WindowProcessId(window));
  if (process == nullptr) return;
  ++watch.window_count;
  process->origin = ProcessOrigin::kWindow;
  process->title = title;
  process->shown_title = shown_title;
}

void WatchServiceProcess(ProcessWatch& watch, const char* service, unsigned long process_id,
                         unsigned long type) {
  if (watch.probed_count < kGatewayProgramCapacity) {
    watch.probed[watch.probed_count++] = ProbedService{service, process_id};
  }
  // Services are found running only on the NT family.
  if ((type & platform::kServiceOwnProcess) == 0) return;
  WatchedProcess* process = Watched(watch, process_id);
  if (process == nullptr) process = Note(watch, process_id);
  if (process == nullptr) return;
  // A service's program showing a gateway window is named for the service it runs.
  process->origin = ProcessOrigin::kService;
  process->service = service;
}

void NoteGatewayProgram(ProcessWatch& watch, const char* service, unsigned long process_id,
                        unsigned long type, const WideChar* command_line) {
  if ((type & platform::kServiceOwnProcess) == 0) return;
  if (watch.program_count == kGatewayProgramCapacity) return;
  GatewayProgram& program = watch.programs[watch.program_count++];
  program.service = service;
  program.process_id = process_id;
  // Only to read its program's path: no right to wait on it is asked for, which it may refuse.
  unsigned long error = 0;
  program.handle = process_id != 0 ? Open(process_id, 0, &error) : nullptr;
  std::size_t i = 0;
  for (; command_line != nullptr && command_line[i] != u'\0' && i + 1 < kCommandLineCapacity; ++i) {
    program.command_line[i] = command_line[i];
  }
  program.command_line[i] = u'\0';
}

void PassOverProcess(ProcessWatch& watch, unsigned long process_id) {
  if (process_id == 0 || PassedOver(watch, process_id)) return;
  if (watch.passed_over_count == kPassedOverCapacity) return;
  watch.passed_over_started[watch.passed_over_count] = StartWhenPassedOver(watch, process_id);
  watch.passed_over[watch.passed_over_count++] = process_id;
}

unsigned long ProbedServiceProcess(const ProcessWatch& watch, const char* service,
                                   WideChar* path, std::size_t capacity) {
  path[0] = u'\0';
  unsigned long id = 0;
  for (std::size_t i = 0; i < watch.probed_count; ++i) {
    if (watch.probed[i].service == service) id = watch.probed[i].process_id;
  }
  if (id == 0) return 0;
  platform::ProcessHandle held = nullptr;
  for (std::size_t i = 0; i < watch.program_count && held == nullptr; ++i) {
    if (watch.programs[i].process_id == id) held = watch.programs[i].handle;
  }
  for (std::size_t i = 0; i < watch.count && held == nullptr; ++i) {
    if (watch.processes[i].id == id) held = watch.processes[i].handle;
  }
  if (held == nullptr) return id;
  const unsigned long length =
      platform::ProcessProgramPath(held, path, static_cast<unsigned long>(capacity));
  path[length > 0 && length < capacity ? length : 0] = u'\0';
  return id;
}

void PassOverServiceProcess(ProcessWatch& watch, const char* service) {
  for (std::size_t i = 0; i < watch.probed_count; ++i) {
    if (watch.probed[i].service == service) PassOverProcess(watch, watch.probed[i].process_id);
  }
  for (std::size_t i = 0; i < watch.count; ++i) {
    const WatchedProcess& process = watch.processes[i];
    if (process.origin == ProcessOrigin::kService && process.service == service) {
      PassOverProcess(watch, process.id);
    }
  }
}

unsigned long PassOverWindowProcess(ProcessWatch& watch, platform::WindowHandle window) {
  if (!NtFamily(watch)) return 0;
  const unsigned long id = platform::WindowProcessId(window);
  PassOverProcess(watch, id);
  return id;
}

void WatchedProgramPath(const ProcessWatch& watch, unsigned long process_id, WideChar* path,
                        std::size_t capacity) {
  path[0] = u'\0';
  for (std::size_t i = 0; i < watch.count; ++i) {
    const WatchedProcess& process = watch.processes[i];
    if (process.id != process_id || process.handle == nullptr) continue;
    const unsigned long length =
        platform::ProcessProgramPath(process.handle, path, static_cast<unsigned long>(capacity));
    path[length > 0 && length < capacity ? length : 0] = u'\0';
    return;
  }
}

void PassOverConsoleProcess(ProcessWatch& watch, platform::WindowHandle window) {
  if (!NtFamily(watch)) return;
  watch.console_process = platform::WindowProcessId(window);
  PassOverProcess(watch, watch.console_process);
}

bool PassedOverStillRuns(const ProcessWatch& watch, std::size_t index) {
  const unsigned long id = watch.passed_over[index];
  // Noted before its first message or control: the earliest the run saw it, where it could not be
  // held, comes from then; a later look at the id may have found another process holding it.
  ProcessStart named = watch.passed_over_started[index];
  for (std::size_t i = 0; i < watch.count; ++i) {
    const WatchedProcess& process = watch.processes[i];
    if (process.id != id) continue;
    if (process.handle == nullptr) {
      named = process.started;
      break;
    }
    if (process.wait_failed) break;
    const unsigned long result = platform::WaitForProcessEnd(process.handle, 0);
    if (result == platform::kWaitObject0) return false;
    if (result == platform::kWaitTimeout) return true;
    break;
  }
  unsigned long error = 0;
  const ScopedProcess process(Open(id, 0, &error));
  if (!process) return error != platform::kErrorInvalidParameter;
  std::uint64_t started = 0;
  if (!platform::ProcessStartTime(process.get(), &started)) return true;
  return named.known ? named.time == started : started <= named.time;
}

namespace {

// SeDebugPrivilege, enabled for the wait and the look alone where the token holds it: a process
// whose own descriptor refuses administrators is opened all the same. Set back as it was.
class DebugPrivilege {
 public:
  DebugPrivilege() { held_ = platform::SetDebugPrivilege(true, &was_enabled_); }
  ~DebugPrivilege() {
    bool enabled = false;
    if (held_ && !was_enabled_) (void)platform::SetDebugPrivilege(false, &enabled);
  }
  DebugPrivilege(const DebugPrivilege&) = delete;
  DebugPrivilege& operator=(const DebugPrivilege&) = delete;

 private:
  bool held_ = false;
  bool was_enabled_ = false;
};

}  // namespace

void WaitForGatewayProcesses(ProcessWatch& watch, Status& status) {
  ProcessTally tally = {};
  if (watch.count > 0 || watch.program_count > 0) {
    const DebugPrivilege debug;
    static ProcessList list;  // large; one run, one thread
    static Exempt exempt;     // likewise
    FindExempt(list, exempt);
    const unsigned long run_session = RunSession();
    // kivstop and every program that started it: never named, nor what their files hold.
    for (std::size_t i = 0; i < exempt.chain_length; ++i) {
      Account(watch, exempt.chain[i], exempt.chain_started[i]);
    }
    for (std::size_t i = 0; i < watch.passed_over_count; ++i) {
      Account(watch, watch.passed_over[i], watch.passed_over_started[i]);
    }
    const bool waited = AwaitEnds(watch, exempt, status);
    NameWatched(watch, exempt, run_session, tally, status);
    LookInGatewayFolders(watch, exempt, run_session, list.whole && !waited ? &list : nullptr, tally,
                         status);
    // The programs of the windows and services named for themselves run on too: counted.
    for (std::size_t i = 0; i < watch.passed_over_count; ++i) {
      const unsigned long id = watch.passed_over[i];
      if (exempt.Has(id) || id == watch.console_process) continue;
      if (PassedOverStillRuns(watch, i)) ++tally.left_running;
    }
  }
  ReleaseProcessWatch(watch);
  ReportProcessesFinished(status, tally);
}

bool AccountedFor(const ProcessWatch& watch, unsigned long process_id, std::uint64_t started) {
  for (std::size_t i = 0; i < watch.accounted_count; ++i) {
    if (watch.accounted[i] != process_id) continue;
    const ProcessStart& named = watch.accounted_started[i];
    return named.known ? named.time == started : started <= named.time;
  }
  return false;
}

void ReleaseProcessWatch(ProcessWatch& watch) {
  for (std::size_t i = 0; i < watch.count; ++i) {
    if (watch.processes[i].handle != nullptr) platform::CloseProcess(watch.processes[i].handle);
    watch.processes[i].handle = nullptr;
  }
  for (std::size_t i = watch.program_count; i-- > 0;) {
    if (watch.programs[i].handle != nullptr) platform::CloseProcess(watch.programs[i].handle);
    watch.programs[i].handle = nullptr;
  }
}

// Nothing on any other disk is opened: an open on a share is made with the run's credentials.
bool OnLocalFixedDisk(const platform::WideChar* path, std::size_t length) {
  const paths::Root root = paths::RootOf(path, length);
  // The device form of a drive (\\.\C:) is refused with the other device paths.
  const bool device_form = root.prefix > 0 && path[2] == u'.';
  if (root.kind != paths::RootKind::kDrive || root.length < root.prefix + 3 || device_form) {
    return false;
  }
  const platform::WideChar drive[] = {lines::AsciiUpper(path[root.prefix]), u':', u'\\', u'\0'};
  return platform::DriveType(drive) == platform::kDriveFixed;
}
