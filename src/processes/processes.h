// The gateway's processes. A window that closes and a service that reports stopped do not mean
// their programs have ended, and a program that lives on keeps its files open: the upgrade then
// fails on a file in use. The run notes the process of each window it asks to close and of each
// service it stops, waits for them together with a bound, then looks once for other processes
// whose program lies in the folder of a gateway service's program, and names each one still
// running. Nothing here ends a process: ending a gateway mid-write is the operator's call.
//
// Only on the Windows NT family; elsewhere nothing is noted and nothing looked at.
#ifndef KIVSTOP_PROCESSES_PROCESSES_H_
#define KIVSTOP_PROCESSES_PROCESSES_H_

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"
#include "platform/scoped_handle.h"
#include "status/status.h"

constexpr std::size_t kGatewayProgramCapacity = 2;  // the gateway's two services
// Windows' processes noted; beyond them none is. The services' own have room of their own, so
// that no number of windows keeps them from being waited for.
constexpr std::size_t kWindowProcessCapacity = 64;
constexpr std::size_t kWatchCapacity = kWindowProcessCapacity + kGatewayProgramCapacity;
constexpr std::size_t kPassedOverCapacity = 512;  // processes already named by what they showed
constexpr std::size_t kCommandLineCapacity = 1024;

// When a process started (GetProcessTimes' creation time, as Restart Manager gives it too); where
// it could not be read, when the run saw its id taken: it started no later than that.
struct ProcessStart {
  std::uint64_t time;
  bool known;  // false: time is when its id was seen
};

// A window's or a service's process, held open from before the run's first message or control
// to it: its id cannot be given to another process meanwhile.
struct WatchedProcess {
  unsigned long id;
  platform::ProcessHandle handle;         // null when it could not be opened
  unsigned long error;                    // why it could not be opened, or why its wait failed
  ProcessOrigin origin;                   // kWindow or kService
  const char* title;                      // kWindow: as matched (kept by the window closer)
  const platform::WideChar* shown_title;  // kWindow: as the window shows it
  const char* service;                    // kService: its name
  bool ended;
  bool wait_failed;
  ProcessStart started;  // handle null: when its id was seen
};

// An installed gateway service running in a process of its own: the folder of its program is
// the gateway's. Its process, as probed, is held open from the probe to the end of the run: the
// folder is read from that handle, never from whatever holds the id later.
struct GatewayProgram {
  const char* service;
  unsigned long process_id;                               // as probed; 0 when it had none
  platform::ProcessHandle handle;                         // null: none, or it could not be opened
  platform::WideChar command_line[kCommandLineCapacity];  // empty when it could not be read
};

// A running gateway service's process, as probed, whatever its type.
struct ProbedService {
  const char* service;
  unsigned long process_id;
};

// What the look at the gateway's processes leaves for the checks after it (upgrade_check/): the
// folders of the gateway's programs, and the processes the run has named or leaves alone.
constexpr std::size_t kFolderPathCapacity = 1024;  // a folder's path, in UTF-16 units
constexpr std::size_t kGatewayFolderCapacity = 8;
constexpr std::size_t kAccountedCapacity = kPassedOverCapacity + kWatchCapacity + 64;
struct GatewayFolderPath {
  platform::WideChar path[kFolderPathCapacity];  // without a trailing backslash
  std::size_t length;
  // A program at a drive's or a share's root: path is the program's own, and it alone is the
  // gateway's; its neighbours there are not.
  bool program_only;
};

// Whether only administrators may change what a folder holds (a drive's root with its backslash),
// as the check of kivstop's own folder judges it: given by the driver, which holds that check.
using FolderJudge = bool (*)(const platform::WideChar* folder);

struct ProcessWatch {
  enum class Family { kNotAsked, kNt, kOther } family;
  // A window's program folder outside the services' folders is kept only where this passes it
  // (null: none is).
  FolderJudge only_administrators_may_change;
  WatchedProcess processes[kWatchCapacity];
  std::size_t count;
  std::size_t window_count;  // of them, noted for a window
  unsigned long passed_over[kPassedOverCapacity];
  ProcessStart passed_over_started[kPassedOverCapacity];  // each one's, read when passed over
  std::size_t passed_over_count;
  GatewayProgram programs[kGatewayProgramCapacity];
  std::size_t program_count;
  ProbedService probed[kGatewayProgramCapacity];
  std::size_t probed_count;
  // Kept by WaitForGatewayProcesses: the folder of each own-process gateway service's program and
  // of each program behind a gateway window the run noted, none under the Windows folder and
  // none twice, each on a local fixed disk (a window's only within a service's folder, or where
  // only administrators may change it; each other named as not looked at); and the processes named
  // (or passed over as named), with kivstop's own and the one that started it, each with its start
  // (or when its id was seen).
  GatewayFolderPath folders[kGatewayFolderCapacity];
  std::size_t folder_count;
  unsigned long accounted[kAccountedCapacity];
  ProcessStart accounted_started[kAccountedCapacity];
  std::size_t accounted_count;
  // The process of the console kivstop runs in, where it bears a gateway title: passed over, and
  // no gateway program.
  unsigned long console_process;
};

