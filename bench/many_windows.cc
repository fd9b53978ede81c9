// Opens N unrelated top-level windows ("Document 1" ... "Document N") in one process, creates
// READY, and pumps messages until it is killed.
//
//   many_windows.exe N READY
#include <windows.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const long count = std::strtol(argv[1], nullptr, 10);
  WNDCLASSA window_class = {};
  window_class.lpfnWndProc = DefWindowProcA;
  window_class.hInstance = GetModuleHandleA(nullptr);
  window_class.lpszClassName = "KivstopBenchWindow";
  if (!RegisterClassA(&window_class)) return 1;
  for (long i = 1; i <= count; ++i) {
    char title[64];
    std::snprintf(title, sizeof title, "Document %ld", i);
    if (!CreateWindowA("KivstopBenchWindow", title, WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr,
                       nullptr, window_class.hInstance, nullptr)) {
      return 1;
    }
  }
  HANDLE ready = CreateFileA(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (ready == INVALID_HANDLE_VALUE) return 1;
  CloseHandle(ready);
  MSG message;
  while (GetMessageA(&message, nullptr, 0, 0) > 0) DispatchMessageA(&message);
  return 0;
}
