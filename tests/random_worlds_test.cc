// Whole runs of RunShutdownSequence over randomly generated worlds: windows with titles near the
// gateway's prefixes and every behaviour, services in every state and with faults, odd executable
// paths, failing files, earlier scripts of any content, and other runs under way. Each world is
// checked against invariants that follow from how it was built, not from the code under test.
//
// KIVSTOP_WORLDS=<count> sets how many worlds run (100000 by default); KIVSTOP_WORLD=<n> runs
// world n alone. A failure prints the world's number and a description of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "driver/shutdown_sequence.h"
#include "sim/sim_platform.h"
#include "status/event_log.h"

namespace {

using sim::WindowBehaviour;

const char* const kPrefixes[] = {"Kiv Messaging Suite", "Kiv Picoport", "Kiv Minidot"};
const char* const kServiceNames[] = {"KivCore", "KivMedia"};
const std::string kNotice = "Stopping Kiv Messaging Suite services...\r\r\n";
const std::string kGlobalMutex = "Global\\KivstopGatewayShutdown";
const std::string kLocalMutex = "Local\\KivstopGatewayShutdown";
constexpr std::size_t kEarlierScriptReadBytes = 1024;
constexpr std::size_t kLongestLine = 1022;  // a kept line's buffer, less its line feed and zero
constexpr long long kSendBoundMs = 5000;
constexpr long long kSettleMs = 1000;
constexpr long long kStopWaitMs = 120 * 1000;

struct Expectations {
  std::vector<bool> window_matches;  // met by the sweeps: a gateway title that can be read
  bool services_reachable = true;    // the NT family, a version query that works, a manager
  bool running_when_probed[2] = {};
  // The gateway's services' active dependents, in the reverse of their start order, as built.
  std::vector<std::string> active_dependents[2];
  std::string folder;       // the executable's folder, separator included
  std::string script;       // empty when there is no usable script path
  bool old_script = false;  // a file at the script's path
  std::string old_content;
  // The earlier script as it was built: each line's text and what ends it ("\r\n", "\n", or
  // nothing for a last line without one).
  std::vector<std::pair<std::string, std::string>> old_lines;
  bool folder_in_the_way = false;                   // a folder stands at the script's path
  std::map<std::string, std::string> other_files;   // must stay as they are
  std::map<std::string, std::string> files_before;  // every file, as the run found them
  bool other_run = false;                           // another run holds the mutex this run opens
  bool guarded = false;                             // this run gets a mutex and owns it
};

const char* BehaviourName(WindowBehaviour behaviour) {
  switch (behaviour) {
    case WindowBehaviour::kClosesOnClose:
      return "closes on the close request";
    case WindowBehaviour::kClosesOnCancel:
      return "closes on cancel";
    case WindowBehaviour::kIgnoresEverything:
      return "ignores everything";
    case WindowBehaviour::kNeverProcesses:
      return "never processes messages";
    case WindowBehaviour::kVanishesAfterTitle:
      return "vanishes after its title is read";
    case WindowBehaviour::kClosesAfterDelay:
      return "closes within a second of the close request";
    case WindowBehaviour::kHigherIntegrity:
      return "runs elevated";
    case WindowBehaviour::kOwnConsole:
      return "the console kivstop runs in";
  }
  return "?";
}

class WorldBuilder {
 public:
  explicit WorldBuilder(std::uint64_t number) : random_(number) {}

  Expectations Build(std::ostringstream& description) {
    Expectations expect;
    sim::World& w = sim::world();
    BuildWindows(w, expect, description);
    BuildServices(w, expect, description);
    BuildExecutablePath(w, expect, description);
    BuildFiles(w, expect, description);
    BuildMutexes(w, expect, description);
    expect.files_before = w.files;
    return expect;
  }

 private:
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }
  bool Chance(int percent) { return Pick(100) < percent; }
  std::string Letters(int count, char first, char last) {
    std::string s;
    for (int i = 0; i < count; ++i) s += static_cast<char>(first + Pick(last - first + 1));
    return s;
  }

  // A title and whether it must count as the gateway's, by construction.
  std::pair<std::string, bool> Title(bool* unreadable) {
    const std::string prefix = kPrefixes[Pick(3)];
    switch (Pick(12)) {
      case 0:
        return {prefix, true};
      case 11:  // control characters must not move a console's cursor
        return {prefix + " \r\n\t- log\b\x7F", true};
      case 1:
        return {prefix + " 7.2 - Message Log", true};
      case 2: {
        std::string t = prefix;
        for (char& c : t) {
          if (c >= 'a' && c <= 'z' && Chance(50)) c = static_cast<char>(c - 'a' + 'A');
          if (c >= 'A' && c <= 'Z' && Chance(50)) c = static_cast<char>(c - 'A' + 'a');
        }
        return {t + (Chance(50) ? " - status" : ""), true};
      }
      case 3:
        return {prefix.substr(0, prefix.size() - 1), false};
      case 4:
        return {" " + prefix, false};
      case 5: {  // one character of the prefix replaced by a byte from 0x80 up
        std::string t = prefix + " x";
        t[static_cast<std::size_t>(Pick(static_cast<int>(prefix.size())))] =
            static_cast<char>(0x80 + Pick(0x80));
        return {t, false};
      }
      case 6:
        return {prefix + std::string(static_cast<std::size_t>(480 + Pick(200)), 'x'), true};
      case 7:
        return {Letters(1, 'L', 'Z') + Letters(Pick(30), ' ', '~'), false};
      case 8:
        return {"", false};
      case 9:
        *unreadable = true;
        return {prefix, false};
      default:
        return {Letters(1 + Pick(20), '\x80', '\xFE'), false};
    }
  }

