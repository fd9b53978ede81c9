// Outside text as an operator reads it: scrubbed of what would move a console's cursor, quoted,
// cut to fit without splitting a character, and the platform's values named as its tools name
// them.
#include "status/outside_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using platform::WideChar;

template <typename C>
std::basic_string<C> Quoted(const std::basic_string<C>& text, std::size_t most_columns) {
  lines::Text<C> line = lines::Start<C>("");
  outside::AppendQuoted(line, text.data(), text.size(), most_columns);
  return std::basic_string<C>(line.text, line.length);
}

TEST(OutsideTextTest, EightBitTextIsQuotedScrubbedAndCutWithDotsToItsColumns) {
  struct Row {
    const char* what;
    std::string text;
    std::size_t most_columns;
    std::string shown;
  };
  const Row rows[] = {
      {"as it is", "Kiv Picoport", 80, "\"Kiv Picoport\""},
      {"control characters, DEL and a zero as spaces", std::string("a\tb\x1b[2J\x7f\0z", 10), 80,
       "\"a b [2J  z\""},
      {"exactly as long as the room: whole", "12345678", 8, "\"12345678\""},
      {"one longer: cut to three less, then dots", "123456789", 8, "\"12345...\""},
      {"no limit", std::string(600, 'x'), outside::kUnlimited, "\"" + std::string(600, 'x') + "\""},
      {"high bytes are characters, not controls", "Kiv \xC9t\xE9", 80, "\"Kiv \xC9t\xE9\""},
  };
  for (const Row& row : rows) EXPECT_EQ(Quoted(row.text, row.most_columns), row.shown) << row.what;
}

TEST(OutsideTextTest, WideTextKeepsItsPairsWholeAndCountsWideCharactersAsTwoColumns) {
  struct Row {
    const char* what;
    std::u16string text;
    std::size_t most_columns;
    std::u16string shown;
  };
  const Row rows[] = {
      {"C1 controls as spaces, as C0 ones", u"a\u0085b\u009Bc\u00A0d", 80, u"\"a b c\u00A0d\""},
      {"a surrogate pair whole when it fits", u"ab\U0001F600", 80, u"\"ab\U0001F600\""},
      // Five columns before the dots: "abcd" and the pair's high half would fit, the pair would
      // not.
      {"a surrogate pair never split at the cut", u"abcd\U0001F600efgh", 8, u"\"abcd...\""},
      {"a character a console shows two columns wide counts as two",
       u"\u6F22\u5B57\u6F22\u5B57\u6F22", 8, u"\"\u6F22\u5B57...\""},
      {"from U+1100 on, the first of them", u"\u1100\u1100\u1100\u1100\u1100", 8,
       u"\"\u1100\u1100...\""},
      {"a surrogate pair takes the two columns its character may take, no more", u"ab\U0001F600", 4,
       u"\"ab\U0001F600\""},
  };
  for (const Row& row : rows) {
    EXPECT_TRUE(Quoted(row.text, row.most_columns) == row.shown) << row.what;
  }
}

// Outside text can neither end its line nor show its words in another order than they are
// written: the separators and every bidirectional control are spaces, as control characters are;
// the characters beside each range are kept.
TEST(OutsideTextTest, SeparatorsAndBidirectionalControlsAreScrubbedAndTheirNeighboursKept) {
  struct Row {
    const char* what;
    std::u16string text;
    std::u16string shown;
  };
  const Row rows[] = {
      {"line and paragraph separators", u"a\u2028b\u2029c", u"a b c"},
      {"the Arabic letter mark and the directional marks", u"\u061Ca\u200Eb\u200Fc",
       u" a b c"},
      {"embeddings and overrides, and their end: an override turns exe.kiv around",
       u"\u202A\u202B\u202C\u202D\u202Eexe.kiv", u"     exe.kiv"},
      {"isolates and their end", u"\u2066\u2067\u2068\u2069x", u"    x"},
      {"their neighbours are letters and spaces of their own",
       u"\u061B\u061D\u200D\u2010\u2027\u202F\u2065\u206A", u"\u061B\u061D\u200D\u2010\u2027\u202F\u2065\u206A"},
  };
  for (const Row& row : rows) {
    lines::Text<WideChar> line = lines::Start<WideChar>("");
    outside::AppendScrubbed(line, row.text.data(), row.text.size());
    EXPECT_TRUE(std::u16string(line.text, line.length) == row.shown) << row.what;
    // A whole line widened from 8-bit text is scrubbed alike.
    lines::Text<WideChar> whole = lines::Start<WideChar>("");
    lines::Append(whole, row.text.data(), row.text.size());
    outside::Scrub(whole);
    EXPECT_TRUE(std::u16string(whole.text, whole.length) == row.shown) << row.what;
  }
}

// A quote within quoted text is doubled, so that no title can close its quotes and go on in
// kivstop's voice; a doubled quote takes its two columns when the text is cut to fit.
TEST(OutsideTextTest, AQuoteWithinQuotedTextIsDoubledAndCountsTwoColumns) {
  struct Row {
    const char* what;
    std::string text;
    std::size_t most_columns;
    std::string shown;
  };
  const Row rows[] = {
      {"a title that would close its quotes",
       "Kiv\" is closed. Nothing else needs attention. \"", outside::kUnlimited,
       "\"Kiv\"\" is closed. Nothing else needs attention. \"\"\""},
      {"quotes alone", "\"\"", 80, "\"\"\"\"\"\""},
      {"cut: the doubled quote takes two of the five columns before the dots", "ab\"cdefgh", 8,
       "\"ab\"\"c...\""},
      {"cut before a quote that no longer fits whole", "abcd\"efgh", 8, "\"abcd...\""},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(Quoted(row.text, row.most_columns), row.shown) << row.what;
    std::u16string wide(row.text.begin(), row.text.end());
    std::u16string wide_shown(row.shown.begin(), row.shown.end());
    EXPECT_TRUE(Quoted(wide, row.most_columns) == wide_shown) << row.what;
  }
}

TEST(OutsideTextTest, StatesAreNamedAsScQueryNamesThemAndOthersAsUnknown) {
  const char* const names[] = {"unknown", "STOPPED",          "START_PENDING", "STOP_PENDING",
                               "RUNNING", "CONTINUE_PENDING", "PAUSE_PENDING", "PAUSED",
                               "unknown", "unknown"};
  const unsigned long states[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 0xFFFFFFFF};
  for (std::size_t i = 0; i < sizeof states / sizeof *states; ++i) {
    EXPECT_STREQ(outside::StateName(states[i]), names[i]) << states[i];
  }
}

TEST(OutsideTextTest, TheSystemsTextLosesItsLineEndAndFullStopAndACommandItsLineEnd) {
  struct Row {
    std::string text;
    std::string kept;
  };
  const Row system_texts[] = {
      {"Access is denied.\r\n", "Access is denied"},
      {"Version 2.1 of it.  \r\n", "Version 2.1 of it"},
      {"...\r\n", ""},
      {"", ""},
  };
  for (const Row& row : system_texts) {
    EXPECT_EQ(row.text.substr(0, outside::TrimSystemText(row.text.data(), row.text.size())),
              row.kept)
        << row.text;
  }
  const Row commands[] = {
      {"net start KivCore\r\n", "net start KivCore"},
      {"net start KivMedia\n", "net start KivMedia"},
      {"net start KivCore", "net start KivCore"},
      {"\r\n", ""},
  };
  for (const Row& row : commands) {
    EXPECT_EQ(row.text.substr(0, outside::CommandLength(row.text.c_str())), row.kept) << row.text;
  }
}

}  // namespace
