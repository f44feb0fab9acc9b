// Text layout of the dashboard: display widths of runes in terminal columns, and the boxes drawn
// with line-drawing characters.
//
// Widths: 0 for U+200B, the marks of categories Mn and Me (the Thai vowel and tone marks above
// and below the line), the C0 controls and U+007F to U+009F; 2 for the wide ranges of
// `isWideRune` (East Asian scripts, full-width forms, emoji, and U+231A to U+23FF, so "⏱" counts
// two columns); 1 otherwise. A byte that is not valid UTF-8 counts as one U+FFFD. Widths, not
// bytes or runes, are what every function here measures.
//
// All functions are pure and safe from any number of tasks at once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"

namespace qev::launcher {

// True for the runes of the general categories Mn and Me (generated table).
bool IsZeroWidthMark(char32_t r);

bool isWideRune(char32_t r);
int runeWidth(char32_t r);
int visibleWidth(std::string_view text);

// The longest prefix of whole runes whose width is at most w (empty when w < 1); no ellipsis.
std::string truncateText(std::string_view text, int w);
// The text cut to w and centred in w columns: (w - width) / 2 blanks before, the rest after.
std::string centerText(std::string_view text, int w);
// The text cut to w, then blanks up to w.
std::string leftText(std::string_view text, int w);
// "┌", " title " (cut to w), "─" up to w columns, "┐": the top line of a box with w inner
// columns.
std::string topTitle(std::string_view title, int w);
// Three lines of a box of total width w with `text` centred in it.
std::vector<std::string> boxLines(std::string_view text, int w);
// Boxes side by side: for each line of the first box, that line of every box that has one,
// joined, then a line feed.
std::string joinBoxLines(const std::vector<std::vector<std::string>>& boxes);
// "%dh%02dm%02ds", "%dm%02ds" or "%ds" of the whole seconds of d; negative spans count as 0.
std::string formatDuration(base::Duration d);

}  // namespace qev::launcher