  void BuildWindows(sim::World& w, Expectations& expect, std::ostringstream& d) {
    const int count = Pick(6);
    // Sometimes the console kivstop runs in is one of the top-level windows, at any place.
    const int console = Chance(20) ? Pick(count + 1) : -1;
    for (int i = 0; i <= count; ++i) {
      if (i == count && console != count) break;
      bool unreadable = false;
      auto [title, matches] = Title(&unreadable);
      const std::size_t index = i == console
                                    ? sim::AddConsoleWindow(title)
                                    : sim::AddWindow(title, static_cast<WindowBehaviour>(Pick(7)));
      w.windows[index].title_unreadable = unreadable;
      w.windows[index].close_delay_ms = Pick(1001);  // gone by the time it is looked at again
      expect.window_matches.push_back(matches);
      d << "  window #" << index + 1 << " \"" << title.substr(0, 40)
        << (title.size() > 40 ? "...\"" : "\"") << " " << BehaviourName(w.windows[index].behaviour)
        << (unreadable ? ", title unreadable" : "") << (matches ? " (gateway's)" : "") << "\n";
    }
    // Some runs are watched on a console, some are cut short.
    if (Chance(30)) w.console_width = static_cast<unsigned>(1 + Pick(2000));
    if (Chance(10)) w.interrupt_at_ms = Pick(250) * 1000 + Pick(2) * 500;
    d << "  console width " << w.console_width << ", interrupted at " << w.interrupt_at_ms
      << " ms\n";
  }

  void BuildServices(sim::World& w, Expectations& expect, std::ostringstream& d) {
    if (Chance(10)) w.platform_family = Pick(2);  // Win32s or 9x
    w.version_query_fails = Chance(3);
    w.manager_refused = Chance(10);
    expect.services_reachable = w.platform_family == platform::kPlatformFamilyNt &&
                                !w.version_query_fails && !w.manager_refused;
    d << "  platform family " << w.platform_family
      << (w.version_query_fails ? ", version query fails" : "")
      << (w.manager_refused ? ", manager refused" : "") << "\n";
    const unsigned long states[] = {platform::kServiceRunning,
                                    platform::kServiceRunning,
                                    platform::kServiceRunning,
                                    platform::kServiceStopped,
                                    sim::kPaused,
                                    sim::kStartPending,
                                    sim::kStopPending,
                                    sim::kContinuePending,
                                    sim::kPausePending};
    const unsigned long open_errors[] = {platform::kErrorAccessDenied,
                                         sim::kErrorShutdownInProgress, 4321};
    // A service that accepts no stop; a caller without the right; a service whose control handler
    // is still busy with an earlier control; an error the system has no text for.
    const unsigned long control_errors[] = {sim::kErrorInvalidServiceControl,
                                            platform::kErrorAccessDenied,
                                            platform::kErrorServiceCannotAcceptControl, 4321};
    for (int i = 0; i < 2; ++i) {
      if (Chance(20)) {
        d << "  " << kServiceNames[i] << " not installed\n";
        continue;
      }
      sim::Service& s = w.services[kServiceNames[i]];
      s.state = states[Pick(9)];
      s.stop_delay_ms = Chance(15) ? sim::kNeverStops : Pick(130) * 1000 + Pick(3) * 500;
      s.control_error = Chance(10) ? control_errors[Pick(4)] : 0;
      s.open_error = Chance(10) ? open_errors[Pick(3)] : 0;
      s.failing_query = Chance(15) ? 1 + Pick(6) : 0;
      if (Chance(15)) {  // a recovery action or a watcher starts it again
        s.restarted_after_ms = Pick(10) * 1000 + Pick(2) * 500;
        s.restarted_state = states[Pick(9)];
        if (s.restarted_state == platform::kServiceStopped) s.restarted_state = sim::kPaused;
      }
      expect.running_when_probed[i] = expect.services_reachable && s.open_error == 0 &&
                                      s.failing_query != 1 && s.state == platform::kServiceRunning;
      d << "  " << kServiceNames[i] << " state " << s.state << " stop delay " << s.stop_delay_ms
        << " control error " << s.control_error << " open error " << s.open_error
        << " failing query " << s.failing_query << " started again after " << s.restarted_after_ms
        << " as " << s.restarted_state << "\n";
    }
    BuildDependents(w, expect, d);
  }

  // Services that must be stopped before a gateway service can be: KivMedia may depend on
  // KivCore, and two services of another product, one on the other, on either.
  void BuildDependents(sim::World& w, Expectations& expect, std::ostringstream& d) {
    if (w.services.size() < 2 || !Chance(30)) return;
    std::map<std::string, int> depth_below_core;  // longest chain from KivCore to each dependent
    std::map<std::string, int> depth_below_media;
    std::map<std::string, unsigned long> state;
    if (Chance(50)) {
      w.services["KivMedia"].depends_on = {"KivCore"};
      depth_below_core["KivMedia"] = 1;
      state["KivMedia"] = w.services["KivMedia"].state;
      d << "  KivMedia depends on KivCore\n";
    }
    const unsigned long dependent_states[] = {platform::kServiceRunning, platform::kServiceStopped,
                                              sim::kPaused, sim::kStopPending};
    const std::string agent = Chance(50) ? "KivCore" : "KivMedia";
    sim::Service& a = sim::Install("Acme Agent", dependent_states[Pick(4)]);
    a.depends_on = {agent};
    state["Acme Agent"] = a.state;
    const bool web = Chance(50);
    if (web) {
      sim::Install("Acme\tWeb", dependent_states[Pick(4)]).depends_on = {"Acme Agent"};
      state["Acme\tWeb"] = w.services["Acme\tWeb"].state;
    }
    d << "  Acme Agent (state " << a.state << ") depends on " << agent;
    if (web) d << "; Acme\\tWeb (state " << state["Acme\tWeb"] << ") on it";
    d << "\n";
    // Depths through KivMedia, when KivMedia itself hangs below KivCore.
    const int media_depth = depth_below_core.count("KivMedia") ? 1 : 0;
    if (agent == "KivCore") {
      depth_below_core["Acme Agent"] = 1;
    } else {
      depth_below_media["Acme Agent"] = 1;
      if (media_depth > 0) depth_below_core["Acme Agent"] = media_depth + 1;
    }
    if (web) {
      if (depth_below_core.count("Acme Agent"))
        depth_below_core["Acme\tWeb"] = depth_below_core["Acme Agent"] + 1;
      if (depth_below_media.count("Acme Agent")) depth_below_media["Acme\tWeb"] = 2;
    }
    // Listed farthest first (it starts last), and only those not stopped.
    const std::map<std::string, int>* below[] = {&depth_below_core, &depth_below_media};
    for (int i = 0; i < 2; ++i) {
      std::vector<std::pair<int, std::string>> order;
      for (const auto& [name, depth] : *below[i]) {
        if (state[name] != platform::kServiceStopped) order.emplace_back(-depth, name);
      }
      std::sort(order.begin(), order.end());
      for (const auto& entry : order) expect.active_dependents[i].push_back(entry.second);
    }
  }

