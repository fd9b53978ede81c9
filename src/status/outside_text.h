// Shaping text that comes from outside kivstop (a window's title, a service's name as the platform
// lists it, the system's text for an error, a line of an earlier script) before an operator reads
// it. Pure functions over fixed-size lines: nothing here touches the platform or allocates.
#ifndef KIVSTOP_STATUS_OUTSIDE_TEXT_H_
#define KIVSTOP_STATUS_OUTSIDE_TEXT_H_

#include <cstddef>

#include "status/text.h"

namespace outside {

using lines::Text;

constexpr std::size_t kUnlimited = static_cast<std::size_t>(-1);

// The names `sc query` shows for a service state, so an operator can look a state up where they
// already would; "unknown" for a value outside the platform's seven.
const char* StateName(unsigned long state);

// Control characters would move a console's cursor, and a zero (a control character too) would
// end the line early: from outside text they are shown as spaces.
template <typename C, std::size_t N>
void AppendScrubbed(Text<C, N>& line, const C* text, std::size_t count) {
  const std::size_t start = line.length;
  lines::Append(line, text, count);
  for (std::size_t i = start; i < line.length; ++i) {
    if (lines::IsControl(line.text[i])) line.text[i] = static_cast<C>(' ');
  }
}

// Outside text in double quotes, scrubbed, and cut short with "..." when it takes more than
// most_columns (the quotes aside).
template <typename C, std::size_t N>
void AppendQuoted(Text<C, N>& line, const C* text, std::size_t length, std::size_t most_columns) {
  std::size_t shown = length;
  if (most_columns != kUnlimited && lines::ColumnsOf(text, length) > most_columns) {
    shown = lines::Fitting(text, length, most_columns >= 3 ? most_columns - 3 : 0);
  }
  lines::AppendAscii(line, "\"");
  AppendScrubbed(line, text, shown);
  if (shown < length) lines::AppendAscii(line, "...");
  lines::AppendAscii(line, "\"");
}

// The system's text for an error, as FormatMessage gives it, loses its line end and its final
// full stop: it is set inside a sentence. Returns the length to keep.
std::size_t TrimSystemText(const char* text, std::size_t length);

// A restart line as an operator would type it: its length without the CR LF.
std::size_t CommandLength(const char* restart_line);

}  // namespace outside

#endif  // KIVSTOP_STATUS_OUTSIDE_TEXT_H_
