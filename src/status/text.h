// Lines being put together for the operator, 8-bit or wide, in fixed-size buffers: nothing here
// allocates, and the executable carries no string code of the C++ library. Shared by the part
// that decides the words (status.cc) and the places that say them.
#ifndef KIVSTOP_STATUS_TEXT_H_
#define KIVSTOP_STATUS_TEXT_H_

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"

constexpr std::size_t kTextCapacity = 1024;  // the longest line kept, terminating zero included

namespace lines {

using platform::WideChar;

// ASCII letters' case aside, as the file system compares most names: only a to z fold.
inline WideChar AsciiUpper(WideChar c) {
  return c >= u'a' && c <= u'z' ? static_cast<WideChar>(c - u'a' + u'A') : c;
}
inline bool SameAsciiCaseAside(const WideChar* a, std::size_t a_length, const WideChar* b,
                               std::size_t b_length) {
  if (a_length != b_length) return false;
  for (std::size_t i = 0; i < a_length; ++i) {
    if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
  }
  return true;
}

// A line being put together, 8-bit or wide; whatever does not fit is dropped.
template <typename C, std::size_t N = kTextCapacity>
struct Text {
  C text[N];
  std::size_t length;
};
using Line = Text<char>;
using WideLine = Text<WideChar>;

template <typename C, std::size_t N>
void Append(Text<C, N>& line, const C* text, std::size_t count) {
  const std::size_t room = N - 1 - line.length;
  if (count > room) count = room;
  std::memcpy(line.text + line.length, text, count * sizeof(C));
  line.length += count;
  line.text[line.length] = C{};
}

inline void Append(Line& line, const char* text) { Append(line, text, std::strlen(text)); }

// kivstop's own words, in either kind of line.
template <typename C, std::size_t N>
void AppendAscii(Text<C, N>& line, const char* text) {
  for (; *text != '\0' && line.length < N - 1; ++text) {
    line.text[line.length++] = static_cast<C>(static_cast<unsigned char>(*text));
  }
  line.text[line.length] = C{};
}

template <typename C, std::size_t N>
void AppendNumber(Text<C, N>& line, long number) {
  char digits[24];
  if (std::snprintf(digits, sizeof digits, "%ld", number) > 0) AppendAscii(line, digits);
}

template <typename C = char, std::size_t N = kTextCapacity>
Text<C, N> Start(const char* text) {
  Text<C, N> line;
  line.length = 0;
  line.text[0] = C{};
  AppendAscii(line, text);
  return line;
}

// Console columns a character takes. An 8-bit byte takes one (a double-byte character's two bytes
// take two). A wide character from U+1100 up may be one an East Asian console shows two columns
// wide: it is counted as two, so that a line never reaches further than counted.
inline std::size_t Columns(char) { return 1; }
inline bool IsSurrogate(WideChar c) { return c >= 0xD800 && c <= 0xDFFF; }
inline bool IsHighSurrogate(WideChar c) { return c >= 0xD800 && c <= 0xDBFF; }
inline bool IsHighSurrogate(char) { return false; }
inline bool IsLowSurrogate(WideChar c) { return c >= 0xDC00 && c <= 0xDFFF; }
inline bool IsLowSurrogate(char) { return false; }
inline std::size_t Columns(WideChar c) { return c < 0x1100 || IsSurrogate(c) ? 1 : 2; }

// What outside text must not bring into a line, shown as a space instead: control characters,
// which would move a console's cursor or end the line early; the line and paragraph separators,
// which end a line where text is read by Unicode's rules (an event viewer, an editor); and the
// bidirectional marks, embeddings, overrides and isolates, which would show what follows them in
// another order than it is written (a title turning "exe.kiv" into "kiv.exe"). In 8-bit text
// only the control characters are known for what they are: the rest depend on the code page, and
// are scrubbed once the line is widened.
inline bool IsScrubbed(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7F;
}
inline bool IsScrubbed(WideChar c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) ||  // C0, DEL, C1
         c == 0x061C ||                           // ARABIC LETTER MARK
         c == 0x200E || c == 0x200F ||            // LEFT-TO-RIGHT and RIGHT-TO-LEFT MARK
         c == 0x2028 || c == 0x2029 ||            // LINE and PARAGRAPH SEPARATOR
         (c >= 0x202A && c <= 0x202E) ||          // embeddings, overrides and their end
         (c >= 0x2066 && c <= 0x2069);            // isolates and their end
}

// How many of the first count characters fit in the columns, a surrogate pair never split.
template <typename C>
std::size_t Fitting(const C* text, std::size_t count, std::size_t columns) {
  std::size_t used = 0;
  std::size_t fit = 0;
  while (fit < count && used + Columns(text[fit]) <= columns) used += Columns(text[fit++]);
  if (fit < count && fit > 0 && IsHighSurrogate(text[fit - 1])) --fit;
  return fit;
}

template <typename C>
std::size_t ColumnsOf(const C* text, std::size_t count) {
  std::size_t columns = 0;
  for (std::size_t i = 0; i < count; ++i) columns += Columns(text[i]);
  return columns;
}

template <typename C>
std::size_t LengthOf(const C* text) {
  std::size_t length = 0;
  while (text[length] != C{}) ++length;
  return length;
}

template <typename C, std::size_t N>
void CutToColumns(Text<C, N>& line, std::size_t columns) {
  line.length = Fitting(line.text, line.length, columns);
  line.text[line.length] = C{};
}

}  // namespace lines

#endif  // KIVSTOP_STATUS_TEXT_H_
