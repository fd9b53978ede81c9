#include "status/standard_error.h"

namespace {

using lines::Line;
using lines::Text;
using lines::WideLine;
using platform::WideChar;

constexpr std::size_t kNarrowedCapacity = 3 * kTextCapacity + 2;

// Room on a console line: one column short of the width, so that no line ever wraps.
std::size_t Room(const StandardError& out) {
  if (out.console_width <= 1) return 0;
  const std::size_t room = out.console_width - 1;
  return room < kTextCapacity - 1 ? room : kTextCapacity - 1;
}

template <std::size_t N>
void Write(const Text<char, N>& text) {
  platform::WriteToStandardError(text.text);
}

// A console shows wide text as it is, whatever its code page.
template <std::size_t N>
void Write(const Text<WideChar, N>& text) {
  (void)platform::WriteConsoleText(text.text, static_cast<unsigned long>(text.length));
}

// "\r", the text cut or padded with spaces to the given columns, and the end: in one piece.
template <typename C>
void WritePadded(const Text<C>& text, std::size_t columns, const char* end) {
  Text<C, kTextCapacity + 4> out = lines::Start<C, kTextCapacity + 4>("\r");  // end: "\r" at most
  const std::size_t fit = lines::Fitting(text.text, text.length, columns);
  lines::Append(out, text.text, fit);
  for (std::size_t used = lines::ColumnsOf(text.text, fit); used < columns; ++used) {
    lines::AppendAscii(out, " ");
  }
  lines::AppendAscii(out, end);
  Write(out);
}

template <typename C>
void Show(StandardError& out, const Text<C>& line, std::size_t room) {
  if (room == 0) return;
  out.status_line_shown = true;
  WritePadded(line, room, "\r");  // cut to the room, and covers what the last one left
}

}  // namespace

void OpenStandardError(StandardError& out, const char* notice) {
  platform::WriteToStandardError(notice);
  out.console_width = platform::StandardErrorConsoleWidth();
  out.on_console = out.console_width > 0;
  out.code_page = platform::ConsoleOutputCodePage();
  if (out.code_page == 0) out.code_page = platform::OemCodePage();
}

// The console's window may have been resized since the last write: its width is read again.
std::size_t ReadRoom(StandardError& out) {
  if (!out.on_console) return 0;
  out.console_width = platform::StandardErrorConsoleWidth();
  return Room(out);
}

void ShowStatusLine(StandardError& out, const Line& line, std::size_t room) {
  Show(out, line, room);
}

void ShowStatusLine(StandardError& out, const WideLine& line, std::size_t room) {
  Show(out, line, room);
}

void ClearStatusLine(StandardError& out) {
  if (!out.status_line_shown) return;
  out.status_line_shown = false;
  WritePadded(lines::Start(""), ReadRoom(out), "\r");
}

// What follows a failure is a new step, which shows its own status.
void PrintLine(StandardError& out, const WideLine& line) {
  ClearStatusLine(out);
  // A line fills at most its buffer: these have room for its end too, so it is never lost.
  if (out.on_console) {
    Text<WideChar, kTextCapacity + 2> text = lines::Start<WideChar, kTextCapacity + 2>("");
    lines::Append(text, line.text, line.length);
    lines::AppendAscii(text, "\r\n");
    if (platform::WriteConsoleText(text.text, static_cast<unsigned long>(text.length))) return;
  }
  // No UTF-16 unit takes more than three bytes in any code page (a surrogate pair four, for its
  // two), so the whole line fits, with its line end.
  static char bytes[kNarrowedCapacity];  // large; one run, one thread
  const unsigned long length =
      platform::NarrowToCodePage(out.code_page, line.text, static_cast<unsigned long>(line.length),
                                 bytes, kNarrowedCapacity - 1);
  bytes[length] = '\n';
  bytes[length + 1] = '\0';
  platform::WriteToStandardError(bytes);
}
