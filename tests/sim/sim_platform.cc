#include "sim/sim_platform.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <limits>
#include <locale>
#include <memory>
#include <stdexcept>

namespace sim {
namespace {

World* g_world = nullptr;

// Handles are indexes into these tables plus one, so null is never a valid handle.
struct ServiceSlot {
  bool is_manager = false;
  bool open = true;
  std::size_t parent = 0;  // the manager slot a service handle came from
  std::string name;
};
struct RegistrySlot {
  bool open = true;
  bool writable = false;
  std::string path;
};
struct FileSlot {
  bool open = true;
  std::string path;
  std::size_t position = 0;
  bool for_reading = false;
  bool folder = false;  // a folder held open: no bytes to read or write
  bool link = false;    // a file link opened as itself
};
struct MutexSlot {
  bool open = true;
  std::string name;
  bool waits = true;        // SYNCHRONIZE
  bool reads_owner = true;  // READ_CONTROL
};
std::vector<ServiceSlot> g_service_slots;
std::vector<FileSlot> g_file_slots;
std::vector<RegistrySlot> g_registry_slots;
int g_event_sources = 0;  // RegisterEventSource handles open
std::vector<MutexSlot> g_mutex_slots;
// A folder listing: its entries, taken when it began, and how far it has gone.
struct FindSlot {
  bool open = true;
  std::vector<std::pair<std::string, unsigned long>> entries;  // UTF-8 name, attributes
  std::size_t next = 0;
};
std::vector<FindSlot> g_find_slots;
constexpr std::uintptr_t kFindHandleBase = 0x30000;
// Restart Manager's sessions: the files each has registered, and whether it has ended.
struct RestartSession {
  bool open = true;
  std::vector<std::string> files;  // UTF-8
};
std::vector<RestartSession> g_restart_sessions;
// The calls of each kind made on each path (UTF-8), for the faults of one call.
struct FileCalls {
  int opens = 0;
  int opens_to_read = 0;
  int writes = 0;
  int reads = 0;
};
std::map<std::string, FileCalls> g_file_calls;
// Mutex handles are numbered apart from the others, so one passed where a file is expected (or
// the other way round) is caught.
constexpr std::uintptr_t kMutexHandleBase = 0x10000;
// A process handle holds the process it was opened on (its index in World::processes), ended or
// not, with the rights it was opened with. Numbered apart too.
struct ProcessSlot {
  bool open = true;
  std::size_t index = 0;
  unsigned long access = 0;
};
std::vector<ProcessSlot> g_process_slots;
constexpr std::uintptr_t kProcessHandleBase = 0x20000;
unsigned long g_next_process_id = 0;  // where the search for a free id starts
// The process each window, and each service's present run, was given: its id and index. A test
// that sets another id gives it the latest process of that id.
std::vector<std::pair<unsigned long, std::size_t>> g_window_processes;
std::map<std::string, std::pair<unsigned long, std::size_t>> g_service_processes;
// Programs that start later in the run, in the order of their moments.
struct LaterStart {
  std::string program;
  unsigned long id;
  long long at_ms;
};
std::vector<LaterStart> g_later_starts;
// Stop controls each service has accepted, and how many of them have ended a run's process.
std::map<std::string, int> g_stops_accepted;
std::map<std::string, int> g_stops_applied;
// Windows' clock moves on while a program runs; the simulated one moves only when a call waits. A
// call that waits for nothing (a zero-timeout wait on a process that runs, a control the service
// answers at once) is free, up to kFreeCallsAtOneMoment of them with the clock standing still: more
// than any loop that sleeps makes. Past that the program spins, in a loop that forgot its sleep:
// each such call then takes a millisecond, so that the loop's own bound ends it, and the spin is
// named as a misuse.
constexpr int kFreeCallsAtOneMoment = 1000;
struct Spin {
  long long at_ms = 0;
  int calls = 0;
  bool named = false;
};
Spin g_spin;
// The ids of the processes every world starts with.
constexpr unsigned long kIdleProcessId = 0;
constexpr unsigned long kSystemProcessId = 4;
constexpr unsigned long kServiceManagerId = 640;
constexpr unsigned long kCommandShellId = 3012;
constexpr unsigned long kOwnProcessId = 4480;
constexpr unsigned long kEndedShellId = 2200;  // the parent of the programs on the desktop: a shell
                                               // that has since ended

void Log(const std::string& call) { g_world->calls.push_back(call); }

Window* FindWindow(platform::WindowHandle handle) {
  const auto index = reinterpret_cast<std::uintptr_t>(handle);
  if (index == 0 || index > g_world->windows.size()) return nullptr;
  return &g_world->windows[index - 1];
}

std::string Id(platform::WindowHandle handle) {
  return "#" + std::to_string(reinterpret_cast<std::uintptr_t>(handle));
}

ServiceSlot* FindServiceSlot(platform::ServiceHandle handle) {
  const auto index = reinterpret_cast<std::uintptr_t>(handle);
  if (index == 0 || index > g_service_slots.size()) return nullptr;
  ServiceSlot* slot = &g_service_slots[index - 1];
  return slot->open ? slot : nullptr;
}

RegistrySlot* FindRegistrySlot(platform::RegistryKey key) {
  const auto index = reinterpret_cast<std::uintptr_t>(key);
  if (index == 0 || index > g_registry_slots.size()) return nullptr;
  RegistrySlot* slot = &g_registry_slots[index - 1];
  return slot->open ? slot : nullptr;
}

platform::RegistryKey OpenRegistrySlot(const std::string& path, bool writable) {
  RegistrySlot slot;
  slot.path = path;
  slot.writable = writable;
  g_registry_slots.push_back(slot);
  ++g_world->open_handles;
  return reinterpret_cast<platform::RegistryKey>(g_registry_slots.size());
}

FileSlot* FindFileSlot(platform::FileHandle handle) {
  const auto index = reinterpret_cast<std::uintptr_t>(handle);
  if (index == 0 || index > g_file_slots.size()) return nullptr;
  FileSlot* slot = &g_file_slots[index - 1];
  return slot->open ? slot : nullptr;
}

// The object the name holds as a call of the run finds it: gone, once whoever kept it has closed
// it.
NamedMutex& MutexNamed(const std::string& name) {
  NamedMutex& mutex = g_world->mutexes[name];
  ++mutex.calls;
  if (mutex.gone_after_calls == 0 || mutex.calls <= mutex.gone_after_calls) return mutex;
  if (!mutex.comes_back ||
      (mutex.comes_back_times > 0 && mutex.came_back == mutex.comes_back_times)) {
    mutex = NamedMutex{};
    return mutex;
  }
  ++mutex.came_back;
  mutex.calls = 0;  // there again for the calls after this one
  static NamedMutex gone;
  gone = NamedMutex{};
  return gone;
}

MutexSlot* FindMutexSlot(platform::MutexHandle handle) {
  const auto value = reinterpret_cast<std::uintptr_t>(handle);
  if (value <= kMutexHandleBase || value > kMutexHandleBase + g_mutex_slots.size()) return nullptr;
  MutexSlot* slot = &g_mutex_slots[value - kMutexHandleBase - 1];
  return slot->open ? slot : nullptr;
}

// The state a service reports now, after any stop in progress, and any start again after it, has
// had its time.
unsigned long CurrentState(Service& service) {
  if (service.stop_requested_at < 0 || service.stop_delay_ms == kNeverStops) return service.state;
  const long long stopped_at = service.stop_requested_at + service.stop_delay_ms;
  if (g_world->now_ms >= stopped_at) {
    const bool restarted = service.restarted_after_ms >= 0 &&
                           g_world->now_ms >= stopped_at + service.restarted_after_ms;
    service.state = restarted ? service.restarted_state : platform::kServiceStopped;
  }
  return service.state;
}

bool IsPending(unsigned long state) {
  return state == kStartPending || state == kStopPending || state == kContinuePending ||
         state == kPausePending;
}

// Longest chain of dependence from the service named to each of its dependents.
void FindDependents(const std::string& name, int depth, std::map<std::string, int>& found) {
  if (depth > static_cast<int>(g_world->services.size())) return;  // a cycle: Windows has none
  for (const auto& [other, service] : g_world->services) {
    if (std::find(service.depends_on.begin(), service.depends_on.end(), name) ==
        service.depends_on.end()) {
      continue;
    }
    auto it = found.find(other);
    if (it != found.end() && it->second >= depth + 1) continue;
    found[other] = depth + 1;
    FindDependents(other, depth + 1, found);
  }
}

// The index in World::processes of the latest process started with the id, or -1.
long long LatestProcess(unsigned long id) {
  for (std::size_t i = g_world->processes.size(); i-- > 0;) {
    if (g_world->processes[i].id == id) return static_cast<long long>(i);
  }
  return -1;
}

// The index of the process given the id: the one bound to it while the id stays, else the latest
// of the id (bound from then on); -1 where there is none.
long long BoundProcess(std::pair<unsigned long, std::size_t>& bound, unsigned long id) {
  if (id == 0) return -1;
  if (bound.first == id) return static_cast<long long>(bound.second);
  const long long index = LatestProcess(id);
  if (index >= 0) bound = {id, static_cast<std::size_t>(index)};
  return index;
}

long long WindowProcess(std::size_t window_index) {
  if (g_window_processes.size() <= window_index) {
    g_window_processes.resize(window_index + 1, {0, 0});
  }
  return BoundProcess(g_window_processes[window_index], g_world->windows[window_index].process_id);
}

long long ServiceProcessIndex(const std::string& name, const Service& service) {
  return BoundProcess(g_service_processes[name], service.process_id);
}

// Whether the window is there now, after any close in progress, and the end of its process, have
// had their time.
bool Alive(Window& window) {
  if (!window.exists) return false;
  const long long now = g_world->now_ms;
  long long gone =
      window.closes_at_ms >= 0 && now >= window.closes_at_ms ? window.closes_at_ms : -1;
  const long long process =
      WindowProcess(static_cast<std::size_t>(&window - g_world->windows.data()));
  if (process >= 0) {
    const long long exits = g_world->processes[static_cast<std::size_t>(process)].exits_at_ms;
    if (exits >= 0 && now >= exits && (gone < 0 || exits < gone)) gone = exits;
  }
  if (gone >= 0) {
    window.exists = false;
    window.gone_at_ms = gone;
  }
  return window.exists;
}

// When the stop the service accepted last brings it to the stopped state (-1: it never does, or
// it accepted none whose stop has not yet ended a run).
long long PendingStop(const std::string& name, const Service& service) {
  if (g_stops_accepted[name] == g_stops_applied[name] || service.stop_requested_at < 0 ||
      service.stop_delay_ms == kNeverStops) {
    return -1;
  }
  return service.stop_requested_at + service.stop_delay_ms;
}

// When what kept the process going was gone: its last window, the last service it hosted. -1
// while one of them stays with nothing under way to end it, or when it has neither.
long long Release(std::size_t index) {
  const Process& process = g_world->processes[index];
  const auto mine = [index](long long bound) { return bound == static_cast<long long>(index); };
  bool anchored = process.released_at_ms >= 0;
  long long latest = process.released_at_ms;
  for (std::size_t i = 0; i < g_world->windows.size(); ++i) {
    if (!mine(WindowProcess(i))) continue;
    Window& window = g_world->windows[i];
    anchored = true;
    const long long gone = !Alive(window)             ? std::max(window.gone_at_ms, 0LL)
                           : window.closes_at_ms >= 0 ? window.closes_at_ms
                                                      : -1;
    if (gone < 0) return -1;
    latest = std::max(latest, gone);
  }
  for (const auto& [name, service] : g_world->services) {
    if (!mine(ServiceProcessIndex(name, service))) continue;
    anchored = true;
    const long long stops = PendingStop(name, service);
    if (stops < 0) return -1;
    latest = std::max(latest, stops);
  }
  return anchored ? latest : -1;
}

// When the process ends, as things stand now; -1: nothing ends it yet.
long long EndTime(std::size_t index) {
  const Process& process = g_world->processes[index];
  long long end = process.exits_at_ms;
  const long long release = Release(index);
  if (release >= 0 && process.lingers_ms >= 0) {
    const long long lingered = release + process.lingers_ms;
    if (end < 0 || lingered < end) end = lingered;
  }
  return end;
}

bool Ended(std::size_t index) {
  const long long end = EndTime(index);
  return end >= 0 && g_world->now_ms >= end;
}

// The running process of the id, or -1.
long long RunningProcess(unsigned long id) {
  const long long index = LatestProcess(id);
  return index >= 0 && !Ended(static_cast<std::size_t>(index)) ? index : -1;
}

// An id a running process has, or an open handle holds.
bool IdTaken(unsigned long id) {
  if (RunningProcess(id) >= 0) return true;
  return std::any_of(g_process_slots.begin(), g_process_slots.end(), [id](const ProcessSlot& slot) {
    return slot.open && g_world->processes[slot.index].id == id;
  });
}

// Starts a process; returns its index. Id 0: the next free one, counting up by fours.
std::size_t StartProcess(const std::string& program, unsigned long parent_id, unsigned long session,
                         long long started_at_ms, unsigned long id = 0) {
  if (id == 0) {
    while (IdTaken(g_next_process_id)) g_next_process_id += 4;
    id = g_next_process_id;
    g_next_process_id += 4;
  }
  Process process;
  process.id = id;
  process.parent_id = parent_id;
  process.program = program;
  process.session = session;
  process.started_at_ms = started_at_ms;
  g_world->processes.push_back(process);
  return g_world->processes.size() - 1;
}

std::string WindowProgram(std::size_t window_index) {
  return "C:\\Program Files\\Kiv\\window" + std::to_string(window_index) + ".exe";
}

std::string CommandLineOf(const std::string& name, const Service& service) {
  return service.command_line.empty() ? "\"C:\\Program Files\\Kiv\\" + name + ".exe\""
                                      : service.command_line;
}

// The program a command line starts: the quoted path, or unquoted, the first stretch up to a space
// (or the end) that names a program, as the service manager tries them in turn; here, the first
// that ends in ".exe".
std::string ProgramOfCommand(const std::string& command) {
  if (!command.empty() && command[0] == '"') {
    const std::size_t end = command.find('"', 1);
    return command.substr(1, end == std::string::npos ? std::string::npos : end - 1);
  }
  for (std::size_t end = command.find(' ');; end = command.find(' ', end + 1)) {
    const std::string stretch = command.substr(0, end);
    std::string tail = stretch.size() >= 4 ? stretch.substr(stretch.size() - 4) : "";
    for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (tail == ".exe" || end == std::string::npos) {
      return tail == ".exe" ? stretch : command.substr(0, command.find(' '));
    }
  }
}

// The process a service's run starts in: a new one in the services' session, or for a shared
// service the host of the running shared services of the same command line.
unsigned long HostFor(const std::string& name, const Service& service, long long started_at_ms) {
  const std::string command = CommandLineOf(name, service);
  if ((service.type & platform::kServiceShareProcess) != 0) {
    for (const auto& [other_name, other] : g_world->services) {
      if (other_name != name && other.process_id != 0 &&
          (other.type & platform::kServiceShareProcess) != 0 &&
          CommandLineOf(other_name, other) == command) {
        return other.process_id;
      }
    }
  }
  return g_world
      ->processes[StartProcess(ProgramOfCommand(command), kServiceManagerId, 0, started_at_ms)]
      .id;
}

// Brings the processes up to the clock: a window pushed without a process gets its own; a service
// whose run has reached the stopped state leaves its process; a service that runs without one
// (installed running, or started again) gets one.
void Settle() {
  // A program due by now starts, with the id asked for where it is free, else the next free one.
  while (!g_later_starts.empty() && g_later_starts.front().at_ms <= g_world->now_ms) {
    const LaterStart start = g_later_starts.front();
    g_later_starts.erase(g_later_starts.begin());
    StartProcess(start.program, kEndedShellId, 1, start.at_ms, IdTaken(start.id) ? 0 : start.id);
  }
  for (std::size_t i = 0; i < g_world->windows.size(); ++i) {
    if (g_world->windows[i].process_id == 0) {
      g_world->windows[i].process_id =
          g_world->processes[StartProcess(WindowProgram(i), kEndedShellId, 1, g_world->now_ms)].id;
    }
    Alive(g_world->windows[i]);
  }
  for (auto& [name, service] : g_world->services) {
    CurrentState(service);
    const long long stops = PendingStop(name, service);
    if (stops >= 0 && g_world->now_ms >= stops) {
      if (service.process_id != 0) {
        Process& process =
            g_world->processes[static_cast<std::size_t>(ServiceProcessIndex(name, service))];
        process.released_at_ms = std::max(process.released_at_ms, stops);
        service.process_id = 0;
      }
      g_stops_applied[name] = g_stops_accepted[name];
    }
    if (service.process_id == 0 && service.state != platform::kServiceStopped) {
      const bool restarted = stops >= 0 && service.restarted_after_ms >= 0 &&
                             g_world->now_ms >= stops + service.restarted_after_ms;
      service.process_id =
          HostFor(name, service, restarted ? stops + service.restarted_after_ms : g_world->now_ms);
    }
  }
}

ProcessSlot* FindProcessSlot(platform::ProcessHandle handle) {
  const auto value = reinterpret_cast<std::uintptr_t>(handle);
  if (value <= kProcessHandleBase || value > kProcessHandleBase + g_process_slots.size()) {
    return nullptr;
  }
  ProcessSlot* slot = &g_process_slots[value - kProcessHandleBase - 1];
  return slot->open ? slot : nullptr;
}

// A process's program: kivstop's is the executable's path as it is now.
std::string ProgramOf(const Process& process) {
  return process.id == g_world->own_process_id && process.program.empty() ? g_world->executable_path
                                                                          : process.program;
}

void AdvanceClock(long long ms) {
  g_world->now_ms += ms;
  if (g_world->interrupt_at_ms >= 0 && g_world->now_ms >= g_world->interrupt_at_ms) {
    if (g_world->interrupted_by_control && g_world->console_control != nullptr) {
      const platform::ConsoleControlHandler handler = g_world->console_control;
      g_world->console_control = nullptr;  // called once
      handler(0);                          // CTRL_C_EVENT
    }
    throw Interrupted{};
  }
}

// A call that waits for nothing: see Spin.
void TakeNoTime(const std::string& call) {
  if (g_spin.at_ms != g_world->now_ms) g_spin = Spin{g_world->now_ms, 0, g_spin.named};
  if (++g_spin.calls <= kFreeCallsAtOneMoment) return;
  if (!g_spin.named) {
    g_spin.named = true;
    g_world->misuse.push_back(call + " made more than " + std::to_string(kFreeCallsAtOneMoment) +
                              " times at one moment: a loop that never waits");
  }
  AdvanceClock(1);
  g_spin.at_ms = g_world->now_ms;
}

unsigned WidthAt(const World& w) {
  unsigned width = w.console_width;
  for (const World::WidthChange& change : w.width_changes) {
    if (change.at_ms <= w.now_ms) width = change.width;
  }
  return width;
}

// Characters a console shows two columns wide: the common East Asian ranges and emoji.
bool IsDoubleWidth(char32_t c) {
  return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0x303E) ||
         (c >= 0x3041 && c <= 0x33FF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xA000 && c <= 0xA4CF) ||
         (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
         (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1F64F) ||
         (c >= 0x1F900 && c <= 0x1F9FF) || (c >= 0x20000 && c <= 0x3FFFD);
}

std::string EncodeUtf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

// A legacy console: CR returns to the row's start, LF starts the next row, and a character written
// in the last column moves the cursor on to the next row at once; a character two columns wide
// that would not fit in the row's last column goes to the next row. The width is the window's
// at the moment of the write. Rows written before the window was narrowed are cut at its new
// width (a console that rewraps them on resize would move their ends to rows of their own).
class Console {
 public:
  explicit Console(World& w) : w_(w) {
    const unsigned width = WidthAt(w);
    if (w.screen_width != 0 && width < w.screen_width) {
      for (std::vector<std::string>& row : w.screen) {
        if (row.size() > width) row.resize(width);
      }
      if (w.cursor_column >= width) w.cursor_column = width > 0 ? width - 1 : 0;
    }
    w.screen_width = width;
    width_ = width;
  }

