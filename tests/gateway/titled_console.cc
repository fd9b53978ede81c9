// Titles its console, as an upgrade script's `title` command would, then runs a program in it.
//
//   titled_console.exe TITLE PROGRAM
//
// Exits 3 if the console's window does not then bear the title, else with the program's status.
#include <windows.h>

#include <cstring>

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  // Wine makes the console's window when it is first asked for, and titles only a window it has.
  HWND console = GetConsoleWindow();
  if (!SetConsoleTitleA(argv[1])) return 3;
  char shown[500] = "";
  if (console == nullptr || GetWindowTextA(console, shown, sizeof shown) <= 0 ||
      std::strcmp(shown, argv[1]) != 0) {
    return 3;
  }
  char command_line[MAX_PATH + 2] = "\"";
  std::strncat(command_line, argv[2], MAX_PATH - 1);
  std::strcat(command_line, "\"");
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  if (!CreateProcessA(argv[2], command_line, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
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
