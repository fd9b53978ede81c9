#include "status/standard_error.h"

namespace {

using lines::Line;
using lines::Text;
using lines::WideLine;
using platform::WideChar;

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

// Where a line that stays may be broken on a console: at a space that follows a word (the spaces
// there are dropped), but not inside a quoted name nor inside a command, where that fits in a row,
// so that a command can be read, and copied, whole. A command runs from its first word to what
// ends it in the line's words: a comma, a semicolon, a closing parenthesis, an opening one after a
// space, a full stop or a colon before a space or at the line's end, or the line's end; quotes in
// it are passed over whole.
constexpr const char* kCommandWords[] = {"taskkill ", "tasklist ", "sc.exe ", "net start "};

bool StartsCommand(const WideChar* text, std::size_t length, std::size_t at) {
  if (at > 0 && text[at - 1] != u' ' && text[at - 1] != u'(') return false;
  for (const char* word : kCommandWords) {
    std::size_t i = 0;
    while (word[i] != '\0' && at + i < length && text[at + i] == static_cast<WideChar>(word[i])) {
      ++i;
    }
    if (word[i] == '\0') return true;
  }
  return false;
}

// The closing quote's index, or the line's last character's where there is none.
std::size_t ClosingQuote(const WideChar* text, std::size_t length, std::size_t opening) {
  std::size_t i = opening + 1;
  while (i < length && text[i] != u'"') ++i;
  return i < length ? i : length - 1;
}

std::size_t CommandEnd(const WideChar* text, std::size_t length, std::size_t start) {
  for (std::size_t i = start; i < length; ++i) {
    const WideChar c = text[i];
    if (c == u'"') {
      i = ClosingQuote(text, length, i);
      continue;
    }
    // A comma, a semicolon or a closing parenthesis; a full stop or a colon that ends a sentence;
    // a space before an opening parenthesis.
    const bool sentence_end = (c == u'.' || c == u':') && (i + 1 == length || text[i + 1] == u' ');
    const bool before_parenthesis = c == u' ' && i + 1 < length && text[i + 1] == u'(';
    if (c == u',' || c == u';' || c == u')' || sentence_end || before_parenthesis) return i;
  }
  return length;
}

void KeepWhole(bool* breakable, const WideChar* text, std::size_t from, std::size_t to,
               std::size_t row) {
  if (lines::ColumnsOf(text + from, to - from) > row) return;  // broken at its spaces, then
  for (std::size_t i = from; i < to; ++i) breakable[i] = false;
}

// The line in rows of at most `row` columns, each but the last ended with `row_end`. A word
// longer than a row is cut where the row ends (a surrogate pair never split).
template <std::size_t N>
void Wrap(const WideLine& line, std::size_t row, const char* row_end, Text<WideChar, N>& out) {
  const WideChar* text = line.text;
  const std::size_t length = line.length;
  static bool breakable[kTextCapacity];  // one run, one thread
  for (std::size_t i = 0; i < length; ++i) {
    breakable[i] = text[i] == u' ' && i > 0 && text[i - 1] != u' ';
  }
  for (std::size_t i = 0; i < length; ++i) {
    if (text[i] == u'"') {
      const std::size_t closing = ClosingQuote(text, length, i);
      KeepWhole(breakable, text, i, closing + 1, row);
      i = closing;
    } else if (StartsCommand(text, length, i)) {
      KeepWhole(breakable, text, i, CommandEnd(text, length, i), row);
    }
  }
  std::size_t start = 0;
  while (lines::ColumnsOf(text + start, length - start) > row) {
    std::size_t end = start;  // the last break the row can take, if any
    std::size_t used = 0;
    std::size_t i = start;
    for (; i < length && used + lines::Columns(text[i]) <= row; used += lines::Columns(text[i++])) {
      if (i > start && breakable[i]) end = i;
    }
    if (i < length && breakable[i]) end = i;
    std::size_t next = end;
    if (end == start) {  // a word longer than the row
      end = start + lines::Fitting(text + start, length - start, row);
      if (end == start) end = start + (lines::IsHighSurrogate(text[start]) ? 2 : 1);
      next = end;
    } else {
      while (next < length && text[next] == u' ') ++next;
    }
    lines::Append(out, text + start, end - start);
    lines::AppendAscii(out, row_end);
    start = next;
  }
  lines::Append(out, text + start, length - start);
}

// The line in rows, or, where a row has no room (a console one column wide), as it is.
template <std::size_t N>
void InRows(const WideLine& line, std::size_t row, const char* row_end, Text<WideChar, N>& out) {
  out = lines::Start<WideChar, N>("");
  if (row > 0) {
    Wrap(line, row, row_end, out);
  } else {
    lines::Append(out, line.text, line.length);
  }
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

// What follows a failure is a new step, which shows its own status. On a console the line is
// broken at word boundaries into rows the window's width holds (read again: it may have been
// resized), each ended where the console shows it, one column short of the width as the status
// line is, so that the console never breaks a word itself; redirected, it is written as it is.
void PrintLine(StandardError& out, const WideLine& line) {
  ClearStatusLine(out);
  (void)ReadRoom(out);
  const std::size_t room = out.console_width > 1 ? out.console_width - 1 : 0;  // a row's columns
  // Rows of at least one character, each with its end: the buffers hold the longest line.
  static Text<WideChar, 3 * kTextCapacity + 2> rows;  // large; one run, one thread
  const WideChar* text = line.text;
  std::size_t length = line.length;
  if (out.on_console) {
    InRows(line, room, "\r\n", rows);
    lines::AppendAscii(rows, "\r\n");
    if (platform::WriteConsoleText(rows.text, static_cast<unsigned long>(rows.length))) return;
    // Written 8-bit instead, its rows ended as the narrowed text's end is.
    InRows(line, room, "\n", rows);
    text = rows.text;
    length = rows.length;
  }
  // No UTF-16 unit takes more than three bytes in any code page (a surrogate pair four, for its
  // two), so the whole line fits, with its line end.
  static char bytes[3 * (3 * kTextCapacity + 2)];  // large; one run, one thread
  const unsigned long narrowed = platform::NarrowToCodePage(
      out.code_page, text, static_cast<unsigned long>(length), bytes, sizeof bytes - 2);
  bytes[narrowed] = '\n';
  bytes[narrowed + 1] = '\0';
  platform::WriteToStandardError(bytes);
}