  void Put(char32_t c) {
    if (c == U'\r') {
      w_.cursor_column = 0;
      return;
    }
    if (c == U'\n') {
      ++w_.cursor_row;
      w_.cursor_column = 0;
      return;
    }
    const std::size_t columns = IsDoubleWidth(c) ? 2 : 1;
    if (columns == 2 && width_ >= 2 && w_.cursor_column + 2 > width_) NextRow();
    Cell(EncodeUtf8(c));
    if (columns == 2) Cell("");
  }

 private:
  void NextRow() {
    ++w_.cursor_row;
    w_.cursor_column = 0;
  }

  void Cell(const std::string& cell) {
    if (w_.screen.size() <= w_.cursor_row) w_.screen.resize(w_.cursor_row + 1);
    std::vector<std::string>& row = w_.screen[w_.cursor_row];
    if (row.size() <= w_.cursor_column) row.resize(w_.cursor_column + 1, " ");
    row[w_.cursor_column] = cell;
    if (++w_.cursor_column == width_) NextRow();
  }

  World& w_;
  unsigned width_ = 0;
};

void RenderWide(World& w, const char16_t* text, std::size_t length) {
  Console console(w);
  for (std::size_t i = 0; i < length; ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < length && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;  // a surrogate without its pair
    }
    console.Put(c);
  }
}

std::string Join(const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::string> joined;
  for (const std::vector<std::string>& cells : rows) {
    std::string row;
    for (const std::string& cell : cells) row += cell;
    row.erase(row.find_last_not_of(' ') + 1);
    joined.push_back(row);
  }
  std::size_t used = 0;
  for (std::size_t i = 0; i < joined.size(); ++i) {
    if (!joined[i].empty()) used = i + 1;
  }
  std::string text;
  for (std::size_t i = 0; i < used; ++i) text += joined[i] + (i + 1 < used ? "\n" : "");
  return text;
}

// Windows-1252, the simulated ANSI code page. Bytes 0x80-0x9F as Windows maps them, the five it
// leaves undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D) to the control characters of the same value;
// every other byte to the code point of its value.
constexpr char16_t kCodePage80To9F[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

char16_t FromCodePage(unsigned char byte) {
  return byte >= 0x80 && byte <= 0x9F ? kCodePage80To9F[byte - 0x80] : byte;
}

// The byte that stands for the character, or '?' where the code page has none that converts back
// to it (WC_NO_BEST_FIT_CHARS: no look-alikes).
char ToCodePage(char32_t c) {
  if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return static_cast<char>(c);
  for (int i = 0; i < 32; ++i) {
    if (kCodePage80To9F[i] == c) return static_cast<char>(0x80 + i);
  }
  return '?';
}

// The character at text[*at], a surrogate pair as one, a lone surrogate as itself; moves *at on.
char32_t NextCodePoint(const char16_t* text, std::size_t length, std::size_t* at) {
  const char32_t unit = text[(*at)++];
  if (unit >= 0xD800 && unit <= 0xDBFF && *at < length && text[*at] >= 0xDC00 &&
      text[*at] <= 0xDFFF) {
    return 0x10000 + ((unit - 0xD800) << 10) + (text[(*at)++] - 0xDC00);
  }
  return unit;
}

std::u16string WideFromCodePage(const std::string& bytes) {
  std::u16string wide;
  for (char c : bytes) wide += FromCodePage(static_cast<unsigned char>(c));
  return wide;
}

// Unit by unit, as the conversion goes under Wine: each half of a surrogate pair is a '?'.
std::string CodePageFromWide(const std::u16string& wide) {
  std::string bytes;
  for (char16_t unit : wide) bytes += ToCodePage(unit);
  return bytes;
}

// Code page 437, the OEM code page of a United States system, which a console starts with:
// bytes 0x80-0xFF (those below are ASCII's, the control characters among them, as Windows maps
// them without MB_USEGLYPHCHARS).
constexpr char16_t kOemCodePage80ToFF[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8,
    0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2,
    0x00FB, 0x00F9, 0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1,
    0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD,
    0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562,
    0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534,
    0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560,
    0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393,
    0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6,
    0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248, 0x00B0,
    0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// One character (a surrogate pair, or one unit) in the code page's bytes, as the platform's
// narrowing gives it: Windows-1252 (the ANSI code page, 0 or 1252) and 437 a '?' for each unit of
// a character they lack; UTF-8 its exact bytes, a lone surrogate U+FFFD's. The simulation knows no
// other code page.
std::string NarrowCharacter(unsigned long code_page, const std::u16string& character) {
  if (code_page == platform::kAnsiCodePage || code_page == kAnsiCodePageNumber) {
    return CodePageFromWide(character);
  }
  if (code_page == kOemCodePageNumber) {
    std::string bytes;
    for (char16_t unit : character) {
      char byte = unit < 0x80 ? static_cast<char>(unit) : '?';
      for (int i = 0; i < 128 && unit >= 0x80; ++i) {
        if (kOemCodePage80ToFF[i] == unit) byte = static_cast<char>(0x80 + i);
      }
      bytes += byte;
    }
    return bytes;
  }
  if (code_page == kUtf8CodePageNumber) {
    const bool lone = character.size() == 1 && character[0] >= 0xD800 && character[0] <= 0xDFFF;
    return Utf8(lone ? std::u16string(1, u'\uFFFD') : character);
  }
  throw std::logic_error("code page " + std::to_string(code_page) + " is not simulated");
}

// A byte of a single-byte code page as its character.
char16_t FromSingleByteCodePage(unsigned long code_page, unsigned char byte) {
  if (code_page == kOemCodePageNumber) return byte < 0x80 ? byte : kOemCodePage80ToFF[byte - 0x80];
  if (code_page == kAnsiCodePageNumber) return FromCodePage(byte);
  throw std::logic_error("code page " + std::to_string(code_page) + " is not simulated");
}

// 8-bit text shows in the console's output code page.
void Render(World& w, const std::string& bytes) {
  Console console(w);
  if (w.console_code_page == kUtf8CodePageNumber) {
    const std::u16string text = Utf16(bytes);
    std::size_t at = 0;
    while (at < text.size()) console.Put(NextCodePoint(text.data(), text.size(), &at));
    return;
  }
  for (char c : bytes) {
    console.Put(FromSingleByteCodePage(w.console_code_page, static_cast<unsigned char>(c)));
  }
}

// The code page's bytes, up to a zero, as the UTF-8 of their characters.
std::string Utf8FromCodePage(const char* bytes) { return Utf8(WideFromCodePage(bytes)); }

// UTF-8 text in the code page's bytes.
std::string CodePageFromUtf8(const std::string& utf8) { return CodePageFromWide(Utf16(utf8)); }

std::u16string WideString(const char16_t* text) { return std::u16string(text); }

// A drive's or a share's path in the long, device or object manager's form, as its plain form
// names it ("\\?\C:\Kiv", "\\.\C:\Kiv" and "\??\C:\Kiv" are "C:\Kiv"; "\\?\UNC\srv\sh" is
// "\\srv\sh"): the same file, which the world keeps under its plain path. Any other path as it is.
std::string Plain(const std::string& path) {
  const bool prefixed = path.size() >= 4 && (path[0] == '\\') && path[3] == '\\' &&
                        ((path[1] == '\\' && (path[2] == '?' || path[2] == '.')) ||
                         (path[1] == '?' && path[2] == '?'));
  if (!prefixed) return path;
  if (path.size() >= 8 && (path.compare(4, 4, "UNC\\") == 0 || path.compare(4, 4, "unc\\") == 0)) {
    return "\\\\" + path.substr(8);
  }
  if (path.size() >= 6 && std::isalpha(static_cast<unsigned char>(path[4])) != 0 && path[5] == ':') {
    return path.substr(4);
  }
  return path;
}

// Reserved characters Windows refuses in a name (ERROR_INVALID_NAME): the wildcards among them, and
// the control characters. Colons and separators are left alone, and so is the '?' of a path's
// long or object manager's form (\\?\ or \??\ before the rest), which is no name's.
bool InvalidName(const std::string& path) {
  const bool long_form = path.rfind("\\\\?\\", 0) == 0 || path.rfind("\\??\\", 0) == 0;
  for (char c : path.substr(long_form ? 4 : 0)) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || std::strchr("<>\"|?*", c) != nullptr) return true;
  }
  return false;
}

bool IsStringType(unsigned long type) { return type == 1 || type == 2 || type == 7; }

// A value's bytes as RegQueryValueExW gives them: the registry keeps strings in UTF-16.
std::string AsRead(const RegistryValue& value) {
  if (!IsStringType(value.type)) return value.data;
  const std::u16string text = value.wide ? Utf16(value.data) : WideFromCodePage(value.data);
  return std::string(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(char16_t));
}

FileFaults FaultsOf(const std::string& path) {
  auto it = g_world->file_faults.find(path);
  return it == g_world->file_faults.end() ? FileFaults{} : it->second;
}

platform::FileHandle OpenFileSlot(const std::string& path, bool for_reading) {
  FileSlot slot;
  slot.path = path;
  slot.for_reading = for_reading;
  g_file_slots.push_back(slot);
  ++g_world->open_handles;
  return reinterpret_cast<platform::FileHandle>(g_file_slots.size());
}

// The folders the executable lies in, from its own up to the drive's root ("C:\\"): they are there.
bool HoldsExecutable(const std::string& path) {
  const std::string& executable = g_world->executable_path;
  for (std::size_t at = executable.find_first_of("\\/"); at != std::string::npos;
       at = executable.find_first_of("\\/", at + 1)) {
    std::string folder = executable.substr(0, at);
    if (!folder.empty() && folder.back() == ':') folder += executable[at];
    if (Plain(folder) == Plain(path)) return true;
  }
  return false;
}

// The entries of the folder at path (UTF-8), in the order of their names, as a listing finds them:
// the folders and files there, and the folders that files further down imply. Empty with false
// when no folder stands there.
bool FolderEntries(const std::string& path,
                   std::vector<std::pair<std::string, unsigned long>>* entries) {
  const std::string prefix = path + "\\";
  std::map<std::string, unsigned long> found;
  bool exists = g_world->folders.count(path) == 1 || g_world->reparse_points.count(path) == 1 ||
                HoldsExecutable(path);
  const auto note = [&](const std::string& entry, unsigned long attributes) {
    if (entry.compare(0, prefix.size(), prefix) != 0) return;
    exists = true;
    const std::string rest = entry.substr(prefix.size());
    const std::size_t slash = rest.find('\\');
    if (slash == std::string::npos) {
      found[rest] |= attributes;
    } else {
      found[rest.substr(0, slash)] |= platform::kFileAttributeDirectory;
    }
  };
  // (What lies below the folder sorts together, from its path and a backslash on.)
  for (auto file = g_world->files.lower_bound(prefix);
       file != g_world->files.end() && file->first.compare(0, prefix.size(), prefix) == 0; ++file) {
    note(file->first, 0x20);  // FILE_ATTRIBUTE_ARCHIVE
  }
  for (const std::string& folder : g_world->folders) note(folder, platform::kFileAttributeDirectory);
  for (const std::string& link : g_world->reparse_points) {
    note(link, platform::kFileAttributeDirectory | platform::kFileAttributeReparsePoint);
  }
  for (auto link = g_world->file_links.lower_bound(prefix);
       link != g_world->file_links.end() && link->first.compare(0, prefix.size(), prefix) == 0;
       ++link) {
    note(link->first, g_world->links_followed ? 0x20 : 0x20 | platform::kFileAttributeReparsePoint);
  }
  entries->assign(found.begin(), found.end());
  return exists;
}

// Whether a running process holds the file (UTF-8 path) open or mapped so that it cannot be
// opened for writing, and which: its program is mapped; a handle sharing no writing, or a
// library mapped, refuses the write too.
std::vector<unsigned long> WriteRefusedBy(const std::string& path) {
  Settle();
  std::vector<unsigned long> holders;
  for (std::size_t i = 0; i < g_world->processes.size(); ++i) {
    const Process& process = g_world->processes[i];
    if (ProgramOf(process) == path && RunningProcess(process.id) == static_cast<long long>(i)) {
      holders.push_back(process.id);
    }
  }
  auto it = g_world->file_uses.find(path);
  if (it == g_world->file_uses.end()) return holders;
  for (const FileUse& use : it->second) {
    if (RunningProcess(use.process_id) < 0) continue;
    if (use.image || (use.share & 2) == 0) holders.push_back(use.process_id);
  }
  return holders;
}

// A running process holds the file under a batch oplock it never gives up.
bool Oplocked(const std::string& path) {
  auto it = g_world->file_uses.find(path);
  if (it == g_world->file_uses.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(), [](const FileUse& use) {
    return use.batch_oplock && RunningProcess(use.process_id) >= 0;
  });
}

// An open that waits for an oplock's break to be acknowledged: it never is, and the call never
// returns. Named as a misuse; the run is then cut short there, as it would hang.
void WaitForOplockBreak(const std::string& call, const std::string& path) {
  if (!Oplocked(path)) return;
  g_world->misuse.push_back(call + " " + path +
                            " waits for ever for an oplock break no one acknowledges");
  throw Interrupted{};
}

// Every running process that holds the file open or mapped, whatever it shares: Restart Manager
// names them all.
std::vector<unsigned long> UsersOf(const std::string& path) {
  std::vector<unsigned long> users = WriteRefusedBy(path);
  auto it = g_world->file_uses.find(path);
  if (it == g_world->file_uses.end()) return users;
  for (const FileUse& use : it->second) {
    if (RunningProcess(use.process_id) >= 0) users.push_back(use.process_id);
  }
  return users;
}

// The processes of the ids a listing has just named that end once it lists them (by_snapshot: a
// snapshot's; otherwise Restart Manager's): each ends now, and its successor, if it has one,
// starts with its id.
void EndListed(const std::vector<unsigned long>& ids, bool by_snapshot) {
  for (unsigned long id : ids) {
    const long long index = RunningProcess(id);
    if (index < 0) continue;
    Process& process = g_world->processes[static_cast<std::size_t>(index)];
    bool& ends = by_snapshot ? process.ends_once_snapshot_lists
                             : process.ends_once_restart_manager_lists;
    if (!ends) continue;
    ends = false;
    process.exits_at_ms = g_world->now_ms;
    const std::string successor = process.successor;
    if (!successor.empty() && !IdTaken(id)) {
      StartProcess(successor, kEndedShellId, 1, g_world->now_ms, id);
    }
  }
}

// Where the files at a path are kept, a short name or a drive letter followed (below).
std::string OnDisk(const std::string& path);

}  // namespace

