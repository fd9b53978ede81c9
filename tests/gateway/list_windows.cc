// Prints the title of every visible top-level window, one per line, for the demo.
#include <windows.h>

#include <cstdio>

namespace {

BOOL CALLBACK PrintTitle(HWND window, LPARAM) {
  char title[500] = "";
  if (IsWindowVisible(window) && GetWindowTextA(window, title, sizeof title) > 0) {
    std::printf("%s\n", title);
  }
  return TRUE;
}

}  // namespace

int main() {
  EnumWindows(PrintTitle, 0);
  return 0;
}
