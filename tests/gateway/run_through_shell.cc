// Runs a program through cmd.exe /c, as an upgrade's updater runs a batch step, and waits for it.
//
//   run_through_shell.exe PROGRAM
//
// The program gets this process's standard handles. Exits with cmd.exe's status, or 2 if it could
// not be started.
#include <windows.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  char shell[MAX_PATH] = "";
  if (GetEnvironmentVariableA("ComSpec", shell, sizeof shell) == 0) return 2;
  // cmd.exe /c takes the rest of its line as the command: the program's path quoted, and the
  // whole quoted again, so that cmd keeps the inner quotes.
  char command_line[3 * MAX_PATH] = "";
  std::snprintf(command_line, sizeof command_line, "\"%s\" /c \"\"%s\"\"", shell, argv[1]);
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  if (!CreateProcessA(shell, command_line, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                      &process)) {
    return 2;
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 1;
  GetExitCodeProcess(process.hProcess, &status);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return static_cast<int>(status);
}