  void BuildExecutablePath(sim::World& w, Expectations& expect, std::ostringstream& d) {
    std::string base;
    switch (Pick(7)) {
      case 0:
        expect.folder = "C:\\Gateway\\";
        base = "kivstop.exe";
        break;
      case 1:
        expect.folder = "C:\\Program Files\\Kiv Tools\\";
        base = "KIVSTOP.EXE";
        break;
      case 2:
        expect.folder = "C:\\tools\\";
        base = "stopper";
        break;  // no extension
      case 3:
        expect.folder = "C:\\t\\";
        base = Letters(1 + Pick(5), 'a', 'z');
        break;  // short
      case 4:
        expect.folder = "C:\\" + std::string(246, 'd') + "\\";
        base = "stopp.exe";
        break;  // 259
      case 5:
        expect.folder = "C:\\" + std::string(246, 'd') + "\\";
        base = "stoppe.exe";
        break;  // 260
      default:
        w.executable_path_fails = true;
        break;
    }
    w.executable_path = expect.folder + base;
    if (!w.executable_path_fails && w.executable_path.size() < platform::kMaxPath &&
        base.size() >= 4) {
      expect.script = expect.folder + base.substr(0, base.size() - 4) + ".BAT";
    }
    d << "  executable \"" << w.executable_path << "\""
      << (w.executable_path_fails ? " (unreadable)" : "") << " -> script \"" << expect.script
      << "\"\n";
  }

  void BuildFiles(sim::World& w, Expectations& expect, std::ostringstream& d) {
    // Files the run must never touch: beside the folder, above it, and under a similar name.
    expect.other_files["C:\\Other\\kivstop.BAT"] = "REM other\r\n";
    expect.other_files["C:\\kivstop.BAT"] = "REM root\r\n";
    expect.other_files[expect.folder + "kivstop.bat.bak"] = "REM backup\r\n";
    for (const auto& [path, content] : expect.other_files) w.files[path] = content;
    if (expect.script.empty()) return;
    expect.folder_in_the_way = Chance(5);
    expect.old_script = !expect.folder_in_the_way && Chance(50);
    if (expect.folder_in_the_way) w.folders.insert(expect.script);
    if (expect.old_script) {
      const int count = Pick(7);
      for (int i = 0; i < count; ++i) {
        const int end = Pick(20);
        const std::string line_end = end < 15 ? "\r\n" : end < 19 || i + 1 < count ? "\n" : "";
        expect.old_lines.emplace_back(EarlierLine(), line_end);
        expect.old_content += expect.old_lines.back().first + line_end;
      }
      w.files[expect.script] = expect.old_content;
    }
    sim::FileFaults& f = w.file_faults[expect.script];
    f.undeletable = Chance(20);
    f.open_fails = Chance(10);
    f.seek_fails = Chance(3);
    f.write_fails = Chance(5);
    f.short_by = Chance(5) ? static_cast<unsigned long>(1 + Pick(5)) : 0;
    f.unreadable = Chance(5);
    f.read_fails = Chance(3);
    d << "  old script " << expect.old_script << " (" << expect.old_content.size() << " bytes, "
      << expect.old_lines.size() << " lines), folder in the way " << expect.folder_in_the_way
      << ", faults: undeletable " << f.undeletable << " open " << f.open_fails << " seek "
      << f.seek_fails << " write " << f.write_fails << " short by " << f.short_by << " unreadable "
      << f.unreadable << " read " << f.read_fails << "\n";
  }

  // A line of an earlier script, without its line end: the lines this run may write again, near
  // misses, comments, blank lines, control characters, high bytes and zero bytes, and long lines.
  std::string EarlierLine() {
    switch (Pick(9)) {
      case 0:
      case 1:
        return "net start KivCore";
      case 2:
      case 3:
        return "net start KivMedia";
      case 4:
        return Chance(50) ? "net start KivCore " : "NET START KIVMEDIA";
      case 5:
        return "REM " + Letters(Pick(12), 'a', 'z');
      case 6: {
        const char* const blanks[] = {"", " ", "\t \x1B", "\r"};
        return blanks[Pick(4)];
      }
      case 7: {
        std::string bytes;
        for (int i = 1 + Pick(30); i > 0; --i) {
          char c = static_cast<char>(Pick(256));
          bytes += c == '\n' ? 'n' : c;
        }
        return bytes;
      }
      default:
        return "REM " + std::string(static_cast<std::size_t>(200 + Pick(800)), 'x');
    }
  }

  // The mutex this run opens first is the machine's. Where that is refused with
  // ERROR_ACCESS_DENIED, the machine's is opened to wait on when it is there; when it is there
  // but refuses this run, another run holds it; when it is not there, the session's is used.
  void BuildMutexes(sim::World& w, Expectations& expect, std::ostringstream& d) {
    sim::NamedMutex& global = w.mutexes[kGlobalMutex];
    sim::NamedMutex& local = w.mutexes[kLocalMutex];
    const sim::MutexHolder holders[] = {sim::MutexHolder::kNobody, sim::MutexHolder::kNobody,
                                        sim::MutexHolder::kOtherRun, sim::MutexHolder::kAbandoned};
    global.holder = Chance(40) ? holders[Pick(4)] : sim::MutexHolder::kNobody;
    local.holder = holders[Pick(4)];
    if (Chance(15)) global.create_error = Chance(75) ? platform::kErrorAccessDenied : 6;
    if (Chance(30)) local.create_error = platform::kErrorAccessDenied;
    global.refuses_this_run = global.holder == sim::MutexHolder::kOtherRun && Chance(20);
    const bool global_refused = global.create_error == platform::kErrorAccessDenied;
    const bool global_there = global.holder != sim::MutexHolder::kNobody;
    const sim::NamedMutex& used = global_refused && !global_there ? local : global;
    const bool opened = used.create_error == 0 || (&used == &global && global_refused);
    expect.other_run =
        global.refuses_this_run || (opened && used.holder == sim::MutexHolder::kOtherRun);
    expect.guarded = !expect.other_run && opened;
    d << "  global mutex: holder " << static_cast<int>(global.holder) << " error "
      << global.create_error << "; local: holder " << static_cast<int>(local.holder) << " error "
      << local.create_error << (global.refuses_this_run ? ", the machine's refuses this run" : "")
      << "\n";
  }

