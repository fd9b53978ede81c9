// A simulated Windows for kivstop's tests: a desktop of scripted windows, a service manager of
// scripted services, in-memory files with injectable faults, a clock that only Sleep and
// timed-out sends advance, and a log of every platform call in order.
//
// Tests build a World, run code against it through the functions of platform/platform.h, and
// compare the log, the files and standard error.
#ifndef KIVSTOP_TESTS_SIM_SIM_PLATFORM_H_
#define KIVSTOP_TESTS_SIM_SIM_PLATFORM_H_

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace sim {

enum class WindowBehaviour {
  kClosesOnClose,       // destroyed by the close request
  kClosesOnCancel,      // ignores the close request, destroyed by the cancel command (2)
  kIgnoresEverything,   // processes every message and stays
  kNeverProcesses,      // its thread never pumps messages: every send waits out its full bound
                        // (Windows may give up sooner on a window it already deems hung)
  kVanishesAfterTitle,  // destroyed by its owner right after its title is read
  kClosesAfterDelay,    // closes close_delay_ms after the close request, as a program that
                        // saves its work first
};

struct Window {
  std::string title;
  WindowBehaviour behaviour = WindowBehaviour::kClosesOnClose;
  bool title_unreadable = false;
  long long close_delay_ms = 0;   // kClosesAfterDelay only
  long long retitled_at_ms = -1;  // from then on its program shows later_title (-1: never)
  std::string later_title;
  // Filled in by the simulation:
  bool exists = true;
  std::vector<std::string> received;  // "WM_CLOSE", "WM_COMMAND 2", "WM_COMMAND 7"
  long long closes_at_ms = -1;
};

constexpr unsigned long kStopPending = 3;  // SERVICE_STOP_PENDING
constexpr unsigned long kStartPending = 2;
constexpr unsigned long kPaused = 7;
constexpr long kNeverStops = -1;

struct Service {
  unsigned long state = platform::kServiceRunning;
  long stop_delay_ms = 0;       // time from an accepted stop control to the stopped state
  bool refuses_stop = false;    // the stop control is rejected and the state stays as it is
  bool access_refused = false;  // OpenService fails for it although it is installed
  int failing_query = 0;        // this status query of the service (1 = first) and all later fail
  // Filled in by the simulation:
  int queries = 0;
  int stop_controls = 0;
  long long stop_requested_at = -1;
};

struct FileFaults {
  bool undeletable = false;  // DeleteFileA fails (held open without delete sharing)
  bool open_fails = false;   // CreateFileA fails (read-only file, a folder of that name, no rights)
  bool seek_fails = false;
  bool write_fails = false;
  unsigned long short_by = 0;  // a write stores this many bytes fewer than asked, and says so
  bool unreadable = false;     // CreateFileA for reading fails (no right to read it, or held open
                               // by a program that shares no reading)
  bool read_fails = false;     // ReadFile fails (another program has locked a range of it)
};

// A named mutex as a run finds it.
enum class MutexHolder {
  kNobody,
  kOtherRun,   // another run owns it for as long as this run lasts
  kAbandoned,  // its owner ended without releasing it; the next wait takes it
};

struct NamedMutex {
  MutexHolder holder = MutexHolder::kNobody;
  unsigned long create_error = 0;  // CreateMutexA fails with this error (5: access denied)
  // Filled in by the simulation:
  int owned = 0;  // waits that took it, less the releases
};

// Thrown out of the run when the clock reaches World::interrupt_at_ms, as a run killed or cut
// short by Ctrl+C at that moment: whatever the files hold then is what the operator keeps.
struct Interrupted {};

struct World {
  unsigned long platform_family = platform::kPlatformFamilyNt;
  bool version_query_fails = false;
  bool manager_refused = false;
  std::vector<Window> windows;              // handle = index + 1
  std::map<std::string, Service> services;  // installed services by name

  std::string executable_path = "C:\\Gateway\\kivstop.exe";
  bool executable_path_fails = false;

  std::map<std::string, std::string> files;  // path -> contents
  std::map<std::string, FileFaults> file_faults;
  std::set<std::string> folders;  // folders standing at these paths

  std::map<std::string, NamedMutex> mutexes;  // by name; a name not there is created on demand

  unsigned console_width = 0;  // 0: standard error is redirected to a file
  long long interrupt_at_ms = -1;

  // Observed:
  long long now_ms = 0;
  std::string standard_error;       // bytes as they reach the handle, after text-mode translation
  std::vector<std::string> screen;  // the console's rows, as a legacy console shows the bytes
  std::size_t cursor_row = 0;
  std::size_t cursor_column = 0;
  std::vector<std::string> calls;   // every platform call, in order
  std::vector<std::string> misuse;  // handle faults: closed twice, manager before its service,
                                    // a mutex released without being owned or closed while owned
  int open_handles = 0;
};

// The world the platform functions act on. Reset() gives a fresh one.
World& world();
void Reset();

// The console screen as text: its rows, trailing spaces dropped, joined by line feeds, without
// the empty rows below the last written one.
std::string Screen();
// What a console of the given width shows after plain text is written to it.
std::string ScreenOf(const std::string& text, unsigned width);

// How many logged calls begin with the prefix.
int CountCalls(const std::string& prefix);
// Index of the first logged call that begins with the prefix, or -1.
int FirstCall(const std::string& prefix);

platform::WindowHandle HandleOf(std::size_t window_index);

// Puts a top-level window on the desktop; returns its index in world().windows.
std::size_t AddWindow(const std::string& title, WindowBehaviour behaviour);

// Installs a service in the given state, or sets the state of one already installed.
Service& Install(const std::string& name, unsigned long state);

}  // namespace sim

#endif  // KIVSTOP_TESTS_SIM_SIM_PLATFORM_H_