World& world() { return *g_world; }

std::u16string Utf16(const std::string& utf8) {
  std::u16string wide;
  std::size_t at = 0;
  while (at < utf8.size()) {
    const unsigned char lead = static_cast<unsigned char>(utf8[at]);
    const std::size_t length = lead < 0x80    ? 1
                               : lead >= 0xF5 ? 0
                               : lead >= 0xF0 ? 4
                               : lead >= 0xE0 ? 3
                               : lead >= 0xC2 ? 2
                                              : 0;
    // The lead byte's bits: all of them for ASCII, fewer as the sequence grows.
    char32_t c = length == 1 ? lead : lead & (0xFF >> (length + 1));
    bool whole = length > 0 && at + length <= utf8.size();
    for (std::size_t i = 1; whole && i < length; ++i) {
      const unsigned char next = static_cast<unsigned char>(utf8[at + i]);
      whole = (next & 0xC0) == 0x80;
      c = (c << 6) | (next & 0x3F);
    }
    if (!whole || (length == 3 && c < 0x800) || (length == 4 && (c < 0x10000 || c > 0x10FFFF))) {
      wide += u'\uFFFD';  // one byte that is no UTF-8
      ++at;
      continue;
    }
    if (c >= 0x10000) {
      wide += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      wide += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      wide += static_cast<char16_t>(c);
    }
    at += length;
  }
  return wide;
}

std::string Utf8(const std::u16string& utf16) {
  std::string utf8;
  for (std::size_t at = 0; at < utf16.size();) {
    utf8 += EncodeUtf8(NextCodePoint(utf16.data(), utf16.size(), &at));
  }
  return utf8;
}

void Reset() {
  static std::unique_ptr<World> storage;
  storage = std::make_unique<World>();
  g_world = storage.get();
  g_service_slots.clear();
  g_file_slots.clear();
  g_registry_slots.clear();
  g_event_sources = 0;
  g_mutex_slots.clear();
  g_find_slots.clear();
  g_restart_sessions.clear();
  g_file_calls.clear();
  g_process_slots.clear();
  g_window_processes.clear();
  g_service_processes.clear();
  g_later_starts.clear();
  g_next_process_id = 5000;
  g_stops_accepted.clear();
  g_stops_applied.clear();
  g_spin = Spin{};
  struct Standing {
    unsigned long id;
    unsigned long parent_id;
    const char* program;
    unsigned long session;
    unsigned long open_error;
    long long started_at_ms;
  };
  // OpenProcess refuses the idle process (87), and System (5), as it documents. The system
  // started an hour before the run, the shell a minute before, kivstop a moment before.
  const Standing standing[] = {
      {kIdleProcessId, 0, "", 0, platform::kErrorInvalidParameter, -3600000},
      {kSystemProcessId, 0, "", 0, platform::kErrorAccessDenied, -3600000},
      {kServiceManagerId, 548, "C:\\Windows\\System32\\services.exe", 0, 0, -3590000},
      {kCommandShellId, kEndedShellId, "C:\\Windows\\System32\\cmd.exe", 1, 0, -60000},
      {kOwnProcessId, kCommandShellId, "", 1, 0, -100},  // the program: executable_path
  };
  for (const Standing& entry : standing) {
    Process process;
    process.id = entry.id;
    process.parent_id = entry.parent_id;
    process.program = entry.program;
    process.session = entry.session;
    process.lingers_ms = -1;
    process.open_error = entry.open_error;
    process.started_at_ms = entry.started_at_ms;
    g_world->processes.push_back(process);
  }
  g_world->own_process_id = kOwnProcessId;
}

std::string Screen() { return Join(g_world->screen); }

std::string ScreenOf(const std::string& text, unsigned width) {
  World scratch;
  scratch.console_width = width;
  Render(scratch, text);
  return Join(scratch.screen);
}

std::string WideScreenOf(const std::string& utf8, unsigned width) {
  World scratch;
  scratch.console_width = width;
  const std::u16string text = Utf16(utf8);
  RenderWide(scratch, text.data(), text.size());
  return Join(scratch.screen);
}

std::string Utf8OfCodePage(const std::string& bytes) { return Utf8FromCodePage(bytes.c_str()); }

std::string CodePageOfUtf8(const std::string& utf8) { return CodePageFromUtf8(utf8); }

std::string InCodePage(unsigned long code_page, const std::string& utf8) {
  const std::u16string wide = Utf16(utf8);
  std::string bytes;
  for (std::size_t at = 0; at < wide.size();) {
    const std::size_t start = at;
    NextCodePoint(wide.data(), wide.size(), &at);
    bytes += NarrowCharacter(code_page, wide.substr(start, at - start));
  }
  return bytes;
}

int CountCalls(const std::string& prefix) {
  return static_cast<int>(
      std::count_if(g_world->calls.begin(), g_world->calls.end(),
                    [&](const std::string& c) { return c.rfind(prefix, 0) == 0; }));
}

int FirstCall(const std::string& prefix) {
  for (std::size_t i = 0; i < g_world->calls.size(); ++i) {
    if (g_world->calls[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
  }
  return -1;
}

platform::WindowHandle HandleOf(std::size_t window_index) {
  return reinterpret_cast<platform::WindowHandle>(window_index + 1);
}

std::size_t AddWindow(const std::string& title, WindowBehaviour behaviour) {
  const std::size_t index = g_world->windows.size();
  return AddWindow(
      title, behaviour,
      g_world->processes[StartProcess(WindowProgram(index), kEndedShellId, 1, g_world->now_ms)].id);
}

std::size_t AddWindow(const std::string& title, WindowBehaviour behaviour,
                      unsigned long process_id) {
  if (RunningProcess(process_id) < 0) {
    throw std::logic_error("a window of process " + std::to_string(process_id) +
                           ", which does not run");
  }
  Window window;
  window.title = title;
  window.behaviour = behaviour;
  window.process_id = process_id;
  g_world->windows.push_back(window);
  WindowProcess(g_world->windows.size() - 1);  // bound to the process that runs now
  return g_world->windows.size() - 1;
}

std::size_t AddConsoleWindow(const std::string& title) {
  // The console's window is its host's, started for the shell kivstop runs from, and stays.
  const std::size_t host =
      StartProcess("C:\\Windows\\System32\\conhost.exe", kCommandShellId, 1, g_world->now_ms);
  g_world->processes[host].lingers_ms = -1;
  const std::size_t index =
      AddWindow(title, WindowBehaviour::kOwnConsole, g_world->processes[host].id);
  g_world->console_window = static_cast<long long>(index);
  return index;
}

std::uint64_t CreationTimeAt(long long ms) {
  // The run's clock starts at 2024-01-01 00:00 UTC; a FILETIME counts 100 ns from 1601.
  constexpr std::uint64_t kClockStart = 133485408000000000ULL;
  return static_cast<std::uint64_t>(static_cast<long long>(kClockStart) + ms * 10000);
}

unsigned long AddProcess(const std::string& program, unsigned long id) {
  Settle();
  if (id != 0 && IdTaken(id)) {
    throw std::logic_error("process id " + std::to_string(id) + " is in use");
  }
  return g_world->processes[StartProcess(program, kEndedShellId, 1, g_world->now_ms, id)].id;
}

void StartProcessLater(const std::string& program, unsigned long id, long long at_ms) {
  const auto later = std::find_if(g_later_starts.begin(), g_later_starts.end(),
                                  [at_ms](const LaterStart& start) { return start.at_ms > at_ms; });
  g_later_starts.insert(later, LaterStart{program, id, at_ms});
}

std::size_t AddShellWindow() {
  const unsigned long shell = AddProcess("C:\\Windows\\explorer.exe");
  ProcessById(shell).lingers_ms = -1;
  const std::size_t index =
      AddWindow("Program Manager", WindowBehaviour::kIgnoresEverything, shell);
  g_world->shell_window = static_cast<long long>(index);
  return index;
}

Process& ProcessById(unsigned long id) {
  const long long index = LatestProcess(id);
  if (index < 0) throw std::logic_error("no process " + std::to_string(id));
  return g_world->processes[static_cast<std::size_t>(index)];
}

Process& ProcessOf(std::size_t window_index) {
  Settle();
  const long long index = WindowProcess(window_index);
  if (index < 0)
    throw std::logic_error("window " + std::to_string(window_index) + " has no process");
  return g_world->processes[static_cast<std::size_t>(index)];
}

Process& ServiceProcess(const std::string& name) {
  Settle();
  const auto it = g_world->services.find(name);
  if (it == g_world->services.end() || it->second.process_id == 0) {
    throw std::logic_error("service " + name + " has no process");
  }
  return g_world->processes[static_cast<std::size_t>(ServiceProcessIndex(name, it->second))];
}

long long ProcessEndAt(std::size_t index) {
  Settle();
  if (index >= g_world->processes.size()) throw std::logic_error("no process at that index");
  return EndTime(index);
}

long long ProcessEnd(unsigned long id) {
  Settle();
  const long long index = LatestProcess(id);
  if (index < 0) throw std::logic_error("no process " + std::to_string(id));
  return EndTime(static_cast<std::size_t>(index));
}

unsigned CurrentConsoleWidth() { return WidthAt(*g_world); }

Service& Install(const std::string& name, unsigned long state) {
  Service& service = g_world->services[name];
  service.state = state;
  return service;
}

std::vector<std::string> DependentsOf(const std::string& name) {
  std::map<std::string, int> found;
  FindDependents(name, 0, found);
  std::vector<std::pair<int, std::string>> order;
  order.reserve(found.size());
  for (const auto& [other, depth] : found) order.emplace_back(-depth, other);
  std::sort(order.begin(), order.end());  // the farthest first: it starts last
  std::vector<std::string> names;
  names.reserve(order.size());
  for (const auto& entry : order) names.push_back(entry.second);
  return names;
}

}  // namespace sim

namespace platform {

using sim::g_world;

void WriteToStandardError(const char* text) {
  sim::Log("stderr");
  std::string bytes;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c == '\n') bytes += '\r';
    bytes += *c;
  }
  g_world->standard_error += bytes;
  if (g_world->console_width == 0) return;
  sim::Render(*g_world, bytes);
}

unsigned StandardErrorConsoleWidth() {
  sim::Log("GetConsoleMode");
  return g_world->console_width == 0 ? 0 : sim::WidthAt(*g_world);
}

bool WriteConsoleText(const WideChar* text, unsigned long length) {
  sim::Log("WriteConsoleW");
  if (g_world->console_width == 0) return false;  // ERROR_INVALID_HANDLE: not a console
  if (g_world->wide_writes_fail) return false;
  sim::RenderWide(*g_world, text, length);
  return true;
}

bool AddConsoleControlHandler(ConsoleControlHandler handler) {
  sim::Log("SetConsoleCtrlHandler");
  g_world->console_control = handler;
  return true;
}

WindowHandle ConsoleWindow() {
  sim::Log("GetConsoleWindow");
  return g_world->console_window < 0
             ? nullptr
             : sim::HandleOf(static_cast<std::size_t>(g_world->console_window));
}

void EnumerateTopLevelWindows(WindowEnumProc proc, std::intptr_t context) {
  sim::Log("EnumWindows");
  std::vector<WindowHandle> present;
  for (std::size_t i = 0; i < g_world->windows.size(); ++i) {
    if (sim::Alive(g_world->windows[i])) present.push_back(sim::HandleOf(i));
  }
  for (WindowHandle window : present) {
    if (!proc(window, context)) break;
  }
}

int ReadWindowTitle(WindowHandle window, char* buffer, int capacity) {
  sim::Log("GetWindowText " + sim::Id(window));
  sim::Window* w = sim::FindWindow(window);
  // A failed read leaves the buffer as it was: the caller must not rely on it being cleared.
  if (w == nullptr || !sim::Alive(*w) || w->title_unreadable || capacity <= 0) return 0;
  const std::string& title =
      w->retitled_at_ms >= 0 && g_world->now_ms >= w->retitled_at_ms ? w->later_title : w->title;
  const std::size_t n = std::min(title.size(), static_cast<std::size_t>(capacity - 1));
  std::memcpy(buffer, title.data(), n);
  buffer[n] = '\0';
  if (w->behaviour == sim::WindowBehaviour::kVanishesAfterTitle) {
    w->exists = false;
    w->gone_at_ms = g_world->now_ms;
  }
  return static_cast<int>(n);
}

int ReadWindowTitleWide(WindowHandle window, WideChar* buffer, int capacity) {
  sim::Log("GetWindowTextW " + sim::Id(window));
  sim::Window* w = sim::FindWindow(window);
  if (w == nullptr || !sim::Alive(*w) || w->title_unreadable || w->wide_title_unreadable ||
      capacity <= 0) {
    return 0;
  }
  const bool retitled = w->retitled_at_ms >= 0 && g_world->now_ms >= w->retitled_at_ms;
  const std::u16string title = retitled                ? sim::WideFromCodePage(w->later_title)
                               : w->wide_title.empty() ? sim::WideFromCodePage(w->title)
                                                       : w->wide_title;
  const std::size_t n = std::min(title.size(), static_cast<std::size_t>(capacity - 1));
  std::copy(title.begin(), title.begin() + static_cast<std::ptrdiff_t>(n), buffer);
  buffer[n] = u'\0';
  return static_cast<int>(n);
}