  std::mt19937_64 random_;
};

enum class Stop { kStopped, kNotStopped, kUnreadable };

const std::map<unsigned long, std::string> kStateNames = {
    {platform::kServiceStopped, "STOPPED"},
    {sim::kStartPending, "START_PENDING"},
    {sim::kStopPending, "STOP_PENDING"},
    {platform::kServiceRunning, "RUNNING"},
    {sim::kContinuePending, "CONTINUE_PENDING"},
    {sim::kPausePending, "PAUSE_PENDING"},
    {sim::kPaused, "PAUSED"}};

// The state a service that took the stop control reports t ms after it, from how it was built.
unsigned long StateAfterStop(const sim::Service& s, long long t) {
  if (s.stop_delay_ms == sim::kNeverStops || t < s.stop_delay_ms) return sim::kStopPending;
  if (s.restarted_after_ms >= 0 && t >= s.stop_delay_ms + s.restarted_after_ms)
    return s.restarted_state;
  return platform::kServiceStopped;
}

// What the stop wait of a service running at the probe sees, from how the service was built: the
// probe made its first status query; the wait queries at 0, 1, ... 120 s after the stop control.
// *polls is how many queries the wait made.
Stop ExpectedStop(const sim::Service& s, bool took_control, std::string* state_left, int* polls) {
  for (int sleeps = 0; sleeps <= 120; ++sleeps) {
    *polls = sleeps + 1;
    if (s.failing_query > 0 && sleeps + 2 >= s.failing_query) return Stop::kUnreadable;
    const unsigned long state =
        took_control ? StateAfterStop(s, sleeps * 1000LL) : platform::kServiceRunning;
    if (state == platform::kServiceStopped) return Stop::kStopped;
    *state_left = kStateNames.at(state);
  }
  return Stop::kNotStopped;
}

// The system's text for an error as a line shows it, from the world's table of texts.
std::string ErrorText(const sim::World& w, unsigned long error) {
  std::string text = "error " + std::to_string(error);
  const auto it = w.system_texts.find(error);
  if (it == w.system_texts.end()) return text;
  std::string described = it->second;
  while (!described.empty() && std::string("\r\n .").find(described.back()) != std::string::npos)
    described.pop_back();
  return text + " (" + described + ")";
}

// What is said of a service the probe did not find running, from how it was built: the line named
// at once (empty: none) and the summary's.
std::pair<std::string, std::string> WhyNotRunning(const sim::World& w, const std::string& name) {
  if (w.version_query_fails) return {"", "NOT checked (the Windows version could not be read)"};
  if (w.platform_family != platform::kPlatformFamilyNt)
    return {"", "not checked (outside the Windows NT family)"};
  if (w.manager_refused) return {"", "not checked (no rights)"};
  const auto it = w.services.find(name);
  if (it == w.services.end()) return {"", "not installed"};
  const sim::Service& s = it->second;
  const std::string service = "Service " + name;
  if (s.open_error == platform::kErrorAccessDenied) {
    return {service +
                " could not be opened with full access: access denied. It was neither checked nor "
                "stopped, and it is not in the restart script. Check its permissions (sc sdshow " +
                name + ") and stop it by hand if it runs.",
            "NOT checked (it could not be opened: access denied)"};
  }
  if (s.open_error != 0) {
    return {service + " could not be opened with full access: " + ErrorText(w, s.open_error) +
                ". It was neither checked nor stopped, and it is not in the restart script. Stop "
                "it by hand if it runs.",
            "NOT checked (it could not be opened: error " + std::to_string(s.open_error) + ")"};
  }
  if (s.failing_query == 1) {
    return {service +
                " could not be checked: its state could not be read, so it was not stopped, and "
                "it is not in the restart script. Stop it by hand if it runs.",
            "NOT checked (its state could not be read)"};
  }
  const std::string state = kStateNames.at(s.state);
  if (s.state == platform::kServiceStopped) return {"", "not running (STOPPED)"};
  return {service + " was " + state +
              ", not running, so it was not stopped: its process is still there, and the restart "
              "script will not start it. Stop it before the upgrade, and start it by hand "
              "afterwards.",
          "NOT stopped (" + state + ", not running)"};
}

// A window still open when the sweeps end, as named: its title as read (up to 499 characters),
// control characters as spaces, cut to 77 and "..." beyond 80; then why it is still open.
std::string WindowLeftOpenLine(const sim::Window& window, bool console) {
  std::string title = window.title.substr(0, 499);
  for (char& c : title) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  }
  if (title.size() > 80) title = title.substr(0, 77) + "...";
  std::string why = " is still open: it did not close when asked. Close its program by hand.";
  if (console) {
    why =
        " is the console kivstop runs in, and was not asked to close. Give the console another "
        "title: in a terminal such as Windows Terminal, the window is the terminal's, and would be "
        "asked to close.";
  } else if (window.behaviour == WindowBehaviour::kHigherIntegrity) {
    why =
        " is still open: kivstop may not send it messages (its program runs with higher rights). "
        "Run kivstop elevated (as administrator).";
  } else if (window.behaviour == WindowBehaviour::kNeverProcesses) {
    why =
        " is still open: it did not answer within 5 seconds (its program may be hung). Close its "
        "program by hand.";
  }
  return "Window \"" + title + "\"" + why + "\n";
}

// Outside text in a line: control characters as spaces, in quotes. A line too long to keep whole
// is checked against the run's own line by MatchCuts.
std::string Quoted(const std::string& before, std::string text, const std::string& after) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  }
  return before + "\"" + text + "\"" + after;
}

