// Standard error as the operator reads it, kept the way ninja's line printer keeps its terminal.
// On a console: one status line rewritten in place, fitted to the window's width as it is at each
// write, and lines that stay above it. Redirected to a file or a pipe: the lines that stay and
// nothing else, each in the file the moment it is written. This place only says what it is
// given; the words are decided in status.cc.
#ifndef KIVSTOP_STATUS_STANDARD_ERROR_H_
#define KIVSTOP_STATUS_STANDARD_ERROR_H_

#include <cstddef>

#include "status/text.h"

struct StandardError {
  bool on_console = false;     // decided once, when the run starts
  unsigned console_width = 0;  // as last read: the console window can be resized during a run
  bool status_line_shown = false;
};

// Writes the notice, then asks, once, whether standard error is a console.
void OpenStandardError(StandardError& out, const char* notice);

// The columns a status line may take now, the console's width read again; 0: no status line
// (not a console, or one too narrow).
std::size_t ReadRoom(StandardError& out);

// Rewrites the status line (console only), cut to the room.
void ShowStatusLine(StandardError& out, const lines::Line& line, std::size_t room);
void ShowStatusLine(StandardError& out, const lines::WideLine& line, std::size_t room);
void ClearStatusLine(StandardError& out);

// A line that stays. On a console it takes the status line's place, and a line that names
// outside text may come as a console shows it (shown); redirected, the 8-bit line is written.
void PrintLine(StandardError& out, const lines::Line& line, const lines::WideLine* shown = nullptr);

#endif  // KIVSTOP_STATUS_STANDARD_ERROR_H_
