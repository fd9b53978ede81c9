// Prints a path's short (8.3) form, as GetShortPathNameW gives it.
//
//   short_path.exe PATH
//
// Exits 0 once it is written to standard output, 1 where the system gives none.
#include <windows.h>

#include <cstdio>

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  wchar_t path[MAX_PATH];
  const DWORD length = GetShortPathNameW(argv[1], path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return 1;
  std::printf("%ls\n", path);
  return 0;
}