// Each expected line longer than a line can be is held against the line the run wrote in its
// place (actual, the same count of lines): that one must be the expected line with a stretch of
// its middle given way to "[... N characters cut ...]", N the stretch's length, and fit. Such a
// line is then taken as it was written; any other is left for the exact comparison to judge.
std::string MatchCuts(const std::string& expected, const std::vector<std::string>& actual,
                      std::vector<std::string>& broken) {
  std::string matched;
  std::size_t index = 0;
  std::size_t start = 0;
  while (start < expected.size()) {
    std::size_t end = expected.find('\n', start);
    if (end == std::string::npos) end = expected.size();
    const std::string line = expected.substr(start, end - start);
    std::string kept = line;
    if (line.size() > kLongestLine + 1 && index < actual.size()) {
      const std::string& got = actual[index];
      const std::size_t note = got.find("[... ");
      const std::size_t note_end = got.find(" characters cut ...]", note);
      bool fits = note != std::string::npos && note_end != std::string::npos &&
                  got.size() <= kLongestLine + 1;
      if (fits) {
        const std::size_t cut = std::strtoul(got.c_str() + note + 5, nullptr, 10);
        const std::size_t tail_start = note_end + std::strlen(" characters cut ...]");
        const std::size_t tail = got.size() - tail_start;
        fits = note + cut + tail == line.size() && line.compare(0, note, got, 0, note) == 0 &&
               line.compare(line.size() - tail, tail, got, tail_start, tail) == 0;
      }
      if (fits) {
        kept = got;
      } else {
        broken.push_back("a line too long to keep whole is not cut in its middle: " + got);
      }
    }
    matched += kept + (end < expected.size() ? "\n" : "");
    ++index;
    start = end + 1;
  }
  return matched;
}

// The lines of a deleted earlier script that a run whose script holds the written lines names,
// in the order met, from how the script was built: each line read whole (all of them when the
// script is shorter than what is read of it; otherwise those whose line feed is within it),
// compared with its line end aside, once, unless it shows as nothing but spaces.
std::string EarlierLinesGone(const Expectations& expect, const std::vector<std::string>& written) {
  const bool cut = expect.old_content.size() > kEarlierScriptReadBytes;
  std::vector<std::string> named;
  std::string lines;
  std::size_t offset = 0;
  for (const auto& [text, line_end] : expect.old_lines) {
    offset += text.size() + line_end.size();
    const bool whole = !cut || (!line_end.empty() && offset <= kEarlierScriptReadBytes);
    if (!whole) break;
    std::string body = text;
    if (line_end == "\n" || line_end.empty()) {
      if (!body.empty() && body.back() == '\r') body.pop_back();
    }
    const bool blank = std::all_of(body.begin(), body.end(), [](char c) {
      return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F;
    });
    if (blank || std::count(written.begin(), written.end(), body) > 0 ||
        std::count(named.begin(), named.end(), body) > 0) {
      continue;
    }
    named.push_back(body);
    lines += Quoted("The earlier restart script's line ", body,
                    " is gone: the script was deleted and this run did not write that line "
                    "again. Run it by hand if it is still needed.") +
             "\n";
  }
  return lines;
}

// Lines as an event's insert holds them: each line's text, CR LF between them, none after the last.
std::string EventLines(const std::string& text) {
  std::string joined;
  std::string line;
  for (char c : text) {
    if (c == '\r') continue;
    if (c != '\n') {
      line += c;
      continue;
    }
    joined += (joined.empty() ? "" : "\r\n") + line;
    line.clear();
  }
  return joined + (line.empty() ? "" : (joined.empty() ? "" : "\r\n") + line);
}

// An 8-bit text as the event record keeps it: each line as above, in UTF-8 through the code page,
// a '%' as U+FF05.
std::string Recorded(const std::string& text) {
  std::string recorded;
  for (char c : sim::Utf8OfCodePage(EventLines(text))) {
    recorded += c == '%' ? std::string("\xEF\xBC\x85") : std::string(1, c);
  }
  return recorded;
}

// A line of the record as standard error had it, 8-bit.
std::string AsSaid(const std::string& recorded) {
  std::string text = recorded;
  for (std::size_t at = text.find("\xEF\xBC\x85"); at != std::string::npos;
       at = text.find("\xEF\xBC\x85", at)) {
    text.replace(at, 3, "%");
  }
  return sim::CodePageOfUtf8(text);
}

// A kept earlier script as it stands before this run's lines: each line kivstop writes starts a
// line of the file, so one that does not end in a line feed gets a CR LF first; so does one whose
// last byte cannot be read (its read fails), as the run cannot tell.
std::string KeptBefore(const std::string& old, bool lines_follow, bool unreadable) {
  return lines_follow && !old.empty() && (old.back() != '\n' || unreadable) ? old + "\r\n" : old;
}