bool SendMessageBounded(WindowHandle window, unsigned message, std::uintptr_t wparam,
                        std::intptr_t /*lparam*/, unsigned flags, unsigned timeout_ms,
                        unsigned long* error) {
  const std::string what = message == kMessageClose     ? "WM_CLOSE"
                           : message == kMessageCommand ? "WM_COMMAND " + std::to_string(wparam)
                                                        : "message " + std::to_string(message);
  sim::Log("Send " + sim::Id(window) + " " + what + " flags=" + std::to_string(flags) +
           " timeout=" + std::to_string(timeout_ms));
  sim::Window* w = sim::FindWindow(window);
  if (w == nullptr || !sim::Alive(*w)) {
    *error = 1400;  // ERROR_INVALID_WINDOW_HANDLE
    return false;
  }
  using B = sim::WindowBehaviour;
  if (w->behaviour == B::kNeverProcesses || g_world->now_ms < w->hung_until_ms) {
    sim::AdvanceClock(timeout_ms + w->send_returns_late_ms);
    *error = kErrorTimeout;
    return false;
  }
  if (w->behaviour == B::kHigherIntegrity) {  // user interface privilege isolation
    *error = kErrorAccessDenied;
    return false;
  }
  w->received.push_back(what);
  if (what == w->hangs_on) {  // from now on it never answers
    w->hung_until_ms = std::numeric_limits<long long>::max();
    sim::AdvanceClock(timeout_ms + w->send_returns_late_ms);
    *error = kErrorTimeout;
    return false;
  }
  // Its console closing ends the process there and then.
  if (w->behaviour == B::kOwnConsole && message == kMessageClose) throw sim::Interrupted{};
  if (w->behaviour == B::kClosesAfterDelay && message == kMessageClose && w->closes_at_ms < 0) {
    w->closes_at_ms = g_world->now_ms + w->close_delay_ms;
  }
  if ((w->behaviour == B::kClosesOnClose && message == kMessageClose) ||
      (w->behaviour == B::kClosesOnCancel && message == kMessageCommand && wparam == 2)) {
    w->exists = false;
    w->gone_at_ms = g_world->now_ms;
  }
  return true;
}

bool WindowExists(WindowHandle window) {
  sim::Log("IsWindow " + sim::Id(window));
  sim::Window* w = sim::FindWindow(window);
  return w != nullptr && sim::Alive(*w);
}

void SleepMilliseconds(unsigned ms) {
  sim::Log("Sleep " + std::to_string(ms));
  sim::AdvanceClock(ms);
}

bool QueryPlatformFamily(unsigned long* platform_id) {
  sim::Log("GetVersionEx");
  if (g_world->version_query_fails) return false;
  *platform_id = g_world->platform_family;
  return true;
}

bool QueryMajorVersion(unsigned long* major_version) {
  sim::Log("GetVersionEx");
  if (g_world->version_query_fails) return false;
  *major_version = g_world->before_vista ? 5 : 6;
  return true;
}

ServiceHandle OpenServiceManager(unsigned long access) {
  sim::Log("OpenSCManager access=" + std::to_string(access));
  if (g_world->manager_refused || (access != kManagerAllAccess && access != kManagerConnect)) {
    return nullptr;
  }
  sim::ServiceSlot slot;
  slot.is_manager = true;
  sim::g_service_slots.push_back(slot);
  ++g_world->open_handles;
  return reinterpret_cast<ServiceHandle>(sim::g_service_slots.size());
}

ServiceHandle OpenNamedService(ServiceHandle manager, const char* name, unsigned long access,
                               unsigned long* error) {
  sim::Log(std::string("OpenService ") + name + " access=" + std::to_string(access));
  const sim::ServiceSlot* parent = sim::FindServiceSlot(manager);
  if (parent == nullptr || !parent->is_manager) {
    g_world->misuse.push_back("OpenService on a handle that is not an open manager");
    *error = 6;  // ERROR_INVALID_HANDLE
    return nullptr;
  }
  auto it = g_world->services.find(name);
  if (it == g_world->services.end()) {
    *error = kErrorServiceDoesNotExist;
    return nullptr;
  }
  if (it->second.open_error != 0 ||
      (access != kServiceAllAccess && access != kServiceChangeConfig)) {
    *error = it->second.open_error != 0 ? it->second.open_error : kErrorAccessDenied;
    return nullptr;
  }
  sim::ServiceSlot slot;
  slot.parent = reinterpret_cast<std::uintptr_t>(manager);
  slot.name = name;
  sim::g_service_slots.push_back(slot);
  ++g_world->open_handles;
  return reinterpret_cast<ServiceHandle>(sim::g_service_slots.size());
}

namespace {

// A status query, plain or extended: counted, perhaps failing, perhaps found stopped by a watcher
// that starts the service again right after.
bool QueryStatus(const std::string& name, unsigned long* current_state) {
  sim::Settle();
  sim::Service& s = g_world->services[name];
  ++s.queries;
  if (s.failing_query > 0 && s.queries >= s.failing_query) return false;
  *current_state = sim::CurrentState(s);
  if (*current_state == kServiceStopped &&
      ++s.stopped_queries == s.restarted_after_stopped_queries) {
    s.stop_requested_at = -1;  // started anew: the stop is over
    s.state = s.restarted_state;
    sim::Settle();  // into a process of its own
  }
  return true;
}

}  // namespace

bool QueryServiceState(ServiceHandle service, unsigned long* current_state) {
  sim::ServiceSlot* slot = sim::FindServiceSlot(service);
  if (slot == nullptr || slot->is_manager) {
    g_world->misuse.push_back("QueryServiceStatus on a handle that is not an open service");
    return false;
  }
  sim::Log("QueryServiceStatus " + slot->name);
  return QueryStatus(slot->name, current_state);
}

bool SendServiceControl(ServiceHandle service, unsigned long control, unsigned long* error) {
  sim::ServiceSlot* slot = sim::FindServiceSlot(service);
  if (slot == nullptr || slot->is_manager) {
    g_world->misuse.push_back("ControlService on a handle that is not an open service");
    *error = 6;  // ERROR_INVALID_HANDLE
    return false;
  }
  sim::Log("ControlService " + slot->name + " " + std::to_string(control));
  sim::Settle();
  sim::Service& s = g_world->services[slot->name];
  ++s.stop_controls;
  if (s.control_answer_ms > 0) {
    sim::AdvanceClock(s.control_answer_ms);
  } else {
    sim::TakeNoTime("ControlService");
  }
  const unsigned long state = sim::CurrentState(s);
  bool dependents_active = false;
  for (const std::string& dependent : sim::DependentsOf(slot->name)) {
    if (sim::CurrentState(g_world->services[dependent]) != kServiceStopped) {
      dependents_active = true;
    }
  }
  // A running or paused service is stopped; one on its way between states cannot take a control;
  // one that services still running depend on is not stopped.
  *error = control != kControlStop    ? sim::kErrorInvalidServiceControl
           : state == kServiceStopped ? kErrorServiceNotActive
           : sim::IsPending(state)    ? kErrorServiceCannotAcceptControl
           : dependents_active        ? kErrorDependentServicesRunning
                                      : s.control_error;
  if (*error != 0) return false;
  s.state = sim::kStopPending;
  s.stop_requested_at = g_world->now_ms;
  ++sim::g_stops_accepted[slot->name];
  return true;
}

long ListDependentServices(ServiceHandle service, unsigned long states,
                           char (*names)[kServiceNameCapacity], unsigned long capacity) {
  sim::ServiceSlot* slot = sim::FindServiceSlot(service);
  if (slot == nullptr || slot->is_manager) {
    g_world->misuse.push_back("EnumDependentServices on a handle that is not an open service");
    return -1;
  }
  sim::Log("EnumDependentServices " + slot->name + " states=" + std::to_string(states));
  std::vector<std::string> listed;
  std::size_t bytes = 0;
  for (const std::string& dependent : sim::DependentsOf(slot->name)) {
    const bool active = sim::CurrentState(g_world->services[dependent]) != kServiceStopped;
    if (!((active && (states & 1) != 0) || (!active && (states & 2) != 0))) continue;
    listed.push_back(dependent);
    // ENUM_SERVICE_STATUSA on x64, its key name and its display name (here the same).
    bytes += 48 + 2 * (dependent.size() + 1);
  }
  if (bytes > kDependentsBufferBytes) return -1;  // ERROR_MORE_DATA
  for (std::size_t i = 0; i < listed.size() && i < capacity; ++i) {
    (void)std::snprintf(names[i], kServiceNameCapacity, "%s", listed[i].c_str());
  }
  return static_cast<long>(listed.size());
}

void ReleaseServiceHandle(ServiceHandle handle) {
  const auto index = reinterpret_cast<std::uintptr_t>(handle);
  sim::ServiceSlot* slot = sim::FindServiceSlot(handle);
  if (slot == nullptr) {
    g_world->misuse.push_back("CloseServiceHandle on a handle that is not open");
    return;
  }
  sim::Log("CloseServiceHandle " + (slot->is_manager ? std::string("manager") : slot->name));
  if (slot->is_manager) {
    for (const sim::ServiceSlot& other : sim::g_service_slots) {
      if (other.open && !other.is_manager && other.parent == index) {
        g_world->misuse.push_back("manager closed before its service " + other.name);
      }
    }
  }
  slot->open = false;
  --g_world->open_handles;
}

unsigned long DescribeSystemError(unsigned long error, char* buffer, unsigned long capacity) {
  sim::Log("FormatMessage " + std::to_string(error));
  if (capacity == 0) return 0;
  buffer[0] = '\0';
  const auto it = g_world->system_texts.find(error);
  // Without room for the whole text and its zero, FormatMessageA fails.
  if (it == g_world->system_texts.end() || it->second.size() + 1 > capacity) return 0;
  std::memcpy(buffer, it->second.c_str(), it->second.size() + 1);
  return static_cast<unsigned long>(it->second.size());
}

unsigned long GetExecutablePathWide(WideChar* buffer, unsigned long capacity) {
  sim::Log("GetModuleFileNameW");
  if (g_world->executable_path_fails || capacity == 0) return 0;
  // Like Windows from Vista on: a path that does not fit is cut, zero-terminated, and the full
  // capacity is returned. It is cut by units: a surrogate pair may be split.
  const std::u16string path = sim::Utf16(g_world->executable_path);
  const std::size_t n = std::min(path.size(), static_cast<std::size_t>(capacity - 1));
  std::copy(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(n), buffer);
  buffer[n] = u'\0';
  return path.size() >= capacity ? capacity : static_cast<unsigned long>(n);
}

unsigned long ConsoleOutputCodePage() { return g_world->console_code_page; }

unsigned long OemCodePage() { return sim::kOemCodePageNumber; }

unsigned long NarrowToCodePage(unsigned long code_page, const WideChar* text, unsigned long length,
                               char* buffer, unsigned long capacity) {
  if (capacity == 0) return 0;
  // Character by character, as the forward converts: a surrogate pair's two '?'s fit together or
  // not at all.
  std::size_t stored = 0;
  for (std::size_t at = 0; at < length;) {
    const std::size_t start = at;
    sim::NextCodePoint(text, length, &at);
    const std::string bytes =
        sim::NarrowCharacter(code_page, std::u16string(text + start, text + at));
    if (stored + bytes.size() > capacity - 1) break;
    bytes.copy(buffer + stored, bytes.size());
    stored += bytes.size();
  }
  buffer[stored] = '\0';
  return static_cast<unsigned long>(stored);
}

unsigned long WidenFromCodePage(const char* text, unsigned long length, WideChar* buffer,
                                unsigned long capacity) {
  if (capacity == 0) return 0;
  const std::size_t n = std::min(static_cast<std::size_t>(length), std::size_t{capacity} - 1);
  for (std::size_t i = 0; i < n; ++i) {
    buffer[i] = sim::FromCodePage(static_cast<unsigned char>(text[i]));
  }
  buffer[n] = u'\0';
  return static_cast<unsigned long>(n);
}

EventSourceHandle OpenEventSource(const char* source) {
  sim::Log(std::string("RegisterEventSource ") + source);
  if (g_world->event_source_refused) return nullptr;
  ++sim::g_event_sources;
  ++g_world->open_handles;
  // One source per run is all kivstop opens; its handle is told apart by its value alone.
  return reinterpret_cast<EventSourceHandle>(std::uintptr_t{0xE7});
}

bool ReportEventStringsWide(EventSourceHandle source, unsigned short type, unsigned long event_id,
                            const Sid* user, const WideChar* const* strings, unsigned short count) {
  if (source != reinterpret_cast<EventSourceHandle>(std::uintptr_t{0xE7}) ||
      sim::g_event_sources == 0) {
    g_world->misuse.push_back("ReportEventW on a handle that is not an open event source");
    return false;
  }
  sim::Log("ReportEventW " + std::to_string(event_id));
  if (g_world->event_report_fails) return false;
  for (unsigned short i = 0; i < count && g_world->event_report_fails_above > 0; ++i) {
    if (sim::WideString(strings[i]).size() > g_world->event_report_fails_above) return false;
  }
  sim::Event event{type, event_id, {}, user != nullptr ? sim::SidText(*user) : ""};
  for (unsigned short i = 0; i < count; ++i) {
    event.strings.push_back(sim::Utf8(sim::WideString(strings[i])));
  }
  g_world->events.push_back(event);
  return true;
}

void CloseEventSource(EventSourceHandle source) {
  if (source != reinterpret_cast<EventSourceHandle>(std::uintptr_t{0xE7}) ||
      sim::g_event_sources == 0) {
    g_world->misuse.push_back("DeregisterEventSource on a handle that is not open");
    return;
  }
  sim::Log("DeregisterEventSource");
  --sim::g_event_sources;
  --g_world->open_handles;
}

RegistryKey OpenMachineKeyToRead(const char* path) {
  sim::Log(std::string("RegOpenKey ") + path);
  if (g_world->registry.count(path) == 0) return nullptr;
  return sim::OpenRegistrySlot(path, false);
}

RegistryKey CreateMachineKeyToWrite(const char* path) {
  sim::Log(std::string("RegCreateKey ") + path);
  if (g_world->registry_write_refused) return nullptr;
  g_world->registry[path];
  return sim::OpenRegistrySlot(path, true);
}

bool ReadRegistryValueWide(RegistryKey key, const char* name, unsigned long* type, void* data,
                           unsigned long* size) {
  const sim::RegistrySlot* slot = sim::FindRegistrySlot(key);
  if (slot == nullptr) {
    g_world->misuse.push_back("RegQueryValueEx on a key that is not open");
    return false;
  }
  sim::Log(std::string("RegQueryValueW ") + name);
  const auto& values = g_world->registry[slot->path];
  auto it = values.find(name);
  if (it == values.end()) return false;
  *type = it->second.type;
  const std::string bytes = sim::AsRead(it->second);
  const bool fits = bytes.size() <= *size;  // ERROR_MORE_DATA otherwise
  if (fits) std::memcpy(data, bytes.data(), bytes.size());
  *size = static_cast<unsigned long>(bytes.size());
  return fits;
}

bool WriteRegistryValueWide(RegistryKey key, const char* name, unsigned long type, const void* data,
                            unsigned long size) {
  const sim::RegistrySlot* slot = sim::FindRegistrySlot(key);
  if (slot == nullptr || !slot->writable) {
    g_world->misuse.push_back("RegSetValueEx on a key that is not open for writing");
    return false;
  }
  sim::Log(std::string("RegSetValueW ") + name);
  std::string bytes(static_cast<const char*>(data), size);
  if (sim::IsStringType(type)) {  // kept in UTF-8; an odd last byte is no unit, and is dropped
    std::u16string text(size / sizeof(char16_t), u'\0');
    std::memcpy(&text[0], data, text.size() * sizeof(char16_t));
    bytes = sim::Utf8(text);
  }
  g_world->registry[slot->path][name] = sim::RegistryValue{type, bytes, true};
  return true;
}

void CloseRegistryKey(RegistryKey key) {
  sim::RegistrySlot* slot = sim::FindRegistrySlot(key);
  if (slot == nullptr) {
    g_world->misuse.push_back("RegCloseKey on a key that is not open");
    return;
  }
  sim::Log("RegCloseKey");
  slot->open = false;
  --g_world->open_handles;
}

bool SearchLibrariesInSystemFolderOnly() {
  if (g_world->dll_directories_missing) return false;
  sim::Log("SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32)");
  return true;
}

bool GetAccountNameWide(WideChar* buffer, unsigned long capacity) {
  sim::Log("GetUserNameW");
  const std::u16string account = sim::Utf16(g_world->account);
  if (account.empty() || account.size() + 1 > capacity) return false;
  std::copy(account.begin(), account.end(), buffer);
  buffer[account.size()] = u'\0';
  return true;
}

