#include "sim/sim_platform.h"

#include <algorithm>
#include <cstring>
#include <memory>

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
struct FileSlot {
  bool open = true;
  std::string path;
  std::size_t position = 0;
  bool for_reading = false;
};
struct MutexSlot {
  bool open = true;
  std::string name;
};
std::vector<ServiceSlot> g_service_slots;
std::vector<FileSlot> g_file_slots;
std::vector<MutexSlot> g_mutex_slots;
// Mutex handles are numbered apart from the others, so one passed where a file is expected (or
// the other way round) is caught.
constexpr std::uintptr_t kMutexHandleBase = 0x10000;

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

FileSlot* FindFileSlot(platform::FileHandle handle) {
  const auto index = reinterpret_cast<std::uintptr_t>(handle);
  if (index == 0 || index > g_file_slots.size()) return nullptr;
  FileSlot* slot = &g_file_slots[index - 1];
  return slot->open ? slot : nullptr;
}

MutexSlot* FindMutexSlot(platform::MutexHandle handle) {
  const auto value = reinterpret_cast<std::uintptr_t>(handle);
  if (value <= kMutexHandleBase || value > kMutexHandleBase + g_mutex_slots.size()) return nullptr;
  MutexSlot* slot = &g_mutex_slots[value - kMutexHandleBase - 1];
  return slot->open ? slot : nullptr;
}

// The state a service reports now, after any stop in progress has had its time.
unsigned long CurrentState(Service& service) {
  if (service.stop_requested_at >= 0 && service.stop_delay_ms != kNeverStops &&
      g_world->now_ms >= service.stop_requested_at + service.stop_delay_ms) {
    service.state = platform::kServiceStopped;
  }
  return service.state;
}

// Whether the window is there now, after any close in progress has had its time.
bool Alive(Window& window) {
  if (window.exists && window.closes_at_ms >= 0 && g_world->now_ms >= window.closes_at_ms) {
    window.exists = false;
  }
  return window.exists;
}

void AdvanceClock(long long ms) {
  g_world->now_ms += ms;
  if (g_world->interrupt_at_ms >= 0 && g_world->now_ms >= g_world->interrupt_at_ms) {
    throw Interrupted{};
  }
}

// A legacy console: CR returns to the row's start, LF starts the next row, and a character written
// in the last column moves the cursor on to the next row at once.
void Render(World& w, const std::string& bytes) {
  for (char c : bytes) {
    if (c == '\r') {
      w.cursor_column = 0;
      continue;
    }
    if (c == '\n') {
      ++w.cursor_row;
      w.cursor_column = 0;
      continue;
    }
    if (w.screen.size() <= w.cursor_row) w.screen.resize(w.cursor_row + 1);
    std::string& row = w.screen[w.cursor_row];
    if (row.size() <= w.cursor_column) row.resize(w.cursor_column + 1, ' ');
    row[w.cursor_column] = c;
    if (++w.cursor_column == w.console_width) {
      ++w.cursor_row;
      w.cursor_column = 0;
    }
  }
}

std::string Join(const std::vector<std::string>& rows) {
  std::string text;
  std::size_t used = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].find_first_not_of(' ') != std::string::npos) used = i + 1;
  }
  for (std::size_t i = 0; i < used; ++i) {
    std::string row = rows[i];
    row.erase(row.find_last_not_of(' ') + 1);
    text += row + (i + 1 < used ? "\n" : "");
  }
  return text;
}

FileFaults FaultsOf(const std::string& path) {
  auto it = g_world->file_faults.find(path);
  return it == g_world->file_faults.end() ? FileFaults{} : it->second;
}

}  // namespace

World& world() { return *g_world; }

void Reset() {
  static std::unique_ptr<World> storage;
  storage = std::make_unique<World>();
  g_world = storage.get();
  g_service_slots.clear();
  g_file_slots.clear();
  g_mutex_slots.clear();
}

std::string Screen() { return Join(g_world->screen); }

std::string ScreenOf(const std::string& text, unsigned width) {
  World scratch;
  scratch.console_width = width;
  Render(scratch, text);
  return Join(scratch.screen);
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
  Window window;
  window.title = title;
  window.behaviour = behaviour;
  g_world->windows.push_back(window);
  return g_world->windows.size() - 1;
}

Service& Install(const std::string& name, unsigned long state) {
  Service& service = g_world->services[name];
  service.state = state;
  return service;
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
  return g_world->console_width;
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
  if (w->behaviour == sim::WindowBehaviour::kVanishesAfterTitle) w->exists = false;
  return static_cast<int>(n);
}

