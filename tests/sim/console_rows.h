// How kivstop is to show its lines on a console, told independently of the code that does it:
// the tests' expectation of the rows a line is broken into.
#ifndef KIVSTOP_TESTS_SIM_CONSOLE_ROWS_H_
#define KIVSTOP_TESTS_SIM_CONSOLE_ROWS_H_

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

// Lines (UTF-8, one a line feed) as kivstop puts them on a console of the given width: each
// broken into rows of at most width - 1 columns (a character from U+1100 up counted two wide) at
// its spaces, a quoted name and a command (from taskkill, tasklist, sc.exe or net start to a
// comma, a semicolon, a closing parenthesis, a " (", a full stop or colon ending a sentence, or
// the line's end) kept on one row where they fit in one; a word wider than a row cut at its end.
// Give the result to sim::ScreenOf or sim::WideScreenOf for what the console then shows.
inline std::string Wrapped(const std::string& text, unsigned width) {
  if (width <= 1) return text;
  const std::size_t row = width - 1;
  struct Char {
    std::string bytes;
    std::size_t columns;
  };
  std::string out;
  std::size_t line_start = 0;
  while (true) {
    const std::size_t line_end = std::min(text.find('\n', line_start), text.size());
    std::vector<Char> line;
    for (std::size_t i = line_start; i < line_end;) {
      const unsigned char lead = static_cast<unsigned char>(text[i]);
      const std::size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
      const bool wide =
          (lead == 0xE1 && static_cast<unsigned char>(text[i + 1]) >= 0x84) || lead > 0xE1;
      line.push_back({text.substr(i, n), std::size_t{wide ? 2u : 1u}});
      i += n;
    }
    auto columns = [&](std::size_t from, std::size_t to) {
      std::size_t c = 0;
      for (std::size_t i = from; i < to; ++i) c += line[i].columns;
      return c;
    };
    auto at = [&](std::size_t i, const char* word) {
      for (std::size_t k = 0; word[k] != '\0'; ++k) {
        if (i + k >= line.size() || line[i + k].bytes != std::string(1, word[k])) return false;
      }
      return true;
    };
    std::vector<bool> can_break(line.size());
    for (std::size_t i = 1; i < line.size(); ++i) {
      can_break[i] = line[i].bytes == " " && line[i - 1].bytes != " ";
    }
    auto closing = [&](std::size_t open) {
      std::size_t i = open + 1;
      while (i < line.size() && line[i].bytes != "\"") ++i;
      return std::min(i, line.size() - 1);
    };
    auto keep = [&](std::size_t from, std::size_t to) {
      if (columns(from, to) > row) return;
      for (std::size_t i = from; i < to; ++i) can_break[i] = false;
    };
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (line[i].bytes == "\"") {
        const std::size_t close = closing(i);
        keep(i, close + 1);
        i = close;
        continue;
      }
      if (i > 0 && line[i - 1].bytes != " " && line[i - 1].bytes != "(") continue;
      if (!at(i, "taskkill ") && !at(i, "tasklist ") && !at(i, "sc.exe ") && !at(i, "net start ")) {
        continue;
      }
      std::size_t end = i;
      for (; end < line.size(); ++end) {
        const std::string& c = line[end].bytes;
        const bool sentence_end = end + 1 == line.size() || line[end + 1].bytes == " ";
        if (c == "\"")
          end = closing(end);
        else if (c == "," || c == ";" || c == ")")
          break;
        else if ((c == "." || c == ":") && sentence_end)
          break;
        else if (c == " " && end + 1 < line.size() && line[end + 1].bytes == "(")
          break;
      }
      keep(i, end);
    }
    std::size_t start = 0;
    while (columns(start, line.size()) > row) {
      std::size_t fit = start;
      while (fit < line.size() && columns(start, fit + 1) <= row) ++fit;
      std::size_t cut = fit;  // the last break within reach, or the row's end
      while (cut > start && !can_break[cut]) --cut;
      std::size_t next = cut;
      if (cut == start) {
        cut = next = std::max(fit, start + 1);
      } else {
        while (next < line.size() && line[next].bytes == " ") ++next;
      }
      for (std::size_t i = start; i < cut; ++i) out += line[i].bytes;
      out += "\n";
      start = next;
    }
    for (std::size_t i = start; i < line.size(); ++i) out += line[i].bytes;
    if (line_end == text.size()) return out;
    out += "\n";
    line_start = line_end + 1;
  }
}

#endif  // KIVSTOP_TESTS_SIM_CONSOLE_ROWS_H_