RemoveResult RemoveFileWide(const WideChar* wide_path) {
  const std::string given = sim::Utf8(sim::WideString(wide_path));
  sim::Log("DeleteFileW " + given);
  // Kept where a short name or a drive letter leads.
  const std::string path = sim::OnDisk(given);
  // A folder: ERROR_ACCESS_DENIED. An invalid name: ERROR_INVALID_NAME.
  if (g_world->folders.count(path) == 1 || sim::InvalidName(path)) return RemoveResult::kFailed;
  if (g_world->files.count(path) == 0) return RemoveResult::kAbsent;
  if (sim::FaultsOf(path).undeletable) return RemoveResult::kFailed;
  g_world->files.erase(path);
  g_world->security.erase(path);
  return RemoveResult::kRemoved;
}

FileHandle OpenFileForUpdateWide(const WideChar* wide_path) {
  const std::string given = sim::Utf8(sim::WideString(wide_path));
  sim::Log("CreateFileW " + given);
  // Kept where a short name or a drive letter leads.
  const std::string path = sim::OnDisk(given);
  const sim::FileFaults faults = sim::FaultsOf(path);
  const int nth = ++sim::g_file_calls[path].opens;
  sim::WaitForOplockBreak("CreateFileW", path);
  if (faults.open_fails || faults.failing_open == nth || g_world->folders.count(path) == 1 ||
      sim::InvalidName(path)) {
    return nullptr;
  }
  // A file the run makes is its token's default owner's.
  if (g_world->files.count(path) == 0 && g_world->security.count(path) == 0) {
    g_world->security[path] = sim::AdministratorsOnly();
    g_world->security[path].owner = g_world->token_owner;
  }
  g_world->files[path];  // opened if it exists, created empty otherwise
  return sim::OpenFileSlot(path, false);
}

bool SeekFromFileEnd(FileHandle file, long distance) {
  sim::FileSlot* slot = sim::FindFileSlot(file);
  if (slot == nullptr || slot->for_reading) {
    g_world->misuse.push_back("SetFilePointer on a handle that is not open for update");
    return false;
  }
  sim::Log("SetFilePointer end" + (distance == 0 ? std::string() : std::to_string(distance)) + " " +
           slot->path);
  if (sim::FaultsOf(slot->path).seek_fails) return false;
  const long long size = static_cast<long long>(g_world->files[slot->path].size());
  if (size + distance < 0) return false;  // ERROR_NEGATIVE_SEEK
  slot->position = static_cast<std::size_t>(size + distance);
  return true;
}

bool WriteFileBytes(FileHandle file, const char* bytes, unsigned long length,
                    unsigned long* written) {
  sim::FileSlot* slot = sim::FindFileSlot(file);
  if (slot == nullptr || slot->for_reading) {
    g_world->misuse.push_back("WriteFile on a handle that is not open for writing");
    return false;
  }
  sim::Log("WriteFile " + slot->path + " " + std::to_string(length));
  const sim::FileFaults faults = sim::FaultsOf(slot->path);
  const int nth = ++sim::g_file_calls[slot->path].writes;
  *written = 0;
  if (faults.write_fails || faults.failing_write == nth) return false;
  const unsigned long short_by =
      faults.short_write == 0 || faults.short_write == nth ? faults.short_by : 0;
  const unsigned long stored = length > short_by ? length - short_by : 0;
  std::string& contents = g_world->files[slot->path];
  if (contents.size() < slot->position + stored) contents.resize(slot->position + stored);
  contents.replace(slot->position, stored, bytes, stored);
  slot->position += stored;
  *written = stored;
  return true;
}

void CloseFile(FileHandle file) {
  sim::FileSlot* slot = sim::FindFileSlot(file);
  if (slot == nullptr) {
    g_world->misuse.push_back("CloseHandle on a handle that is not open");
    return;
  }
  sim::Log("CloseHandle " + slot->path);
  slot->open = false;
  --g_world->open_handles;
}

unsigned long ReadFileAttributesWide(const WideChar* wide_path) {
  const std::string given = sim::Utf8(sim::WideString(wide_path));
  sim::Log("GetFileAttributesW " + given);
  // Kept where a short name or a drive letter leads.
  const std::string path = sim::OnDisk(sim::Plain(given));
  if (sim::InvalidName(path) || g_world->attributes_unreadable.count(path) == 1) {
    return kInvalidFileAttributes;
  }
  if (g_world->reparse_points.count(path) == 1) {
    return kFileAttributeDirectory | kFileAttributeReparsePoint;
  }
  if (g_world->folders.count(path) == 1 || sim::HoldsExecutable(path)) {
    return kFileAttributeDirectory;
  }
  if (g_world->files.count(path) == 1) return 0x20;  // FILE_ATTRIBUTE_ARCHIVE, as a new file has
  return kInvalidFileAttributes;
}

FileHandle OpenFileForReadingWide(const WideChar* wide_path) {
  const std::string given = sim::Utf8(sim::WideString(wide_path));
  sim::Log("CreateFileW(read) " + given);
  // Kept where a short name or a drive letter leads.
  const std::string path = sim::OnDisk(given);
  const sim::FileFaults faults = sim::FaultsOf(path);
  const int nth = ++sim::g_file_calls[path].opens_to_read;
  sim::WaitForOplockBreak("CreateFileW(read)", path);
  // A folder opens only with backup semantics, which this open does not ask for.
  if (g_world->files.count(path) == 0 || sim::InvalidName(path) || faults.unreadable ||
      faults.failing_open_to_read == nth) {
    return nullptr;
  }
  return sim::OpenFileSlot(path, true);
}

bool ReadFileBytes(FileHandle file, char* buffer, unsigned long capacity, unsigned long* read) {
  sim::FileSlot* slot = sim::FindFileSlot(file);
  if (slot == nullptr || slot->folder) {  // a handle open for update reads too
    g_world->misuse.push_back("ReadFile on a handle that is not open");
    return false;
  }
  sim::Log("ReadFile " + slot->path + " " + std::to_string(capacity));
  const sim::FileFaults faults = sim::FaultsOf(slot->path);
  const int nth = ++sim::g_file_calls[slot->path].reads;
  *read = 0;
  if (faults.read_fails || faults.failing_read == nth) return false;
  // A local file gives all that was asked for, up to its end; at the end, nothing. A short read
  // gives less, but never nothing while something is left: that would read as the end.
  const std::string& contents = g_world->files[slot->path];
  std::size_t n = std::min(static_cast<std::size_t>(capacity), contents.size() - slot->position);
  const unsigned long short_by =
      faults.short_read == 0 || faults.short_read == nth ? faults.read_short_by : 0;
  if (n > 0 && short_by > 0) n = n > short_by ? n - short_by : 1;
  contents.copy(buffer, n, slot->position);
  slot->position += n;
  *read = static_cast<unsigned long>(n);
  return true;
}

MutexHandle CreateNamedMutex(const char* name, unsigned long* error) {
  sim::Log(std::string("CreateMutex ") + name);
  const sim::NamedMutex& mutex = sim::MutexNamed(name);
  if (mutex.another_kind) {
    *error = kErrorInvalidHandle;
    return nullptr;
  }
  if (mutex.refuses_this_run || mutex.refuses_waiting || mutex.create_error != 0) {
    *error =
        mutex.refuses_this_run || mutex.refuses_waiting ? kErrorAccessDenied : mutex.create_error;
    return nullptr;
  }
  sim::MutexSlot slot;
  slot.name = name;
  sim::g_mutex_slots.push_back(slot);
  ++g_world->open_handles;
  return reinterpret_cast<MutexHandle>(sim::kMutexHandleBase + sim::g_mutex_slots.size());
}

MutexHandle OpenNamedMutex(const char* name, unsigned long* error) {
  sim::Log(std::string("OpenMutex ") + name);
  const sim::NamedMutex& mutex = sim::MutexNamed(name);
  if (mutex.another_kind) {
    *error = kErrorInvalidHandle;
    return nullptr;
  }
  if (mutex.refuses_this_run || mutex.refuses_waiting) {
    *error = kErrorAccessDenied;
    return nullptr;
  }
  // Only a handle keeps a named mutex in being: one nobody holds is not there to be opened.
  if (mutex.holder == sim::MutexHolder::kNobody) {
    *error = kErrorFileNotFound;
    return nullptr;
  }
  sim::MutexSlot slot;
  slot.name = name;
  slot.reads_owner = false;  // SYNCHRONIZE | MUTEX_MODIFY_STATE only
  sim::g_mutex_slots.push_back(slot);
  ++g_world->open_handles;
  return reinterpret_cast<MutexHandle>(sim::kMutexHandleBase + sim::g_mutex_slots.size());
}

unsigned long WaitForMutex(MutexHandle mutex, unsigned long timeout_ms) {
  const sim::MutexSlot* slot = sim::FindMutexSlot(mutex);
  if (slot == nullptr) {
    g_world->misuse.push_back("WaitForSingleObject on a handle that is not an open mutex");
    return kWaitFailed;
  }
  sim::Log("WaitForSingleObject " + slot->name + " " + std::to_string(timeout_ms));
  sim::NamedMutex& named = g_world->mutexes[slot->name];
  if (named.wait_fails || !slot->waits) return kWaitFailed;  // !waits: ERROR_ACCESS_DENIED
  if (named.holder == sim::MutexHolder::kOtherRun) {
    if (timeout_ms > 0) sim::AdvanceClock(static_cast<long long>(timeout_ms));
    return kWaitTimeout;
  }
  const bool abandoned = named.holder == sim::MutexHolder::kAbandoned;
  named.holder = sim::MutexHolder::kNobody;  // whoever held it is gone; it is this run's now
  ++named.owned;
  return abandoned ? kWaitAbandoned : kWaitObject0;
}

bool ReleaseMutexOwnership(MutexHandle mutex) {
  const sim::MutexSlot* slot = sim::FindMutexSlot(mutex);
  if (slot == nullptr) {
    g_world->misuse.push_back("ReleaseMutex on a handle that is not an open mutex");
    return false;
  }
  sim::Log("ReleaseMutex " + slot->name);
  sim::NamedMutex& named = g_world->mutexes[slot->name];
  if (named.owned == 0) {  // ERROR_NOT_OWNER
    g_world->misuse.push_back("ReleaseMutex on " + slot->name + ", which this run does not own");
    return false;
  }
  --named.owned;
  return true;
}

void CloseMutex(MutexHandle mutex) {
  sim::MutexSlot* slot = sim::FindMutexSlot(mutex);
  if (slot == nullptr) {
    g_world->misuse.push_back("CloseHandle on a handle that is not an open mutex");
    return;
  }
  sim::Log("CloseHandle " + slot->name);
  // Closing the handle does not release the mutex: it stays owned until the owning thread ends,
  // and every other run finds it taken until then.
  if (g_world->mutexes[slot->name].owned > 0) {
    g_world->misuse.push_back("mutex " + slot->name + " closed while still owned");
  }
  slot->open = false;
  --g_world->open_handles;
}

unsigned long CurrentProcessId() {
  sim::Log("GetCurrentProcessId");
  return g_world->own_process_id;
}

unsigned long WindowProcessId(WindowHandle window) {
  sim::Log("GetWindowThreadProcessId " + sim::Id(window));
  sim::Settle();
  sim::Window* w = sim::FindWindow(window);
  return w != nullptr && sim::Alive(*w) ? w->process_id : 0;  // ERROR_INVALID_WINDOW_HANDLE
}

WindowHandle ShellWindow() {
  sim::Log("GetShellWindow");
  if (g_world->shell_window < 0) return nullptr;
  const auto index = static_cast<std::size_t>(g_world->shell_window);
  return sim::Alive(g_world->windows[index]) ? sim::HandleOf(index) : nullptr;
}

ProcessHandle OpenProcessById(unsigned long id, unsigned long access, unsigned long* error) {
  sim::Log("OpenProcess " + std::to_string(id) + " access=" + std::to_string(access));
  sim::Settle();
  const long long index = sim::RunningProcess(id);
  if (index < 0) {
    *error = kErrorInvalidParameter;
    return nullptr;
  }
  const sim::Process& process = g_world->processes[static_cast<std::size_t>(index)];
  if (process.open_error != 0) {
    *error = process.open_error;
    return nullptr;
  }
  if (process.refuses_administrators && !g_world->debug_privilege_enabled) {
    *error = kErrorAccessDenied;
    return nullptr;
  }
  // Before Vista the limited query right is unknown, and no process grants it. A right the
  // process's security refuses is refused whatever else is asked with it.
  if ((g_world->before_vista && (access & kProcessQueryLimited) != 0) ||
      (access & process.refused_access) != 0) {
    *error = kErrorAccessDenied;
    return nullptr;
  }
  sim::ProcessSlot slot;
  slot.index = static_cast<std::size_t>(index);
  slot.access = access;
  sim::g_process_slots.push_back(slot);
  ++g_world->open_handles;
  return reinterpret_cast<ProcessHandle>(sim::kProcessHandleBase + sim::g_process_slots.size());
}

unsigned long WaitForProcessEnd(ProcessHandle process, unsigned long timeout_ms) {
  const sim::ProcessSlot* slot = sim::FindProcessSlot(process);
  if (slot == nullptr) {
    g_world->misuse.push_back("WaitForSingleObject on a handle that is not an open process");
    return kWaitFailed;
  }
  const std::size_t index = slot->index;
  const sim::Process& p = g_world->processes[index];
  sim::Log("WaitForSingleObject process " + std::to_string(p.id) + " " +
           std::to_string(timeout_ms));
  // Without the right to wait on it: ERROR_ACCESS_DENIED.
  if ((slot->access & kProcessSynchronize) == 0 || p.wait_fails) return kWaitFailed;
  sim::Settle();
  const long long end = sim::EndTime(index);
  const long long now = g_world->now_ms;
  if (end >= 0 && end <= now) return kWaitObject0;
  if (timeout_ms == 0xFFFFFFFF && end < 0) {  // INFINITE, and nothing will end it
    g_world->misuse.push_back("WaitForSingleObject on process " + std::to_string(p.id) +
                              " waits for ever");
    return kWaitFailed;
  }
  if (end >= 0 && (timeout_ms == 0xFFFFFFFF || end <= now + static_cast<long long>(timeout_ms))) {
    sim::AdvanceClock(end - now);
    return kWaitObject0;
  }
  if (timeout_ms > 0) {
    sim::AdvanceClock(static_cast<long long>(timeout_ms));
  } else {
    sim::TakeNoTime("WaitForSingleObject on a process with no time");
  }
  return kWaitTimeout;
}

unsigned long ProcessProgramPath(ProcessHandle process, WideChar* buffer, unsigned long capacity) {
  const sim::ProcessSlot* slot = sim::FindProcessSlot(process);
  if (slot == nullptr) {
    g_world->misuse.push_back("QueryFullProcessImageNameW on a handle that is not an open process");
    return 0;
  }
  // An ended process's path is read as well: the handle keeps the process object.
  const sim::Process& p = g_world->processes[slot->index];
  sim::Log("QueryFullProcessImageNameW " + std::to_string(p.id));
  if (g_world->before_vista || p.path_unreadable ||
      (slot->access & (kProcessQueryLimited | kProcessQueryInformation)) == 0) {
    return 0;
  }
  const std::u16string path = sim::Utf16(sim::ProgramOf(p));
  if (path.empty() || path.size() + 1 > capacity) return 0;  // ERROR_INSUFFICIENT_BUFFER
  std::copy(path.begin(), path.end(), buffer);
  buffer[path.size()] = u'\0';
  return static_cast<unsigned long>(path.size());
}

void CloseProcess(ProcessHandle process) {
  sim::ProcessSlot* slot = sim::FindProcessSlot(process);
  if (slot == nullptr) {
    g_world->misuse.push_back("CloseHandle on a handle that is not an open process");
    return;
  }
  sim::Log("CloseHandle process " + std::to_string(g_world->processes[slot->index].id));
  slot->open = false;
  --g_world->open_handles;
}

bool ProcessStartTime(ProcessHandle process, std::uint64_t* started) {
  const sim::ProcessSlot* slot = sim::FindProcessSlot(process);
  if (slot == nullptr) {
    g_world->misuse.push_back("GetProcessTimes on a handle that is not an open process");
    return false;
  }
  // An ended process's times are read as well: the handle keeps the process object.
  const sim::Process& p = g_world->processes[slot->index];
  sim::Log("GetProcessTimes " + std::to_string(p.id));
  const unsigned long query =
      g_world->before_vista ? kProcessQueryInformation
                            : kProcessQueryLimited | kProcessQueryInformation;
  if ((slot->access & query) == 0) return false;  // ERROR_ACCESS_DENIED
  *started = sim::CreationTimeAt(p.started_at_ms);
  return true;
}