// A process the run has named already, or leaves alone as its own: a file it holds is its. An id
// may have gone to another process since the run named it: the process of that id that started
// at started (as Restart Manager or GetProcessTimes give it) is the one the run named where the
// run read the same start; where the run could not read it, only where it started no later than
// the run saw the id taken (it held the id then; two processes started within one tick of the
// system's clock are taken as one).
bool AccountedFor(const ProcessWatch& watch, unsigned long process_id, std::uint64_t started);

// A gateway window about to get its first message: its process is noted and opened. title and
// shown_title must last for the run.
void WatchWindowProcess(ProcessWatch& watch, platform::WindowHandle window, const char* title,
                        const platform::WideChar* shown_title);

// A gateway service found running, about to get the stop control, as QueryServiceStatusEx gave it:
// its process is noted and opened when the service runs in a process of its own (a shared one hosts
// other services, and does not end).
void WatchServiceProcess(ProcessWatch& watch, const char* service, unsigned long process_id,
                         unsigned long type);

// An installed gateway service, as probed: the folder of its program is looked in at the end.
// command_line is the service's, as the service manager gives it (null: unknown). Its process is
// opened and held until the end.
void NoteGatewayProgram(ProcessWatch& watch, const char* service, unsigned long process_id,
                        unsigned long type, const platform::WideChar* command_line);

// A process the run has named already, by the window or the service it showed: it is neither
// waited for nor named again.
void PassOverProcess(ProcessWatch& watch, unsigned long process_id);

// A gateway service found running: the process it was probed in (0: none), and its program's
// path, read from a handle the run holds on it (path empty where none could be read).
unsigned long ProbedServiceProcess(const ProcessWatch& watch, const char* service,
                                   platform::WideChar* path, std::size_t capacity);

// A gateway service named as not stopped: its process as probed (a shared host's too) is passed
// over likewise.
void PassOverServiceProcess(ProcessWatch& watch, const char* service);

// A gateway window named as still open: its process is passed over, as it is named already.
// Returns its id (0 outside the NT family).
unsigned long PassOverWindowProcess(ProcessWatch& watch, platform::WindowHandle window);
// The program's path of a window's process the run holds open since its first message (empty
// where it holds none, or cannot read it).
void WatchedProgramPath(const ProcessWatch& watch, unsigned long process_id,
                        platform::WideChar* path, std::size_t capacity);
// The console kivstop runs in, passed over: its process is no gateway program.
void PassOverConsoleProcess(ProcessWatch& watch, platform::WindowHandle window);

// A process named already for its window or its service, or its service's host: whether the
// process the run passed over under that id still runs. Held open, it is asked; otherwise the
// process of that id now is that one only if it started as the run read (or no later than the
// run saw the id); a process that refuses to be opened is taken to run.
bool PassedOverStillRuns(const ProcessWatch& watch, std::size_t index);

// After the last service: waits, at most 30 seconds in all and only while one runs, for the
// processes noted; names each still running or not watched; then looks once for the other
// processes in the folders of the gateway's programs and names them. Every handle is closed.
// kivstop's own process, each of its ancestors (each one started before its child, so that an id
// given to a later process is not taken for one), and the desktop shell's are never waited for
// nor named.
void WaitForGatewayProcesses(ProcessWatch& watch, Status& status);

// Closes every handle the watch holds (WaitForGatewayProcesses does, at its end).
void ReleaseProcessWatch(ProcessWatch& watch);

// A path on a local fixed disk: a drive letter's ("C:\...", "\\?\C:\...", "\??\C:\...") whose
// root GetDriveTypeW calls fixed. Never a share's, a device path, a relative one, nor a removable,
// network or other drive's: nothing there is opened, as an open on a share is made with the run's
// credentials.
bool OnLocalFixedDisk(const platform::WideChar* path, std::size_t length);
// The same, for a run cut short before its end.
inline void ReleaseProcessWatchAt(ProcessWatch* watch) { ReleaseProcessWatch(*watch); }
using ScopedProcessWatch = platform::ScopedHandle<ProcessWatch*, ReleaseProcessWatchAt>;

#endif  // KIVSTOP_PROCESSES_PROCESSES_H_
