// Standard error as the operator reads it, kept the way ninja's line printer keeps its terminal.
// On a console: one status line rewritten in place, fitted to the window's width as it is at each
// write, and lines that stay above it. Redirected to a file or a pipe: the lines that stay and
// nothing else, each in the file the moment it is written, in the output code page: the code page
// of the console the run is attached to, or, where it has none, the OEM code page. That is how
// PowerShell, `type` and `more` read a program's output, as the system's own console tools write
// it; the ANSI code page would show a path's non-ASCII letters as other letters there. This place
// only says what it is given; the words are decided in status.cc.
#ifndef KIVSTOP_STATUS_STANDARD_ERROR_H_
#define KIVSTOP_STATUS_STANDARD_ERROR_H_

#include <cstddef>

#include "status/text.h"

struct StandardError {
  bool on_console = false;     // decided once, when the run starts
  unsigned console_width = 0;  // as last read: the console window can be resized during a run
  bool status_line_shown = false;
  unsigned long code_page = 0;  // the output code page, decided once, when the run starts
};

// Writes the notice (ASCII: its bytes are the same in every code page), then asks, once, whether
// standard error is a console, and which code page 8-bit text is read in.
void OpenStandardError(StandardError& out, const char* notice);

// The columns a status line may take now, the console's width read again; 0: no status line
// (not a console, or one too narrow).
std::size_t ReadRoom(StandardError& out);

// Rewrites the status line (console only), cut to the room.
void ShowStatusLine(StandardError& out, const lines::Line& line, std::size_t room);
void ShowStatusLine(StandardError& out, const lines::WideLine& line, std::size_t room);
void ClearStatusLine(StandardError& out);

// A line that stays. On a console it takes the status line's place, as the console shows wide
// text; redirected (or where the console refuses wide text), in the output code page, where a
// character the code page lacks shows as '?'.
void PrintLine(StandardError& out, const lines::WideLine& line);

#endif  // KIVSTOP_STATUS_STANDARD_ERROR_H_