bool ProcessSession(unsigned long id, unsigned long* session) {
  sim::Log("ProcessIdToSessionId " + std::to_string(id));
  sim::Settle();
  const long long index = sim::RunningProcess(id);
  if (index < 0) return false;
  const sim::Process& p = g_world->processes[static_cast<std::size_t>(index)];
  if (p.session_unreadable) return false;
  *session = p.session;
  return true;
}

bool EnumerateProcesses(ProcessEnumProc proc, std::intptr_t context) {
  if (g_world->before_windows_2000) return false;
  sim::Log("CreateToolhelp32Snapshot");
  sim::Settle();
  if (g_world->process_list_fails) return false;
  std::vector<std::pair<unsigned long, unsigned long>> snapshot;
  for (std::size_t i = 0; i < g_world->processes.size(); ++i) {
    if (!sim::Ended(i)) {
      snapshot.emplace_back(g_world->processes[i].id, g_world->processes[i].parent_id);
    }
  }
  std::sort(snapshot.begin(), snapshot.end());
  std::vector<unsigned long> listed;
  listed.reserve(snapshot.size());
  for (const auto& entry : snapshot) listed.push_back(entry.first);
  sim::EndListed(listed, true);
  for (const auto& [id, parent_id] : snapshot) proc(id, parent_id, context);
  return true;
}

std::uint64_t SystemTimeNow() {
  sim::Log("GetSystemTimeAsFileTime");
  return sim::CreationTimeAt(g_world->now_ms);
}

unsigned long TickCount() {
  sim::Log("GetTickCount");
  return static_cast<std::uint32_t>(static_cast<unsigned long long>(g_world->now_ms) +
                                    g_world->tick_offset);
}

unsigned DriveType(const WideChar* wide_root) {
  const std::string root = sim::Utf8(sim::WideString(wide_root));
  sim::Log("GetDriveTypeW " + root);
  if (root.size() == 3 && root[1] == ':' && root[2] == '\\') {
    const auto drive = g_world->drive_types.find(
        static_cast<char>(std::toupper(static_cast<unsigned char>(root[0]))));
    return drive == g_world->drive_types.end() ? kDriveNoRootDir : drive->second;
  }
  // \\server\share\: a share's root, one backslash between the server and the share.
  if (root.size() > 3 && root.rfind("\\\\", 0) == 0 && root.back() == '\\' &&
      std::count(root.begin() + 2, root.end() - 1, '\\') == 1 && root[2] != '\\' &&
      root[2] != '?' && root[2] != '.') {
    return kDriveRemote;
  }
  return kDriveNoRootDir;
}

unsigned long WindowsFolder(WideChar* buffer, unsigned long capacity) {
  sim::Log("GetSystemWindowsDirectoryW");
  if (g_world->windows_folder_unreadable) return 0;
  const std::u16string folder = sim::Utf16(g_world->windows_folder);
  if (folder.size() + 1 > capacity) return 0;
  std::copy(folder.begin(), folder.end(), buffer);
  buffer[folder.size()] = u'\0';
  return static_cast<unsigned long>(folder.size());
}

bool WindowStationVisible(bool* visible) {
  sim::Log("GetUserObjectInformation UOI_FLAGS");
  if (g_world->window_station_unreadable) return false;
  *visible = g_world->window_station_visible;
  return true;
}

bool QueryServiceProcess(ServiceHandle service, unsigned long* state, unsigned long* process_id,
                         unsigned long* type) {
  sim::ServiceSlot* slot = sim::FindServiceSlot(service);
  if (slot == nullptr || slot->is_manager) {
    g_world->misuse.push_back("QueryServiceStatusEx on a handle that is not an open service");
    return false;
  }
  if (g_world->before_windows_2000) return false;
  sim::Log("QueryServiceStatusEx " + slot->name);
  unsigned long current = 0;
  if (!QueryStatus(slot->name, &current)) return false;
  const sim::Service& s = g_world->services[slot->name];
  *state = current;
  *process_id = current == kServiceStopped ? 0 : s.process_id;
  *type = s.type;
  return true;
}

unsigned long ServiceCommandLine(ServiceHandle service, WideChar* buffer, unsigned long capacity) {
  sim::ServiceSlot* slot = sim::FindServiceSlot(service);
  if (slot == nullptr || slot->is_manager) {
    g_world->misuse.push_back("QueryServiceConfigW on a handle that is not an open service");
    return 0;
  }
  sim::Log("QueryServiceConfigW " + slot->name);
  const sim::Service& s = g_world->services[slot->name];
  if (s.config_unreadable) return 0;
  const std::u16string command = sim::Utf16(sim::CommandLineOf(slot->name, s));
  // QUERY_SERVICE_CONFIGW on x64 and its strings: the command line, no load order group, the
  // dependencies (each ended, then an empty one), the account, the display name (the key's).
  std::size_t bytes = 64 + 2 * (command.size() + 1) + 2 +
                      2 * (std::string("LocalSystem").size() + 1) +
                      2 * (sim::Utf16(slot->name).size() + 1) + 2;
  for (const std::string& dependency : s.depends_on) bytes += 2 * (dependency.size() + 1);
  if (bytes > 8192) return 0;  // ERROR_INSUFFICIENT_BUFFER: past the 8 KiB the forward gives it
  if (command.size() + 1 > capacity) return 0;
  std::copy(command.begin(), command.end(), buffer);
  buffer[command.size()] = u'\0';
  return static_cast<unsigned long>(command.size());
}

}  // namespace platform

// Security: descriptors of files and folders, owners of mutexes, the run's token and the names of
// accounts.

namespace sim {

Security AdministratorsOnly() {
  Security security;
  const unsigned char inherited = platform::kAceObjectInherit | platform::kAceContainerInherit;
  security.dacl = {{platform::kAceAccessAllowed, inherited, kFullControl, kAdministratorsSid},
                   {platform::kAceAccessAllowed, inherited, kFullControl, kSystemSid}};
  return security;
}

platform::Sid SidOf(const std::string& text) {
  platform::Sid sid = {};
  // "S-1-<authority>-<sub-authority>...": the revision, then the numbers after it.
  std::vector<unsigned long long> numbers;
  std::size_t at = 2;
  while (at < text.size()) {
    const std::size_t end = text.find('-', at);
    numbers.push_back(std::stoull(text.substr(at, end - at)));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  sid.bytes[0] = static_cast<unsigned char>(numbers.at(0));
  sid.bytes[1] = static_cast<unsigned char>(numbers.size() - 2);
  for (int i = 0; i < 6; ++i) {
    sid.bytes[2 + i] = static_cast<unsigned char>(numbers.at(1) >> (8 * (5 - i)));
  }
  for (std::size_t i = 2; i < numbers.size(); ++i) {
    for (int b = 0; b < 4; ++b) {
      sid.bytes[8 + 4 * (i - 2) + static_cast<std::size_t>(b)] =
          static_cast<unsigned char>(numbers[i] >> (8 * b));
    }
  }
  return sid;
}

std::string SidText(const platform::Sid& sid) {
  unsigned long long authority = 0;
  for (int i = 0; i < 6; ++i) authority = (authority << 8) | sid.bytes[2 + i];
  std::string text = "S-" + std::to_string(sid.bytes[0]) + "-" + std::to_string(authority);
  for (std::size_t i = 0; i < sid.bytes[1] && 8 + 4 * i + 4 <= platform::kSidCapacity; ++i) {
    unsigned long value = 0;
    for (int b = 3; b >= 0; --b)
      value = (value << 8) | sid.bytes[8 + 4 * i + static_cast<std::size_t>(b)];
    text += "-" + std::to_string(value);
  }
  return text;
}

namespace {

std::uint32_t Little32(const unsigned char* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

// A self-relative descriptor's DACL, as "<sid>:0x<mask>" for each entry, in order; what the
// kernel would keep of it. Only allowed entries are expected.
std::string DaclOf(const void* descriptor) {
  if (descriptor == nullptr) return "";
  const auto* bytes = static_cast<const unsigned char*>(descriptor);
  const std::uint16_t control = static_cast<std::uint16_t>(bytes[2] | bytes[3] << 8);
  if ((control & 0x8000) == 0 || (control & 0x0004) == 0) return "not self-relative with a DACL";
  const unsigned char* acl = bytes + Little32(bytes + 16);
  const unsigned count = static_cast<unsigned>(acl[4] | acl[5] << 8);
  std::string text;
  const unsigned char* ace = acl + 8;
  for (unsigned i = 0; i < count; ++i) {
    platform::Sid sid = {};
    std::memcpy(sid.bytes, ace + 8, 8 + 4 * static_cast<std::size_t>(ace[9]));
    char mask[16];
    (void)std::snprintf(mask, sizeof mask, "0x%lx", static_cast<unsigned long>(Little32(ace + 4)));
    if (!text.empty()) text += " ";
    text += (ace[0] == platform::kAceAccessAllowed ? "" : "type " + std::to_string(ace[0]) + " ") +
            SidText(sid) + ":" + mask;
    ace += ace[2] | ace[3] << 8;
  }
  return text;
}

// The owner a self-relative descriptor names, as a SID's text; "" where it names none.
std::string OwnerOf(const void* descriptor) {
  if (descriptor == nullptr) return "";
  const auto* bytes = static_cast<const unsigned char*>(descriptor);
  const std::uint32_t owner_at = Little32(bytes + 4);
  if (owner_at == 0) return "";
  platform::Sid sid = {};
  std::memcpy(sid.bytes, bytes + owner_at, 8 + 4 * static_cast<std::size_t>(bytes[owner_at + 1]));
  return SidText(sid);
}

platform::MutexHandle NewMutexSlot(const std::string& name, bool waits, bool reads_owner) {
  MutexSlot slot;
  slot.name = name;
  slot.waits = waits;
  slot.reads_owner = reads_owner;
  g_mutex_slots.push_back(slot);
  ++g_world->open_handles;
  return reinterpret_cast<platform::MutexHandle>(kMutexHandleBase + g_mutex_slots.size());
}

// A UTF-16 unit in upper case, as the system's table has it: the C library's simple mapping of
// the character, a surrogate left alone.
char16_t Upper(char16_t c) {
  static const std::locale locale("C.UTF-8");
  if (c >= 0xD800 && c <= 0xDFFF) return c;
  const wchar_t upper = std::use_facet<std::ctype<wchar_t>>(locale).toupper(static_cast<wchar_t>(c));
  return upper > 0xFFFF ? c : static_cast<char16_t>(upper);
}

bool SameFolded(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Upper(a[i]) != Upper(b[i])) return false;
  }
  return true;
}

// The path with the drive letter it begins with put for what it stands for: the folder subst made
// it stand for, or a mapped drive's share ("\\server\share"); a volume's letter stays.
std::string Substituted(std::string path) {
  for (int depth = 0; depth < 8 && path.size() >= 2 && path[1] == ':'; ++depth) {
    const auto found = g_world->drive_targets.find(
        static_cast<char>(std::toupper(static_cast<unsigned char>(path[0]))));
    if (found == g_world->drive_targets.end()) break;
    const std::string& target = found->second;
    const std::string rest = path.substr(2);
    if (target.rfind("\\??\\UNC\\", 0) == 0) return "\\\\" + target.substr(8) + rest;
    if (target.rfind("\\??\\", 0) == 0) {
      path = target.substr(4) + rest;
      continue;
    }
    const std::size_t connection = target.find("\\;");
    const std::size_t share =
        connection == std::string::npos ? std::string::npos : target.find('\\', connection + 2);
    if (share != std::string::npos) return "\\" + target.substr(share) + rest;
    break;
  }
  return path;
}

// GetLongPathNameW's walk: each part of the path found in its folder by its long name or its short
// one, letter case aside. keep_given: the parts found by their long name stay as given (what the
// call gives); otherwise the path is the one the files are kept at, every part as it is there, the
// drive letter put for what it stands for. False with the error where a part is not there.
bool LongForm(const std::string& path, bool keep_given, std::string* out, unsigned long* error) {
  std::size_t start = 0;
  if (path.size() >= 3 && path[1] == ':' && path[2] == '\\') {
    start = 3;
  } else if (path.rfind("\\\\", 0) == 0) {
    const std::size_t server_end = path.find('\\', 2);
    const std::size_t share_end =
        server_end == std::string::npos ? std::string::npos : path.find('\\', server_end + 1);
    start = share_end == std::string::npos ? path.size() : share_end + 1;
  } else {
    *error = platform::kErrorPathNotFound;
    return false;
  }
  std::string given = path.substr(0, start);
  std::string real = Substituted(given);
  while (!real.empty() && real.back() == '\\') real.pop_back();
  if (real.size() == 2 && real[1] == ':') {
    real[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(real[0])));
  }
  for (std::size_t at = start; at < path.size();) {
    const std::size_t end = std::min(path.find('\\', at), path.size());
    const std::string part = path.substr(at, end - at);
    at = end + 1;
    if (part.empty()) continue;
    std::vector<std::pair<std::string, unsigned long>> entries;
    FolderEntries(real, &entries);
    // The world may keep names that differ in case alone apart (Windows would not): the one
    // spelled as given is taken first.
    const std::string* found = nullptr;
    bool by_short_name = false;
    for (const auto& entry : entries) {
      if (entry.first == part) found = &entry.first;
    }
    for (std::size_t i = 0; i < entries.size() && found == nullptr; ++i) {
      const std::string& entry = entries[i].first;
      std::string long_path = real;
      long_path.append("\\").append(entry);
      const auto short_name = g_world->short_names.find(long_path);
      by_short_name = short_name != g_world->short_names.end() &&
                      SameFolded(Utf16(short_name->second), Utf16(part));
      if (by_short_name || SameFolded(Utf16(entry), Utf16(part))) found = &entry;
    }
    if (found == nullptr) {
      *error = end >= path.size() ? platform::kErrorFileNotFound : platform::kErrorPathNotFound;
      return false;
    }
    real += "\\" + *found;
    if (!given.empty() && given.back() != '\\') given += '\\';
    given += keep_given && !by_short_name ? part : *found;
  }
  if (real.size() == 2 && real[1] == ':') real += '\\';
  *out = keep_given ? given : real;
  return true;
}

// Where the files at the path are kept: the path with its drive letter put for what it stands for
// and each part as it is there (a short name in its long form). Only where the world has short
// names or drive letters that lead elsewhere; a path that leads nowhere, as given.
std::string OnDisk(const std::string& path) {
  if (g_world->short_names.empty() && g_world->drive_targets.empty()) return path;
  std::string kept;
  unsigned long error = 0;
  if (LongForm(path, false, &kept, &error)) return kept;
  // A file not there yet (one about to be made): in the folder its path leads to.
  const std::size_t cut = path.rfind('\\');
  if (error == platform::kErrorFileNotFound && cut != std::string::npos && cut > 2 &&
      LongForm(path.substr(0, cut), false, &kept, &error)) {
    return kept + path.substr(cut);
  }
  return Substituted(path);
}

// Whether something stands at the path as given: a file, a folder, or a folder that something
// lies in (a file, a folder, a link, the executable, or the program of a process).
bool ExistsAsGiven(const std::string& path) {
  if (g_world->files.count(path) == 1 || g_world->folders.count(path) == 1 ||
      g_world->reparse_points.count(path) == 1 || HoldsExecutable(path) ||
      path == g_world->executable_path) {
    return true;
  }
  const std::string prefix = !path.empty() && path.back() == '\\' ? path : path + "\\";
  const auto below = [&prefix](const std::string& entry) {
    return entry.size() > prefix.size() && entry.compare(0, prefix.size(), prefix) == 0;
  };
  const auto file = g_world->files.lower_bound(prefix);
  if (file != g_world->files.end() && below(file->first)) return true;
  for (const std::string& folder : g_world->folders) {
    if (below(folder)) return true;
  }
  for (const std::string& link : g_world->reparse_points) {
    if (below(link)) return true;
  }
  for (const Process& process : g_world->processes) {
    if (below(process.program)) return true;
  }
  return false;
}

// Whether something stands at the path, or where a short name or a drive letter on it leads.
bool Exists(const std::string& path) {
  if (ExistsAsGiven(path)) return true;
  if (g_world->short_names.empty() && g_world->drive_targets.empty()) return false;
  return ExistsAsGiven(OnDisk(path));
}

// Where a path leads, as GetFinalPathNameByHandleW gives it: each junction or link on it, from
// the drive's root down, resolved ("\\\\?\\C:\\...", "\\\\?\\UNC\\server\\share\\...").
std::string FinalPathOf(const std::string& path) {
  // The long, object manager's and device forms lead where the plain one does; a doubled
  // backslash is one.
  std::string plain = path;
  if (plain.rfind("\\\\?\\", 0) == 0 || plain.rfind("\\??\\", 0) == 0 ||
      plain.rfind("\\\\.\\", 0) == 0) {
    plain = plain.substr(4);
    std::string head = plain.substr(0, 4);
    for (char& c : head) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (head == "UNC\\") plain = "\\\\" + plain.substr(4);
  }
  // Each separator a backslash, and each folder as the file system spells it.
  std::replace(plain.begin(), plain.end(), '/', '\\');
  std::string resolved = plain.substr(0, 2);
  for (std::size_t i = 2; i < plain.size(); ++i) {
    if (!(plain[i] == '\\' && resolved.back() == '\\')) resolved += plain[i];
  }
  // A drive letter, where it stands for a folder or a share, and a short name lead to theirs.
  resolved = OnDisk(resolved);
  for (const std::string& stored : g_world->names_as_stored) {
    const auto folded = [](std::string text) {
      for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      return text;
    };
    if (resolved.size() >= stored.size() &&
        (resolved.size() == stored.size() || resolved[stored.size()] == '\\') &&
        folded(resolved.substr(0, stored.size())) == folded(stored)) {
      resolved.replace(0, stored.size(), stored);
    }
  }
  for (std::size_t at = 0; at <= resolved.size();) {
    const std::size_t end = std::min(resolved.find('\\', at), resolved.size());
    const std::string prefix = resolved.substr(0, end);
    if (g_world->reparse_points.count(prefix) == 1) {
      const auto target = g_world->link_targets.find(prefix);
      const std::string to =
          target == g_world->link_targets.end() ? "C:\\Elsewhere" : target->second;
      resolved = std::string(to).append(resolved, end, std::string::npos);
      at = to.size() + 1;
      continue;
    }
    at = end + 1;
  }
  return resolved.rfind("\\\\", 0) == 0 ? "\\\\?\\UNC\\" + resolved.substr(2) : "\\\\?\\" + resolved;
}

}  // namespace

