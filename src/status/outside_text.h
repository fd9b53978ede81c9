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

// What would move a console's cursor, end the line early or reorder what follows (IsScrubbed) is
// shown as a space.
template <typename C, std::size_t N>
void AppendScrubbed(Text<C, N>& line, const C* text, std::size_t count) {
  const std::size_t start = line.length;
  lines::Append(line, text, count);
  for (std::size_t i = start; i < line.length; ++i) {
    if (lines::IsScrubbed(line.text[i])) line.text[i] = static_cast<C>(' ');
  }
}

// A whole line scrubbed, as one widened from 8-bit text is: its outside parts may hold characters
// that only their wide form shows for what they are. kivstop's own words hold none of them.
template <typename C, std::size_t N>
void Scrub(Text<C, N>& line) {
  for (std::size_t i = 0; i < line.length; ++i) {
    if (lines::IsScrubbed(line.text[i])) line.text[i] = static_cast<C>(' ');
  }
}

// Within quotes a quote from outside is doubled, as cmd writes one within a quoted argument, so
// that no title can end its quotes early and add words of its own: two quotes in a row inside
// are one of the text's, and a quote alone ends it.
template <typename C>
std::size_t QuotedColumns(C c) {
  return c == static_cast<C>('"') ? 2 : lines::Columns(c);
}

// How many of the first count characters fit in the columns once quoted, a surrogate pair never
// split.
template <typename C>
std::size_t QuotedFitting(const C* text, std::size_t count, std::size_t columns) {
  std::size_t used = 0;
  std::size_t fit = 0;
  while (fit < count && used + QuotedColumns(text[fit]) <= columns) {
    used += QuotedColumns(text[fit++]);
  }
  if (fit < count && fit > 0 && lines::IsHighSurrogate(text[fit - 1])) --fit;
  return fit;
}

// Outside text in double quotes, scrubbed, each quote within it doubled, and cut short with "..."
// when it takes more than most_columns (the outer quotes aside).
template <typename C, std::size_t N>
void AppendQuoted(Text<C, N>& line, const C* text, std::size_t length, std::size_t most_columns) {
  std::size_t shown = length;
  if (most_columns != kUnlimited) {
    std::size_t columns = 0;
    for (std::size_t i = 0; i < length; ++i) columns += QuotedColumns(text[i]);
    if (columns > most_columns) {
      shown = QuotedFitting(text, length, most_columns >= 3 ? most_columns - 3 : 0);
    }
  }
  lines::AppendAscii(line, "\"");
  for (std::size_t i = 0; i < shown; ++i) {
    if (text[i] == static_cast<C>('"')) {
      lines::AppendAscii(line, "\"\"");
    } else {
      AppendScrubbed(line, text + i, 1);
    }
  }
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