// Checks one finished (or interrupted) run; returns the broken invariants, empty when all hold.
std::vector<std::string> CheckRun(int exit_status, bool interrupted, const Expectations& expect) {
  std::vector<std::string> broken;
  auto check = [&](bool holds, const std::string& what) {
    if (!holds) broken.push_back(what);
  };
  const sim::World& w = sim::world();

  check(!w.calls.empty() && w.calls[0] == "stderr" && w.standard_error.rfind(kNotice, 0) == 0,
        "the notice comes first");
  check(w.open_handles == 0 || interrupted, std::to_string(w.open_handles) + " handles left open");
  // Only the world's own moment cuts a run short: asked to close, the console kivstop runs in
  // would end it too.
  check(!interrupted || w.interrupt_at_ms >= 0, "the run ended early");
  if (w.console_window >= 0) {
    check(w.windows[static_cast<std::size_t>(w.console_window)].received.empty(),
          "the console kivstop runs in was sent a message");
  }
  for (const std::string& m : w.misuse) check(false, m);
  for (const auto& [name, mutex] : w.mutexes) {
    check(mutex.owned == 0 || interrupted, name + " is still owned");
  }

  // Another run under way: the notice and one line, and nothing touched but the mutexes.
  if (expect.other_run) {
    const std::string line =
        "Another kivstop run is under way on this machine: this run closed no window, deleted no "
        "restart script and stopped no service. Wait for that run to end before upgrading.\n";
    if (w.console_width == 0) {
      check(w.standard_error == kNotice + line.substr(0, line.size() - 1) + "\r\n",
            "standard error is \"" + w.standard_error + "\"");
    } else {
      const std::string expected_screen =
          sim::WideScreenOf("Stopping Kiv Messaging Suite services...\n" + sim::Utf8OfCodePage(line),
                            w.console_width);
      check(sim::Screen() == expected_screen, "the console shows\n" + sim::Screen());
    }
    for (const std::string& call : w.calls) {
      check(call == "stderr" || call == "GetConsoleMode" || call == "WriteConsoleW" ||
                call.rfind("CreateMutex ", 0) == 0 ||
                call.rfind("OpenMutex ", 0) == 0 || call.rfind("WaitForSingleObject ", 0) == 0 ||
                call == "CloseHandle " + kGlobalMutex || call == "CloseHandle " + kLocalMutex ||
                call == "RegisterEventSource kivstop" || call == "ReportEventW 1003" ||
                call == "DeregisterEventSource",
            "with another run under way: " + call);
    }
    // One warning, with what standard error had; no registration.
    check(w.events.size() == 1 && w.events[0].id == kEventAnotherRunUnderWay &&
              w.events[0].type == platform::kEventWarning &&
              w.events[0].strings == std::vector<std::string>{Recorded(kNotice + line)},
          "with another run under way, the events are not the one warning");
    check(w.files == expect.files_before, "a file changed with another run under way");
    for (const sim::Window& win : w.windows) check(win.received.empty(), "a window got a message");
    return broken;
  }
  if (expect.guarded && !interrupted) {
    // Taken before anything else, released and closed after everything else.
    const int first = sim::FirstCall("WaitForSingleObject ");
    bool first_things_first = first >= 0;
    for (int i = 0; i < first; ++i) {
      const std::string& call = w.calls[static_cast<std::size_t>(i)];
      first_things_first = first_things_first &&
                           (call == "stderr" || call == "GetConsoleMode" ||
                            call.rfind("CreateMutex ", 0) == 0 || call.rfind("OpenMutex ", 0) == 0);
    }
    const std::size_t n = w.calls.size();
    check(first_things_first && n >= 2 && w.calls[n - 2].rfind("ReleaseMutex ", 0) == 0 &&
              w.calls[n - 1].rfind("CloseHandle ", 0) == 0 &&
              w.calls[n - 1].find("GatewayShutdown") != std::string::npos,
          "the mutex is not held from the start to the end");
  }
  check(sim::CountCalls("ReleaseMutex ") == (expect.guarded ? 1 : 0) || interrupted,
        "released " + std::to_string(sim::CountCalls("ReleaseMutex ")) + " times");

  const auto faults_it = w.file_faults.find(expect.script);
  const sim::FileFaults faults =
      faults_it == w.file_faults.end() ? sim::FileFaults{} : faults_it->second;
  const bool kept_old = expect.old_script && faults.undeletable;
  const bool deleted_old = expect.old_script && !faults.undeletable;
  const bool old_read = deleted_old && !faults.unreadable && !faults.read_fails;
  const bool lines_lost = expect.script.empty() || faults.open_fails || faults.seek_fails ||
                          faults.write_fails || faults.short_by > 0 || expect.folder_in_the_way;

  // Nothing outside the executable's folder, and nothing but the script inside it.
  for (const std::string& call : w.calls) {
    for (const char* op :
         {"DeleteFileW ", "CreateFileW ", "CreateFileW(read) ", "GetFileAttributesW "}) {
      if (call.rfind(op, 0) == 0)
        check(call.substr(std::string(op).size()) == expect.script, "touched: " + call);
    }
  }
  for (const auto& [path, content] : expect.other_files) {
    const auto file = w.files.find(path);
    check(file != w.files.end() && file->second == content, "changed: " + path);
  }

  // The run's beginning is in the event log as soon as it is under way, with the executable's
  // path when it could be read whole.
  const bool path_known = !w.executable_path_fails && w.executable_path.size() < platform::kMaxPath;
  check(!w.events.empty() && w.events[0].id == kEventRunBegan &&
            w.events[0].type == platform::kEventInformation && w.events[0].strings.size() == 3 &&
            w.events[0].strings[1] == (path_known ? w.executable_path : "an unknown path"),
        "the first event is not the run's beginning");
  if (interrupted) {
    // Cut short, a run leaves its beginning alone in the event log.
    check(w.events.size() == 1, std::to_string(w.events.size()) + " events of a run cut short");
    // Every service the run began to stop has its line in the script already.
    if (lines_lost) return broken;
    std::string begun;
    for (const char* name : kServiceNames) {
      auto it = w.services.find(name);
      if (it != w.services.end() && it->second.stop_controls > 0)
        begun += std::string("net start ") + name + "\r\n";
    }
    const auto file = w.files.find(expect.script);
    const std::string script = file == w.files.end() ? "" : file->second;
    // A kept script that does not end a line gets a line end before this run's first line.
    const std::string old = KeptBefore(kept_old ? expect.old_content : "", !begun.empty(),
                                       faults.read_fails);
    check(script.rfind(old + begun, 0) == 0,
          "cut short, the script holds \"" + script + "\", not \"" + old + begun + "\" first");
    return broken;
  }

  check(exit_status == 0, "exit status is " + std::to_string(exit_status));

  long long bound = 0;
  for (std::size_t i = 0; i < w.windows.size(); ++i) {
    if (expect.window_matches[i]) bound += 4 * (3 * kSendBoundMs + 2 * kSettleMs);
  }
  for (bool running : expect.running_when_probed) bound += running ? kStopWaitMs : 0;
  check(w.now_ms <= bound,
        "took " + std::to_string(w.now_ms) + " ms, bound " + std::to_string(bound));

  // Windows: only the gateway's are sent anything, and each gets what its behaviour calls for.
  // Those still open when the sweeps end are named then, in the order they were first met.
  int closed = 0;
  std::string left_open;
  for (std::size_t i = 0; i < w.windows.size(); ++i) {
    const sim::Window& win = w.windows[i];
    std::vector<std::string> expected;
    bool stays = false;
    if (expect.window_matches[i]) {
      switch (win.behaviour) {
        case WindowBehaviour::kClosesOnClose:
        case WindowBehaviour::kClosesAfterDelay:
          expected = {"WM_CLOSE"};
          break;
        case WindowBehaviour::kClosesOnCancel:
          expected = {"WM_CLOSE", "WM_COMMAND 2"};
          break;
        case WindowBehaviour::kIgnoresEverything:
          for (int pass = 0; pass < 4; ++pass) {
            expected.insert(expected.end(), {"WM_CLOSE", "WM_COMMAND 2", "WM_COMMAND 7"});
          }
          stays = true;
          break;
        case WindowBehaviour::kNeverProcesses:
        case WindowBehaviour::kHigherIntegrity:
        case WindowBehaviour::kOwnConsole:  // never sent anything
          stays = true;
          break;
        case WindowBehaviour::kVanishesAfterTitle:
          break;
      }
      if (stays) {
        left_open += WindowLeftOpenLine(win, static_cast<long long>(i) == w.console_window);
      } else {
        ++closed;
      }
    }
    check(win.received == expected, "window #" + std::to_string(i + 1) + " received " +
                                        std::to_string(win.received.size()) + " messages");
  }

  // Services: stopped exactly when running at the probe; each failure named in the order met.
  const bool manager_refused = w.platform_family == platform::kPlatformFamilyNt &&
                               !w.version_query_fails && w.manager_refused;
  std::string lines;
  std::string failures;
  std::string outcomes;
  std::vector<std::string> written;
  // Named when the earlier script is dealt with, before any service is looked at.
  std::string script_lines_first;
  if (kept_old) {
    script_lines_first = "The earlier restart script " + expect.script +
                         " could not be deleted: its old lines stay, ahead of any this run adds, "
                         "and would run first. Check the script before running it.\n";
  } else if (deleted_old && !old_read) {
    script_lines_first = "The earlier restart script " + expect.script +
                         " was deleted unread: any line of it that this run did not write again "
                         "is gone.\n";
  } else if (deleted_old && expect.old_content.size() > kEarlierScriptReadBytes) {
    script_lines_first = "The earlier restart script " + expect.script +
                         " was not read to its end (kivstop reads its first 1024 bytes): any line "
                         "not wholly within them was deleted unseen.\n";
  }
  if (w.version_query_fails) {
    failures +=
        "Could not tell which Windows this is (the version query failed): no gateway service was "
        "checked or stopped. Check them by hand (sc.exe query KivCore, sc.exe query KivMedia) and "
        "stop those that run.\n";
  }
  if (manager_refused) {
    failures +=
        "Could not open the service control manager with full access: no gateway service was "
        "checked or stopped. Run kivstop elevated (as administrator).\n";
  }
  std::string started_again;  // named when the last service is done
  for (int i = 0; i < 2; ++i) {
    const std::string name = kServiceNames[i];
    auto it = w.services.find(name);
    const int controls = it == w.services.end() ? 0 : it->second.stop_controls;
    check(controls == (expect.running_when_probed[i] ? 1 : 0),
          name + " got " + std::to_string(controls) + " stop controls");
    if (!expect.running_when_probed[i]) {
      const auto [line, outcome] = WhyNotRunning(w, name);
      if (!line.empty()) failures += line + "\n";
      outcomes += "Service " + name + ": " + outcome + "\n";
      continue;
    }
    if (lines_lost) {
      failures += "Could not write \"net start " + name + "\"" +
                  (expect.script.empty() ? ": no restart script path" : " to " + expect.script) +
                  "\n";
    } else {
      lines += "    net start " + name + "\n";
      written.push_back("net start " + name);
    }
    // The stop control: refused while services that depend on it are not stopped, or for the
    // service's own reason.
    const sim::Service& s = it->second;
    const std::vector<std::string>& dependents = expect.active_dependents[i];
    const unsigned long control_error =
        !dependents.empty() ? platform::kErrorDependentServicesRunning : s.control_error;
    std::string refused;
    if (control_error == platform::kErrorDependentServicesRunning) {
      std::string names;
      for (const std::string& dependent : dependents) {
        std::string shown = dependent;
        std::replace(shown.begin(), shown.end(), '\t', ' ');
        names += (names.empty() ? "" : ", ") + shown;
      }
      refused = "services that depend on it are running (" + names + "). Stop them first, then " +
                name + ".";
    } else if (control_error == platform::kErrorServiceCannotAcceptControl) {
      refused = "it cannot accept the control now.";
    } else if (control_error != 0) {
      refused = ErrorText(w, control_error) + ".";
    }
    if (!refused.empty()) {
      failures += "Service " + name + " did not take the stop control: " + refused + "\n";
    }
    std::string state_left;
    int polls = 0;
    switch (ExpectedStop(s, control_error == 0, &state_left, &polls)) {
      case Stop::kStopped: {
        // Looked at once more when the last service is done (the run's last moment): named if
        // started again since, unless that query fails.
        const bool query_fails = s.failing_query > 0 && 1 + polls + 1 >= s.failing_query;
        const unsigned long at_end = StateAfterStop(s, w.now_ms - s.stop_requested_at);
        if (!query_fails && at_end != platform::kServiceStopped && at_end != sim::kStopPending) {
          const std::string state = kStateNames.at(at_end);
          started_again += "Service " + name + " stopped, then was started again: it is " + state +
                           " now. Something starts it (a recovery action, a watchdog, another "
                           "tool); stop that, and the service, before the upgrade.\n";
          outcomes += "Service " + name + ": stopped, then started again (" + state + ")\n";
        } else {
          outcomes += "Service " + name + ": stopped\n";
        }
        break;
      }
      case Stop::kNotStopped:
        failures += "Service " + name + " did not stop within 120 seconds; it was left " +
                    state_left + "\n";
        outcomes += "Service " + name + ": NOT stopped" +
                    (refused.empty() ? "" : " (it did not take the stop control)") + "\n";
        break;
      case Stop::kUnreadable:
        failures +=
            "Service " + name + " was not seen to stop: its state could no longer be read\n";
        outcomes += "Service " + name + ": NOT stopped" +
                    (refused.empty() ? "" : " (it did not take the stop control)") + "\n";
        break;
    }
  }
  failures += started_again;

  // Redirected, standard error holds the notice and the failures alone. On a console the same
  // lines stay on the screen, the status line leaves no trace, and the summary follows.
  // Windows still open come first, when the sweeps end; the earlier script's lines this run did
  // not write again come last, once all is written.
  failures = left_open + script_lines_first + failures +
             (old_read ? EarlierLinesGone(expect, written) : "");
  {
    // The lines the run wrote, as its end event keeps them word for word, the notice first.
    std::vector<std::string> said;
    if (w.events.size() == 2 && w.events[1].strings.size() == 2) {
      std::istringstream record(w.events[1].strings[1]);
      std::string line;
      std::getline(record, line);  // the notice
      while (std::getline(record, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        said.push_back(AsSaid(line));
      }
    }
    failures = MatchCuts(failures, said, broken);
  }
  std::string redirected = kNotice;
  for (char c : failures) redirected += c == '\n' ? std::string("\r\n") : std::string(1, c);
  // The end event: a warning exactly when standard error named something, with every line it had.
  check(w.events.size() == 2 &&
            w.events[1].id == (failures.empty() ? kEventRunEnded : kEventRunEndedNaming) &&
            w.events[1].type ==
                (failures.empty() ? platform::kEventInformation : platform::kEventWarning) &&
            w.events[1].strings.size() == 2 &&
            w.events[1].strings[1] == Recorded(kNotice + failures),
        "the run's end is not in the event log with what standard error had" +
            (w.events.size() == 2 && w.events[1].strings.size() == 2
                 ? ":\n" + w.events[1].strings[1] + "\ninstead of\n" + Recorded(kNotice + failures)
                 : std::string()));
  // What the run did, as the console's summary says it and the end event records it.
  const std::size_t met = static_cast<std::size_t>(
      std::count(expect.window_matches.begin(), expect.window_matches.end(), true));
  std::string summary = met == 0 ? "Windows: no gateway window was open\n"
                                 : "Windows: " + std::to_string(closed) + " closed, " +
                                       std::to_string(met - static_cast<std::size_t>(closed)) +
                                       " left open\n";
  summary += outcomes;
  const bool any_running = expect.running_when_probed[0] || expect.running_when_probed[1];
  if (kept_old) {
    summary +=
        "Restart script: " + expect.script + " (it still holds an earlier run's lines)\n" + lines;
  } else if (!lines.empty()) {
    summary += "Restart script: " + expect.script + "\n" + lines;
  } else if (any_running) {
    summary += "Restart script: not written (see above)\n";
  } else {
    summary += "Restart script: none, no service was stopped\n";
  }
  // The record then holds what the deleted earlier script held, as far as it was read.
  check(w.events.size() < 2 || w.events[1].strings.empty() ||
            w.events[1].strings[0].rfind(Recorded(summary), 0) == 0,
        "the end event's record does not begin with the summary");
  check(w.events.size() < 2 || w.events[1].strings.empty() ||
            (w.events[1].strings[0].find("\r\nEarlier restart script, deleted; it held:") !=
             std::string::npos) == old_read,
        "the end event's record and the deleted earlier script disagree");
  if (w.console_width == 0) {
    check(w.standard_error == redirected, "standard error is \"" + w.standard_error + "\"");
  } else {
    const std::string expected_screen = sim::WideScreenOf(
        "Stopping Kiv Messaging Suite services...\n" + sim::Utf8OfCodePage(failures + summary),
        w.console_width);
    check(sim::Screen() == expected_screen,
          "the console shows\n" + sim::Screen() + "\ninstead of\n" + expected_screen);
  }

  // The restart script.
  if (!expect.script.empty()) {
    const auto file = w.files.find(expect.script);
    const bool exists = file != w.files.end();
    std::string script_lines;
    for (int i = 0; i < 2; ++i) {
      if (expect.running_when_probed[i])
        script_lines += std::string("net start ") + kServiceNames[i] + "\r\n";
    }
    const std::string old = KeptBefore(kept_old ? expect.old_content : "", !script_lines.empty(),
                                       faults.read_fails);
    if (!lines_lost) {
      check(exists == (kept_old || !script_lines.empty()),
            "the script exists: " + std::to_string(exists));
      if (exists)
        check(file->second == old + script_lines, "the script holds \"" + file->second + "\"");
    } else if (exists) {
      const std::string& kept = kept_old ? expect.old_content : "";
      check(file->second.rfind(kept, 0) == 0, "the old content is kept in front");
      if (faults.short_by == 0)
        check(file->second == kept, "nothing is written after a failed open, seek or write");
    }
  }
  return broken;
}

std::uint64_t FromEnvironment(const char* name, std::uint64_t fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::strtoull(value, nullptr, 10) : fallback;
}

TEST(RandomWorlds, EveryRunEndsInTimeRecordsWhatItStoppedAndTouchesOnlyItsScript) {
  const bool single = std::getenv("KIVSTOP_WORLD") != nullptr;
  const std::uint64_t first = FromEnvironment("KIVSTOP_WORLD", 1);
  const std::uint64_t count = single ? 1 : FromEnvironment("KIVSTOP_WORLDS", 100000);
  int failures = 0;
  for (std::uint64_t number = first; number < first + count && failures < 5; ++number) {
    sim::Reset();
    std::ostringstream description;
    const Expectations expect = WorldBuilder(number).Build(description);
    int exit_status = -1;
    bool interrupted = false;
    try {
      exit_status = RunShutdownSequence();
    } catch (const sim::Interrupted&) {
      interrupted = true;
    }
    const std::vector<std::string> broken = CheckRun(exit_status, interrupted, expect);
    if (broken.empty()) continue;
    ++failures;
    std::ostringstream report;
    report << "world " << number << " (rerun alone with KIVSTOP_WORLD=" << number << "):\n"
           << description.str() << "broken:\n";
    for (const std::string& b : broken) report << "  " << b << "\n";
    ADD_FAILURE() << report.str();
  }
}

}  // namespace