// The descriptor kept for the path (AdministratorsOnly()'s where none is), as GetNamedSecurityInfoW
// and GetSecurityInfo read it.
unsigned long DescriptorOf(const std::string& path, bool dacl, platform::SecurityRead* read);

}  // namespace sim

namespace platform {

unsigned long ReadFileSecurityWide(const WideChar* wide_path, bool dacl, SecurityRead* read) {
  if (g_world->security_calls_missing) return kErrorCallNotImplemented;
  const std::string given = sim::Utf8(sim::WideString(wide_path));
  sim::Log(
      std::string(dacl ? "GetNamedSecurityInfoW(owner, DACL) " : "GetNamedSecurityInfoW(owner) ") +
      given);
  const std::string path = sim::Plain(given);
  if (sim::InvalidName(path)) return 123;  // ERROR_INVALID_NAME
  if (!sim::Exists(path)) return kErrorFileNotFound;
  return sim::DescriptorOf(path, dacl, read);
}

FileHandle OpenFolderToHold(const WideChar* wide_path, unsigned long* error) {
  const std::string given = sim::Utf8(sim::WideString(wide_path));
  sim::Log("CreateFileW(folder) " + given);
  const std::string path = sim::Plain(given);
  const auto refused = g_world->folder_open_errors.find(path);
  *error = sim::InvalidName(path)                         ? 123
           : !sim::Exists(path)                           ? kErrorFileNotFound
           : refused != g_world->folder_open_errors.end() ? refused->second
                                                          : 0;
  if (*error != 0) return nullptr;
  const FileHandle held = sim::OpenFileSlot(path, true);
  sim::FindFileSlot(held)->folder = true;
  return held;
}

unsigned long ReadOpenFileSecurity(FileHandle file, bool dacl, SecurityRead* read) {
  const sim::FileSlot* slot = sim::FindFileSlot(file);
  if (slot == nullptr) {
    g_world->misuse.push_back("GetSecurityInfo on a handle that is not open");
    return 6;  // ERROR_INVALID_HANDLE
  }
  sim::Log((dacl ? "GetSecurityInfo(owner, DACL) " : "GetSecurityInfo(owner) ") + slot->path);
  return sim::DescriptorOf(slot->path, dacl, read);
}

unsigned long HeldFolderFinalPath(FileHandle folder, WideChar* buffer, unsigned long capacity) {
  const sim::FileSlot* slot = sim::FindFileSlot(folder);
  if (slot == nullptr || !slot->folder) {
    g_world->misuse.push_back("GetFinalPathNameByHandleW on a handle that is not an open folder");
    return 0;
  }
  if (g_world->final_path_missing) return 0;
  sim::Log("GetFinalPathNameByHandleW " + slot->path);
  const std::string final_path = sim::FinalPathOf(slot->path);
  const std::u16string wide = sim::Utf16(final_path);
  if (wide.size() + 1 > capacity) return 0;
  std::copy(wide.begin(), wide.end(), buffer);
  buffer[wide.size()] = u'\0';
  return static_cast<unsigned long>(wide.size());
}

}  // namespace platform

namespace sim {

unsigned long DescriptorOf(const std::string& path, bool dacl, platform::SecurityRead* read) {
  using platform::kAceAccessAllowed;
  using platform::kAceAccessAllowedCallback;
  using platform::kAceAccessDenied;
  using platform::kAceAccessDeniedCallback;
  using platform::kAceCapacity;
  using platform::Sid;
  auto found = g_world->security.find(path);
  if (found == g_world->security.end()) found = g_world->security.find(sim::OnDisk(path));
  const sim::Security security =
      found == g_world->security.end() ? sim::AdministratorsOnly() : found->second;
  if (security.read_error != 0) return security.read_error;
  read->has_owner = !security.owner.empty();
  read->owner = read->has_owner ? sim::SidOf(security.owner) : Sid{};
  read->null_dacl = dacl && security.null_dacl;
  read->ace_count = 0;
  if (!dacl || security.null_dacl) return 0;
  read->ace_count = static_cast<unsigned long>(security.dacl.size());
  for (std::size_t i = 0; i < security.dacl.size() && i < kAceCapacity; ++i) {
    const sim::Ace& from = security.dacl[i];
    platform::Ace& ace = read->aces[i];
    ace.type = from.type;
    ace.flags = from.flags;
    ace.mask = from.mask;
    ace.has_sid = (from.type == kAceAccessAllowed || from.type == kAceAccessDenied ||
                   from.type == kAceAccessAllowedCallback || from.type == kAceAccessDeniedCallback) &&
                  !from.sid_cut;
    ace.sid = ace.has_sid ? sim::SidOf(from.sid) : Sid{};
  }
  return 0;
}

}  // namespace sim

