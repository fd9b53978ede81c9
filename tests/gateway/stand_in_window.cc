// A stand-in for one of the gateway's desktop programs, for the end-to-end suite.
//
//   stand_in_window.exe TITLE MODE LOG [LIVE_MS]
//
// MODE: close   closes on the close request
//       soon    closes half a second after the close request (a program saving its work)
//       cancel  ignores the close request, closes on the command with parameter 2
//       ignore  ignores everything
//       hang    blocks forever inside the close request
//       tray    closes on the close request, but its process lives on, windowless, for LIVE_MS
//               milliseconds (until it is killed without LIVE_MS), as a program that goes on
//               in the notification area would
//
// LOG receives "ready" once the window exists, then one line per close request ("WM_CLOSE")
// and command ("WM_COMMAND <n>") in the order they arrive, and "destroyed" when it goes. LOG.pid
// receives the process's id before "ready" is written.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

enum class Mode { kClose, kSoon, kCancel, kIgnore, kHang, kTray };

constexpr UINT kSoonMs = 500;

Mode g_mode = Mode::kClose;
const char* g_log_path = nullptr;

void Log(const char* line) {
  // Opened per line so every entry is on disk even if the process is killed later.
  std::FILE* log = std::fopen(g_log_path, "ab");
  if (log == nullptr) return;
  std::fprintf(log, "%s\n", line);
  std::fclose(log);
}

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_CLOSE:
      Log("WM_CLOSE");
      if (g_mode == Mode::kClose || g_mode == Mode::kTray) DestroyWindow(window);
      if (g_mode == Mode::kHang) Sleep(INFINITE);
      if (g_mode == Mode::kSoon) SetTimer(window, 1, kSoonMs, nullptr);
      return 0;
    case WM_TIMER:
      KillTimer(window, 1);
      DestroyWindow(window);
      return 0;
    case WM_COMMAND: {
      char line[64];
      std::snprintf(line, sizeof line, "WM_COMMAND %u", static_cast<unsigned>(LOWORD(wparam)));
      Log(line);
      if (g_mode == Mode::kCancel && LOWORD(wparam) == IDCANCEL) DestroyWindow(window);
      return 0;
    }
    case WM_DESTROY:
      Log("destroyed");
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcA(window, message, wparam, lparam);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  const char* mode = argv[2];
  if (std::strcmp(mode, "close") == 0)
    g_mode = Mode::kClose;
  else if (std::strcmp(mode, "soon") == 0)
    g_mode = Mode::kSoon;
  else if (std::strcmp(mode, "cancel") == 0)
    g_mode = Mode::kCancel;
  else if (std::strcmp(mode, "ignore") == 0)
    g_mode = Mode::kIgnore;
  else if (std::strcmp(mode, "hang") == 0)
    g_mode = Mode::kHang;
  else if (std::strcmp(mode, "tray") == 0)
    g_mode = Mode::kTray;
  else
    return 2;
  g_log_path = argv[3];
  const DWORD live_ms =
      argc > 4 ? static_cast<DWORD>(std::strtoul(argv[4], nullptr, 10)) : INFINITE;

  char pid_path[MAX_PATH];
  const int length = std::snprintf(pid_path, sizeof pid_path, "%s.pid", g_log_path);
  if (length < 0 || length >= static_cast<int>(sizeof pid_path)) return 2;
  std::FILE* pid_file = std::fopen(pid_path, "wb");
  if (pid_file == nullptr) return 1;
  std::fprintf(pid_file, "%lu\n", GetCurrentProcessId());
  std::fclose(pid_file);

  WNDCLASSA window_class = {};
  window_class.lpfnWndProc = WindowProc;
  window_class.hInstance = GetModuleHandleA(nullptr);
  window_class.lpszClassName = "KivstopStandInWindow";
  if (!RegisterClassA(&window_class)) return 1;
  HWND window =
      CreateWindowA("KivstopStandInWindow", argv[1], WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                    CW_USEDEFAULT, 320, 200, nullptr, nullptr, window_class.hInstance, nullptr);
  if (window == nullptr) return 1;
  ShowWindow(window, SW_SHOWNORMAL);
  Log("ready");

  MSG message;
  while (GetMessageA(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageA(&message);
  }
  if (g_mode == Mode::kTray) Sleep(live_ms);
  return 0;
}
