// Leaves the delete of a file pending for the next restart, as an installer or an uninstaller does
// with a file it could not delete at once.
//
//   delete_at_restart.exe PATH
//
// Exits 0 once MoveFileExW has recorded it, 1 otherwise.
#include <windows.h>

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  return MoveFileExW(argv[1], nullptr, MOVEFILE_DELAY_UNTIL_REBOOT) ? 0 : 1;
}
