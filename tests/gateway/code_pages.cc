// Prints the code pages Windows gives programs here: the ANSI one, then the OEM one.
//
//   code_pages.exe   prints, for instance, "1252 437"
#include <windows.h>

#include <cstdio>

int main() {
  std::printf("%u %u\n", GetACP(), GetOEMCP());
  return 0;
}