bool SendMessageBounded(WindowHandle window, unsigned message, std::uintptr_t wparam,
                        std::intptr_t /*lparam*/, unsigned flags, unsigned timeout_ms) {
  const std::string what = message == kMessageClose     ? "WM_CLOSE"
                           : message == kMessageCommand ? "WM_COMMAND " + std::to_string(wparam)
                                                        : "message " + std::to_string(message);
  sim::Log("Send " + sim::Id(window) + " " + what + " flags=" + std::to_string(flags) +
           " timeout=" + std::to_string(timeout_ms));
  sim::Window* w = sim::FindWindow(window);
  if (w == nullptr || !sim::Alive(*w)) return false;
  if (w->behaviour == sim::WindowBehaviour::kNeverProcesses) {
    sim::AdvanceClock(timeout_ms);
    return false;
  }
  w->received.push_back(what);
  using B = sim::WindowBehaviour;
  if (w->behaviour == B::kClosesAfterDelay && message == kMessageClose && w->closes_at_ms < 0) {
    w->closes_at_ms = g_world->now_ms + w->close_delay_ms;
  }
  if ((w->behaviour == B::kClosesOnClose && message == kMessageClose) ||
      (w->behaviour == B::kClosesOnCancel && message == kMessageCommand && wparam == 2)) {
    w->exists = false;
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

ServiceHandle OpenServiceManager(unsigned long access) {
  sim::Log("OpenSCManager access=" + std::to_string(access));
  if (g_world->manager_refused || access != kManagerAllAccess) return nullptr;
  sim::ServiceSlot slot;
  slot.is_manager = true;
  sim::g_service_slots.push_back(slot);
  ++g_world->open_handles;
  return reinterpret_cast<ServiceHandle>(sim::g_service_slots.size());
}

ServiceHandle OpenNamedService(ServiceHandle manager, const char* name, unsigned long access) {
  sim::Log(std::string("OpenService ") + name + " access=" + std::to_string(access));
  const sim::ServiceSlot* parent = sim::FindServiceSlot(manager);
  if (parent == nullptr || !parent->is_manager) {
    g_world->misuse.push_back("OpenService on a handle that is not an open manager");
    return nullptr;
  }
  auto it = g_world->services.find(name);
  if (it == g_world->services.end() || it->second.access_refused || access != kServiceAllAccess) {
    return nullptr;
  }
  sim::ServiceSlot slot;
  slot.parent = reinterpret_cast<std::uintptr_t>(manager);
  slot.name = name;
  sim::g_service_slots.push_back(slot);
  ++g_world->open_handles;
  return reinterpret_cast<ServiceHandle>(sim::g_service_slots.size());
}

bool QueryServiceState(ServiceHandle service, unsigned long* current_state) {
  sim::ServiceSlot* slot = sim::FindServiceSlot(service);
  if (slot == nullptr || slot->is_manager) {
    g_world->misuse.push_back("QueryServiceStatus on a handle that is not an open service");
    return false;
  }
  sim::Log("QueryServiceStatus " + slot->name);
  sim::Service& s = g_world->services[slot->name];
  ++s.queries;
  if (s.failing_query > 0 && s.queries >= s.failing_query) return false;
  *current_state = sim::CurrentState(s);
  return true;
}

bool SendServiceControl(ServiceHandle service, unsigned long control) {
  sim::ServiceSlot* slot = sim::FindServiceSlot(service);
  if (slot == nullptr || slot->is_manager) {
    g_world->misuse.push_back("ControlService on a handle that is not an open service");
    return false;
  }
  sim::Log("ControlService " + slot->name + " " + std::to_string(control));
  sim::Service& s = g_world->services[slot->name];
  ++s.stop_controls;
  if (control != kControlStop || s.refuses_stop || sim::CurrentState(s) != kServiceRunning) {
    return false;
  }
  s.state = sim::kStopPending;
  s.stop_requested_at = g_world->now_ms;
  return true;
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

unsigned long GetExecutablePath(char* buffer, unsigned long capacity) {
  sim::Log("GetModuleFileName");
  if (g_world->executable_path_fails || capacity == 0) return 0;
  // Like Windows from Vista on: a path that does not fit is cut, zero-terminated, and the
  // full capacity is returned.
  const std::string& path = g_world->executable_path;
  const std::size_t n = std::min(path.size(), static_cast<std::size_t>(capacity - 1));
  std::memcpy(buffer, path.data(), n);
  buffer[n] = '\0';
  return path.size() >= capacity ? capacity : static_cast<unsigned long>(n);
}

RemoveResult RemoveFile(const char* path) {
  sim::Log(std::string("DeleteFile ") + path);
  if (g_world->folders.count(path) == 1) return RemoveResult::kFailed;  // ERROR_ACCESS_DENIED
  if (g_world->files.count(path) == 0) return RemoveResult::kAbsent;
  if (sim::FaultsOf(path).undeletable) return RemoveResult::kFailed;
  g_world->files.erase(path);
  return RemoveResult::kRemoved;
}

FileHandle OpenFileForUpdate(const char* path) {
  sim::Log(std::string("CreateFile ") + path);
  if (sim::FaultsOf(path).open_fails || g_world->folders.count(path) == 1) return nullptr;
  g_world->files[path];  // opened if it exists, created empty otherwise
  sim::FileSlot slot;
  slot.path = path;
  sim::g_file_slots.push_back(slot);
  ++g_world->open_handles;
  return reinterpret_cast<FileHandle>(sim::g_file_slots.size());
}

bool SeekToFileEnd(FileHandle file) {
  sim::FileSlot* slot = sim::FindFileSlot(file);
  if (slot == nullptr || slot->for_reading) {
    g_world->misuse.push_back("SetFilePointer on a handle that is not open for update");
    return false;
  }
  sim::Log("SetFilePointer end " + slot->path);
  if (sim::FaultsOf(slot->path).seek_fails) return false;
  slot->position = g_world->files[slot->path].size();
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
  *written = 0;
  if (faults.write_fails) return false;
  const unsigned long stored = length > faults.short_by ? length - faults.short_by : 0;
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

unsigned long ReadFileAttributes(const char* path) {
  sim::Log(std::string("GetFileAttributes ") + path);
  if (g_world->folders.count(path) == 1) return kFileAttributeDirectory;
  if (g_world->files.count(path) == 1) return 0x20;  // FILE_ATTRIBUTE_ARCHIVE, as a new file has
  return kInvalidFileAttributes;
}

FileHandle OpenFileForReading(const char* path) {
  sim::Log(std::string("CreateFile(read) ") + path);
  // A folder opens only with backup semantics, which this open does not ask for.
  if (g_world->files.count(path) == 0 || sim::FaultsOf(path).unreadable) return nullptr;
  sim::FileSlot slot;
  slot.path = path;
  slot.for_reading = true;
  sim::g_file_slots.push_back(slot);
  ++g_world->open_handles;
  return reinterpret_cast<FileHandle>(sim::g_file_slots.size());
}

bool ReadFileBytes(FileHandle file, char* buffer, unsigned long capacity, unsigned long* read) {
  sim::FileSlot* slot = sim::FindFileSlot(file);
  if (slot == nullptr || !slot->for_reading) {
    g_world->misuse.push_back("ReadFile on a handle that is not open for reading");
    return false;
  }
  sim::Log("ReadFile " + slot->path + " " + std::to_string(capacity));
  *read = 0;
  if (sim::FaultsOf(slot->path).read_fails) return false;
  // A local file gives all that was asked for, up to its end; at the end, nothing.
  const std::string& contents = g_world->files[slot->path];
  const std::size_t n =
      std::min(static_cast<std::size_t>(capacity), contents.size() - slot->position);
  contents.copy(buffer, n, slot->position);
  slot->position += n;
  *read = static_cast<unsigned long>(n);
  return true;
}

MutexHandle CreateNamedMutex(const char* name, unsigned long* error) {
  sim::Log(std::string("CreateMutex ") + name);
  const sim::NamedMutex& mutex = g_world->mutexes[name];
  if (mutex.create_error != 0) {
    *error = mutex.create_error;
    return nullptr;
  }
  sim::MutexSlot slot;
  slot.name = name;
  sim::g_mutex_slots.push_back(slot);
  ++g_world->open_handles;
  return reinterpret_cast<MutexHandle>(sim::kMutexHandleBase + sim::g_mutex_slots.size());
}

unsigned long WaitForMutex(MutexHandle mutex, unsigned long timeout_ms) {
  const sim::MutexSlot* slot = sim::FindMutexSlot(mutex);
  if (slot == nullptr) {
    g_world->misuse.push_back("WaitForSingleObject on a handle that is not an open mutex");
    return 0xFFFFFFFF;  // WAIT_FAILED
  }
  sim::Log("WaitForSingleObject " + slot->name + " " + std::to_string(timeout_ms));
  sim::NamedMutex& named = g_world->mutexes[slot->name];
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

}  // namespace platform