namespace platform {

MutexHandle CreateGuardedMutex(const char* name, const void* descriptor, bool* existed,
                               unsigned long* error) {
  sim::Log(std::string("CreateMutex ") + name);
  sim::NamedMutex& mutex = sim::MutexNamed(name);
  if (mutex.another_kind) {
    *error = kErrorInvalidHandle;
    return nullptr;
  }
  // MUTEX_ALL_ACCESS to one that is there is checked against its own descriptor, which may refuse.
  if (mutex.refuses_this_run || mutex.refuses_waiting || mutex.create_error != 0) {
    *error =
        mutex.refuses_this_run || mutex.refuses_waiting ? kErrorAccessDenied : mutex.create_error;
    return nullptr;
  }
  *existed = mutex.holder != sim::MutexHolder::kNobody || mutex.made_by_this_run;
  if (!*existed) {  // made now, with this run's descriptor, by this run's token
    // An owner the descriptor names must be the token's user, or a group the token holds that
    // may own objects; the descriptor of one that is there is not looked at.
    const std::string owner = sim::OwnerOf(descriptor);
    const bool may_own = owner.empty() || owner == g_world->token_user ||
                         (owner == sim::kAdministratorsSid && g_world->token_elevated);
    if (!may_own) {
      *error = kErrorInvalidOwner;
      return nullptr;
    }
    mutex.made_by_this_run = true;
    mutex.owner = owner.empty() ? g_world->token_owner : owner;
    mutex.made_with = sim::DaclOf(descriptor);
  }
  return sim::NewMutexSlot(name, true, true);
}

MutexHandle OpenMutexToReadOwner(const char* name, unsigned long* error) {
  sim::Log(std::string("OpenMutex(read) ") + name);
  const sim::NamedMutex& mutex = sim::MutexNamed(name);
  if (mutex.another_kind) {
    *error = kErrorInvalidHandle;
    return nullptr;
  }
  if (mutex.refuses_this_run) {
    *error = kErrorAccessDenied;
    return nullptr;
  }
  if (mutex.holder == sim::MutexHolder::kNobody && !mutex.made_by_this_run) {
    *error = kErrorFileNotFound;
    return nullptr;
  }
  return sim::NewMutexSlot(name, false, true);
}

unsigned long ReadMutexOwner(MutexHandle mutex, bool* has_owner, Sid* owner) {
  if (g_world->security_calls_missing) return kErrorCallNotImplemented;
  const sim::MutexSlot* slot = sim::FindMutexSlot(mutex);
  if (slot == nullptr) {
    g_world->misuse.push_back("GetSecurityInfo on a handle that is not an open mutex");
    return 6;  // ERROR_INVALID_HANDLE
  }
  sim::Log("GetSecurityInfo " + slot->name);
  if (!slot->reads_owner) return kErrorAccessDenied;
  const std::string& made_by = g_world->mutexes[slot->name].owner;
  *has_owner = !made_by.empty();
  *owner = made_by.empty() ? Sid{} : sim::SidOf(made_by);
  return 0;
}

bool ReadRunAccounts(Sid* user, Sid* default_owner) {
  if (g_world->security_calls_missing) return false;
  sim::Log("OpenProcessToken");
  if (g_world->token_unreadable) return false;
  *user = sim::SidOf(g_world->token_user);
  *default_owner = sim::SidOf(g_world->token_owner);
  return true;
}

bool SetDebugPrivilege(bool enable, bool* was_enabled) {
  sim::Log(std::string("AdjustTokenPrivileges SeDebugPrivilege ") + (enable ? "on" : "off"));
  *was_enabled = false;
  if (g_world->token_unreadable || !g_world->debug_privilege_held) return false;
  *was_enabled = g_world->debug_privilege_enabled;
  g_world->debug_privilege_enabled = enable;
  return true;
}

bool LookupAccountWide(const Sid& sid, WideChar* domain, unsigned long domain_capacity,
                       WideChar* name, unsigned long name_capacity) {
  if (g_world->security_calls_missing) return false;
  const std::string text = sim::SidText(sid);
  sim::Log("LookupAccountSidW " + text);
  const auto found = g_world->account_names.find(text);
  if (found == g_world->account_names.end()) return false;  // ERROR_NONE_MAPPED
  const std::u16string wide_domain = sim::Utf16(found->second.domain);
  const std::u16string wide_name = sim::Utf16(found->second.name);
  // ERROR_INSUFFICIENT_BUFFER
  if (wide_domain.size() + 1 > domain_capacity || wide_name.size() + 1 > name_capacity) {
    return false;
  }
  std::copy(wide_domain.begin(), wide_domain.end(), domain);
  domain[wide_domain.size()] = u'\0';
  std::copy(wide_name.begin(), wide_name.end(), name);
  name[wide_name.size()] = u'\0';
  return true;
}

// The upgrade's way.

FindHandle FindFirstEntryWide(const WideChar* wide_pattern, FolderEntry* entry) {
  const std::string pattern = sim::Utf8(sim::WideString(wide_pattern));
  sim::Log("FindFirstFileW " + pattern);
  const std::size_t slash = pattern.rfind('\\');
  if (slash == std::string::npos || pattern.substr(slash + 1) != "*") {
    g_world->misuse.push_back("FindFirstFileW with a pattern other than <folder>\\*: " + pattern);
    return nullptr;
  }
  sim::FindSlot slot;
  // A folder's listing begins with "." and "..", as on NTFS; a drive's root has neither.
  slot.entries = {{".", kFileAttributeDirectory}, {"..", kFileAttributeDirectory}};
  std::vector<std::pair<std::string, unsigned long>> found;
  if (!sim::FolderEntries(pattern.substr(0, slash), &found)) return nullptr;  // path not found
  slot.entries.insert(slot.entries.end(), found.begin(), found.end());
  for (const auto& [name, attributes] : found) {
    const std::string path = pattern.substr(0, slash + 1) + name;
    if (sim::FaultsOf(path).deleted_once_listed) g_world->files.erase(path);
  }
  sim::g_find_slots.push_back(slot);
  ++g_world->open_handles;
  const auto handle = reinterpret_cast<FindHandle>(sim::kFindHandleBase + sim::g_find_slots.size());
  FindNextEntryWide(handle, entry);
  return handle;
}

bool FindNextEntryWide(FindHandle find, FolderEntry* entry) {
  const auto value = reinterpret_cast<std::uintptr_t>(find);
  if (value <= sim::kFindHandleBase || value > sim::kFindHandleBase + sim::g_find_slots.size() ||
      !sim::g_find_slots[value - sim::kFindHandleBase - 1].open) {
    g_world->misuse.push_back("FindNextFileW on a handle that is not an open listing");
    return false;
  }
  sim::FindSlot& slot = sim::g_find_slots[value - sim::kFindHandleBase - 1];
  if (slot.next == slot.entries.size()) return false;  // ERROR_NO_MORE_FILES
  const auto& next = slot.entries[slot.next++];
  const std::u16string name = sim::Utf16(next.first);
  const std::size_t length = std::min<std::size_t>(name.size(), kMaxPath - 1);
  std::copy(name.begin(), name.begin() + static_cast<long>(length), entry->name);
  entry->name[length] = u'\0';
  entry->attributes = next.second;
  return true;
}

void CloseFind(FindHandle find) {
  const auto value = reinterpret_cast<std::uintptr_t>(find);
  if (value <= sim::kFindHandleBase || value > sim::kFindHandleBase + sim::g_find_slots.size() ||
      !sim::g_find_slots[value - sim::kFindHandleBase - 1].open) {
    g_world->misuse.push_back("FindClose on a handle that is not an open listing");
    return;
  }
  sim::g_find_slots[value - sim::kFindHandleBase - 1].open = false;
  --g_world->open_handles;
}

FileHandle OpenFolderToWalk(const WideChar* wide_path, unsigned long* error) {
  const std::string path = sim::Utf8(sim::WideString(wide_path));
  sim::Log("CreateFileW(walk) " + path);
  // A root's path ends with its backslash ("C:\\", "\\\\server\\share\\"); the world keeps a share's
  // without it. The handle keeps the path as given.
  std::string folder = path;
  if (folder.size() > 3 && folder.back() == '\\') folder.pop_back();
  std::vector<std::pair<std::string, unsigned long>> entries;
  *error = sim::InvalidName(folder)                                          ? 123
           : g_world->files.count(folder) == 1                               ? 267  // ERROR_DIRECTORY
           : !sim::Exists(folder) && !sim::FolderEntries(folder, &entries)   ? kErrorFileNotFound
                                                                             : 0;
  if (*error != 0) return nullptr;
  const FileHandle held = sim::OpenFileSlot(path, true);
  sim::FindFileSlot(held)->folder = true;
  return held;
}

namespace {

// The path of name in the folder held open; empty (a misuse named) where the handle is no open
// folder's, or the name is not one entry's.
std::string PathInFolder(const char* call, FileHandle folder, const WideChar* wide_name) {
  const sim::FileSlot* slot = sim::FindFileSlot(folder);
  const std::string name = sim::Utf8(sim::WideString(wide_name));
  if (slot == nullptr || !slot->folder) {
    g_world->misuse.push_back(std::string(call) + " relative to a handle that is not an open folder");
    return "";
  }
  if (name.empty() || name.find('\\') != std::string::npos || name == "." || name == "..") {
    g_world->misuse.push_back(std::string(call) + " relative to a folder with a name that is not "
                              "one entry's: " + name);
    return "";
  }
  return slot->path.back() == '\\' ? slot->path + name : slot->path + "\\" + name;
}

void TakeOpenTime(const std::string& path) {
  const auto slow = g_world->open_ms.find(path);
  if (slow != g_world->open_ms.end()) sim::AdvanceClock(slow->second);
}

}  // namespace

FileHandle OpenFolderInFolder(FileHandle folder, const WideChar* name, unsigned long* error) {
  const std::string path = PathInFolder("NtCreateFile(folder)", folder, name);
  if (path.empty()) {
    *error = 6;  // ERROR_INVALID_HANDLE
    return nullptr;
  }
  sim::Log("NtCreateFile(folder) " + path);
  TakeOpenTime(path);
  std::vector<std::pair<std::string, unsigned long>> entries;
  // FILE_OPEN_REPARSE_POINT: a junction or a link is opened itself, never followed.
  if (g_world->files.count(path) == 1 || g_world->file_links.count(path) == 1) {
    *error = 267;  // STATUS_NOT_A_DIRECTORY: ERROR_DIRECTORY
    return nullptr;
  }
  if (!sim::Exists(path) && !sim::FolderEntries(path, &entries)) {
    *error = kErrorFileNotFound;
    return nullptr;
  }
  const FileHandle held = sim::OpenFileSlot(path, true);
  sim::FindFileSlot(held)->folder = true;
  return held;
}

FileHandle OpenFileInFolderToLook(FileHandle folder, const WideChar* name, unsigned long* error) {
  const std::string path = PathInFolder("NtCreateFile(look)", folder, name);
  if (path.empty()) {
    *error = 6;  // ERROR_INVALID_HANDLE
    return nullptr;
  }
  sim::Log("NtCreateFile(look) " + path);
  TakeOpenTime(path);
  const auto link = g_world->file_links.find(path);
  if (link != g_world->file_links.end()) {
    // FILE_OPEN_REPARSE_POINT: the link itself, on Windows; Wine follows it all the same.
    const std::string at = g_world->links_followed ? link->second : path;
    if (g_world->links_followed && g_world->files.count(at) == 0) {
      *error = kErrorFileNotFound;
      return nullptr;
    }
    const FileHandle opened = sim::OpenFileSlot(at, true);
    sim::FindFileSlot(opened)->link = !g_world->links_followed;
    return opened;
  }
  if (g_world->files.count(path) == 0) {
    std::vector<std::pair<std::string, unsigned long>> entries;
    // FILE_NON_DIRECTORY_FILE on a folder: STATUS_FILE_IS_A_DIRECTORY, ERROR_ACCESS_DENIED.
    *error = sim::Exists(path) || sim::FolderEntries(path, &entries) ? kErrorAccessDenied
                                                                      : kErrorFileNotFound;
    return nullptr;
  }
  // An open for attributes alone meets no sharing, and breaks no oplock.
  return sim::OpenFileSlot(path, true);
}

bool ReadOpenFileAttributes(FileHandle file, unsigned long* attributes) {
  const sim::FileSlot* slot = sim::FindFileSlot(file);
  if (slot == nullptr) {
    g_world->misuse.push_back("GetFileInformationByHandleEx on a handle that is not open");
    return false;
  }
  sim::Log("GetFileInformationByHandleEx " + slot->path);
  *attributes = slot->folder ? kFileAttributeDirectory
                : slot->link ? 0x20 | kFileAttributeReparsePoint
                             : 0x20;
  return true;
}

unsigned long OpenFileFinalPath(FileHandle file, WideChar* buffer, unsigned long capacity) {
  const sim::FileSlot* slot = sim::FindFileSlot(file);
  if (slot == nullptr) {
    g_world->misuse.push_back("GetFinalPathNameByHandleW on a handle that is not open");
    return 0;
  }
  if (g_world->final_path_missing) return 0;
  sim::Log("GetFinalPathNameByHandleW " + slot->path);
  std::string path = slot->path;
  if (path.size() > 3 && path.back() == '\\') path.pop_back();  // a share's root, as kept
  const std::u16string wide = sim::Utf16(sim::FinalPathOf(path));
  if (wide.size() + 1 > capacity) return 0;
  std::copy(wide.begin(), wide.end(), buffer);
  buffer[wide.size()] = u'\0';
  return static_cast<unsigned long>(wide.size());
}

FileHandle ReopenFileToProbe(FileHandle looked, unsigned long* error, bool* oplock_breaking) {
  *oplock_breaking = false;
  const sim::FileSlot* slot = sim::FindFileSlot(looked);
  if (slot == nullptr || slot->folder) {
    g_world->misuse.push_back("NtCreateFile(probe) relative to a handle that is not an open file");
    *error = 6;  // ERROR_INVALID_HANDLE
    return nullptr;
  }
  const std::string path = slot->path;
  const bool link = slot->link;
  sim::Log("NtCreateFile(probe) " + path);
  // The link itself opens, and no one holds it; where it leads is not opened.
  if (link) return sim::OpenFileSlot(path, false);
  if (g_world->files.count(path) == 0) {  // deleted since: the handle's file is gone
    *error = kErrorFileNotFound;
    return nullptr;
  }
  if (!sim::WriteRefusedBy(path).empty()) {
    *error = kErrorSharingViolation;
    return nullptr;
  }
  if (sim::FaultsOf(path).probe_error != 0) {
    *error = sim::FaultsOf(path).probe_error;
    return nullptr;
  }
  if (sim::FaultsOf(path).open_fails) {  // read-only, or no right to write it
    *error = kErrorAccessDenied;
    return nullptr;
  }
  // FILE_COMPLETE_IF_OPLOCKED: the break is asked for, and the open does not wait for it.
  *oplock_breaking = sim::Oplocked(path);
  if (*oplock_breaking) sim::Log("STATUS_OPLOCK_BREAK_IN_PROGRESS " + path);
  return sim::OpenFileSlot(path, false);
}

unsigned long QueryRegistryValueWide(RegistryKey key, const char* name, unsigned long* type,
                                     void* data, unsigned long* size) {
  const sim::RegistrySlot* slot = sim::FindRegistrySlot(key);
  if (slot == nullptr) {
    g_world->misuse.push_back("RegQueryValueEx on a key that is not open");
    return 6;  // ERROR_INVALID_HANDLE
  }
  sim::Log(std::string("RegQueryValueW ") + name);
  const auto& values = g_world->registry[slot->path];
  auto it = values.find(name);
  if (it == values.end()) return kErrorFileNotFound;
  *type = it->second.type;
  const std::string bytes = sim::AsRead(it->second);
  const bool fits = bytes.size() <= *size;
  if (fits) std::memcpy(data, bytes.data(), bytes.size());
  *size = static_cast<unsigned long>(bytes.size());
  return fits ? 0 : kErrorMoreData;
}

unsigned long ChangeNothingInServiceConfig(ServiceHandle service) {
  const sim::ServiceSlot* slot = sim::FindServiceSlot(service);
  if (slot == nullptr || slot->is_manager) {
    g_world->misuse.push_back("ChangeServiceConfigW on a handle that is not an open service");
    return 6;  // ERROR_INVALID_HANDLE
  }
  sim::Log("ChangeServiceConfigW " + slot->name + " no change");
  return g_world->services[slot->name].marked_for_deletion ? kErrorServiceMarkedForDelete : 0;
}

namespace {

sim::RestartSession* FindRestartSession(unsigned long session) {
  if (session == 0 || session > sim::g_restart_sessions.size() ||
      !sim::g_restart_sessions[session - 1].open) {
    g_world->misuse.push_back("Restart Manager call on a session that is not open");
    return nullptr;
  }
  return &sim::g_restart_sessions[session - 1];
}

}  // namespace

unsigned long StartRestartSession(unsigned long* session) {
  sim::Log("RmStartSession");
  if (g_world->restart_manager == sim::RestartManager::kMissing) return kErrorCallNotImplemented;
  sim::g_restart_sessions.emplace_back();
  ++g_world->open_handles;
  *session = static_cast<unsigned long>(sim::g_restart_sessions.size());
  return 0;
}

unsigned long RegisterRestartFiles(unsigned long session, const WideChar* const* paths,
                                   unsigned count) {
  sim::Log("RmRegisterResources " + std::to_string(count));
  if (g_world->restart_manager == sim::RestartManager::kMissing) return kErrorCallNotImplemented;
  sim::RestartSession* registered = FindRestartSession(session);
  if (registered == nullptr) return 6;  // ERROR_INVALID_HANDLE
  for (unsigned i = 0; i < count; ++i) {
    registered->files.push_back(sim::Utf8(sim::WideString(paths[i])));
  }
  return 0;
}

unsigned long ListRestartHolders(unsigned long session, RestartHolder* holders, unsigned capacity,
                                 unsigned* count, unsigned* needed) {
  sim::Log("RmGetList");
  *count = 0;
  *needed = 0;
  switch (g_world->restart_manager) {
    case sim::RestartManager::kMissing:
      return kErrorCallNotImplemented;
    case sim::RestartManager::kFails:
      return 121;  // ERROR_SEM_TIMEOUT
    case sim::RestartManager::kNamesNoOne:
    case sim::RestartManager::kNamesHolders:
    case sim::RestartManager::kFailsAfterCounting:
      break;
  }
  const sim::RestartSession* registered = FindRestartSession(session);
  if (registered == nullptr) return 6;  // ERROR_INVALID_HANDLE
  if (g_world->restart_manager == sim::RestartManager::kNamesNoOne) return 0;
  // One entry for each process, and for each service a shared host runs besides its first.
  struct Entry {
    unsigned long id;
    std::string service;
  };
  std::vector<unsigned long> ids;
  for (const std::string& file : registered->files) {
    for (unsigned long id : sim::UsersOf(file)) {
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
  }
  std::vector<Entry> entries;
  for (unsigned long id : ids) {
    const sim::Process& process = sim::ProcessById(id);
    entries.push_back(Entry{id, process.restart_service});
    for (const std::string& service : process.restart_more_services) {
      entries.push_back(Entry{id, service});
    }
  }
  *needed = static_cast<unsigned>(entries.size());
  if (g_world->restart_manager == sim::RestartManager::kFailsAfterCounting) {
    return 29;  // ERROR_WRITE_FAULT
  }
  // The room is too small: nothing is filled in.
  if (entries.size() > std::min<std::size_t>(capacity, kRestartHolderCapacity)) return kErrorMoreData;
  for (const Entry& entry : entries) {
    const sim::Process& process = sim::ProcessById(entry.id);
    RestartHolder& holder = holders[(*count)++];
    holder = RestartHolder{};
    holder.process_id = entry.id;
    holder.started = sim::CreationTimeAt(process.started_at_ms);
    holder.session = process.session;
    holder.type = process.restart_type;
    const std::string program = sim::ProgramOf(process);
    const std::u16string name = sim::Utf16(program.substr(program.rfind('\\') + 1));
    std::copy(name.begin(), name.begin() + static_cast<long>(std::min<std::size_t>(
                                               name.size(), kRestartProgramNameCapacity - 1)),
              holder.program_name);
    const std::u16string service = sim::Utf16(entry.service);
    std::copy(service.begin(), service.begin() + static_cast<long>(std::min<std::size_t>(
                                                   service.size(), kRestartServiceNameCapacity - 1)),
              holder.service);
  }
  sim::EndListed(ids, false);
  return 0;
}

void EndRestartSession(unsigned long session) {
  sim::Log("RmEndSession");
  if (g_world->restart_manager == sim::RestartManager::kMissing) return;
  sim::RestartSession* registered = FindRestartSession(session);
  if (registered == nullptr) return;
  registered->open = false;
  --g_world->open_handles;
}

}  // namespace platform

namespace platform {

MutexHandle OpenMutexToLook(const char* name, unsigned long* error) {
  sim::Log(std::string("OpenMutex(look) ") + name);
  const sim::NamedMutex& mutex = sim::MutexNamed(name);
  if (mutex.another_kind) {
    *error = kErrorInvalidHandle;
    return nullptr;
  }
  // SYNCHRONIZE is among the rights asked for: a mutex that refuses waiting refuses this open.
  if (mutex.refuses_this_run || mutex.refuses_waiting) {
    *error = kErrorAccessDenied;
    return nullptr;
  }
  if (mutex.holder == sim::MutexHolder::kNobody && !mutex.made_by_this_run) {
    *error = kErrorFileNotFound;
    return nullptr;
  }
  return sim::NewMutexSlot(name, true, true);
}

unsigned long QueryMutexHeld(MutexHandle mutex, bool* held) {
  const sim::MutexSlot* slot = sim::FindMutexSlot(mutex);
  if (slot == nullptr) {
    g_world->misuse.push_back("NtQueryMutant on a handle that is not an open mutex");
    return kErrorInvalidHandle;
  }
  if (g_world->mutant_query_missing) return kErrorCallNotImplemented;
  sim::Log("NtQueryMutant " + slot->name);
  const sim::NamedMutex& named = g_world->mutexes[slot->name];
  // Abandoned or only held open, its count is 1: nobody holds it.
  *held = named.holder == sim::MutexHolder::kOtherRun || named.owned > 0;
  return 0;
}

unsigned long LongPathWide(const WideChar* wide_path, WideChar* buffer, unsigned long capacity,
                           unsigned long* error) {
  const std::string path = sim::Utf8(sim::WideString(wide_path));
  sim::Log("GetLongPathNameW " + path);
  if (sim::InvalidName(path)) {
    *error = 123;  // ERROR_INVALID_NAME
    return 0;
  }
  std::string long_form;
  if (!sim::LongForm(path, true, &long_form, error)) return 0;
  const std::u16string wide = sim::Utf16(long_form);
  if (wide.size() + 1 > capacity) {
    *error = kErrorInsufficientBuffer;
    return 0;
  }
  std::copy(wide.begin(), wide.end(), buffer);
  buffer[wide.size()] = u'\0';
  return static_cast<unsigned long>(wide.size());
}

unsigned long DriveTargetWide(WideChar letter, WideChar* buffer, unsigned long capacity) {
  const char drive = static_cast<char>(letter < 0x80 ? std::toupper(static_cast<int>(letter)) : 0);
  sim::Log(std::string("QueryDosDeviceW ") + drive + ":");
  if (drive < 'A' || drive > 'Z') return 0;
  const auto found = g_world->drive_targets.find(drive);
  const std::string target = found != g_world->drive_targets.end()
                                 ? found->second
                                 : "\\Device\\HarddiskVolume" + std::to_string(drive - 'A' - 1);
  const std::u16string wide = sim::Utf16(target);
  if (wide.size() + 2 > capacity) return 0;  // ERROR_INSUFFICIENT_BUFFER
  std::copy(wide.begin(), wide.end(), buffer);
  buffer[wide.size()] = u'\0';
  return static_cast<unsigned long>(wide.size());
}

int CompareIgnoringCase(const WideChar* a, int a_length, const WideChar* b, int b_length) {
  if (g_world->compare_ordinal_missing || a_length < 0 || b_length < 0) return 0;
  const int common = std::min(a_length, b_length);
  for (int i = 0; i < common; ++i) {
    const char16_t x = sim::Upper(a[i]);
    const char16_t y = sim::Upper(b[i]);
    if (x != y) return x < y ? 1 : 3;
  }
  return a_length == b_length ? kCompareEqual : a_length < b_length ? 1 : 3;
}

FileHandle OpenFileToReadRights(const WideChar* wide_path, unsigned long* error) {
  const std::string path = sim::Utf8(sim::WideString(wide_path));
  sim::Log("CreateFileW(rights) " + path);
  *error = sim::InvalidName(path) ? 123 : !sim::Exists(path) ? kErrorFileNotFound : 0;
  if (*error != 0) return nullptr;
  return sim::OpenFileSlot(path, true);
}

}  // namespace platform
