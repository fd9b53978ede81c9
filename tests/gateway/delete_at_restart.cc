// Leaves the delete of a file pending for the next restart, as an installer or an uninstaller does
// with a file it could not delete at once.
//
//   delete_at_restart.exe PATH [short]
//
// With "short", the delete is recorded through the file's short (8.3) path, as a program that
// holds a path in that form records it; the path recorded is written to standard output.
// Exits 0 once MoveFileExW has recorded it, 1 otherwise.
#include <windows.h>

#include <cstdio>
#include <cwchar>

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  const wchar_t* path = argv[1];
  wchar_t short_path[MAX_PATH];
  if (argc > 2 && std::wcscmp(argv[2], L"short") == 0) {
    const DWORD length = GetShortPathNameW(argv[1], short_path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return 1;
    path = short_path;
  }
  if (!MoveFileExW(path, nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) return 1;
  std::printf("%ls\n", path);
  return 0;
}
