/*
 * Measures text in terminal columns, then cuts, pads and frames it to a requested width.
 * Measurement builds up from single runes in runeWidth to whole strings in visibleWidth. The
 * padding functions cut with truncateText first and fill only the columns that the cut text leaves
 * free, and the box builders rest on these steps. Nothing is kept between calls, so no order of
 * calls matters.
 */
#include "internal/launcher/layout.h"

#include <chrono>

#include "base/format.h"
#include "base/strings.h"

namespace qev::launcher {
namespace {

// A count of zero or less gives an empty string, so callers can pass a width difference without
// checking its sign.
std::string Repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out.append(piece);
  return out;
}

}  // namespace

bool isWideRune(char32_t r) {
  return (r >= 0x1100 && r <= 0x115F) || r == 0x2329 || r == 0x232A ||
         (r >= 0x231A && r <= 0x23FF) || (r >= 0x2E80 && r <= 0xA4CF && r != 0x303F) ||
         (r >= 0xAC00 && r <= 0xD7A3) || (r >= 0xF900 && r <= 0xFAFF) ||
         (r >= 0xFE10 && r <= 0xFE19) || (r >= 0xFE30 && r <= 0xFE6F) ||
         (r >= 0xFF00 && r <= 0xFF60) || (r >= 0xFFE0 && r <= 0xFFE6) ||
         (r >= 0x1F000 && r <= 0x1FAFF) || (r >= 0x20000 && r <= 0x3FFFD);
}

int runeWidth(char32_t r) {
  // The zero-width cases must come first: some combining marks, such as U+3099, lie inside a range
  // that isWideRune accepts and would otherwise count as 2.
  if (r == 0x200B || r < 0x20 || (r >= 0x7F && r <= 0x9F) || IsZeroWidthMark(r)) return 0;
  return isWideRune(r) ? 2 : 1;
}

int visibleWidth(std::string_view text) {
  int w = 0;
  while (!text.empty()) {
    base::DecodedRune r = base::DecodeRune(text);
    w += runeWidth(r.rune);
    text.remove_prefix(r.size);
  }
  return w;
}

std::string truncateText(std::string_view text, int w) {
  if (w < 1) return "";
  if (visibleWidth(text) <= w) return std::string(text);
  size_t end = 0;
  int used = 0;
  while (end < text.size()) {
    base::DecodedRune r = base::DecodeRune(text.substr(end));
    // Zero-width marks still pass this test when the width is used up, so they stay with their
    // letter. With w = 1, a Thai letter sets used to 1, its marks add 0, and a following "a" would
    // make 2 and ends the loop.
    if (used + runeWidth(r.rune) > w) break;
    used += runeWidth(r.rune);
    end += r.size;
  }
  return std::string(text.substr(0, end));
}

std::string centerText(std::string_view text, int w) {
  std::string cut = truncateText(text, w);
  int width = visibleWidth(cut);
  // Also covers w of 0 or less, where the cut text is empty, so the blank counts below are never
  // negative. A cut can still leave a gap: two wide runes cut to 3 columns measure 2 and get one
  // blank after them.
  if (width >= w) return cut;
  int before = (w - width) / 2;
  return std::string(before, ' ') + cut + std::string(w - width - before, ' ');
}

std::string leftText(std::string_view text, int w) {
  std::string cut = truncateText(text, w);
  int width = visibleWidth(cut);
  return width >= w ? cut : cut + std::string(w - width, ' ');
}

std::string topTitle(std::string_view title, int w) {
  std::string t = base::Concat({" ", title, " "});
  // The blanks around the title are part of what is cut, so a long title loses its closing blank
  // first. Here w excludes the corners, making the line w + 2 columns, while boxLines counts them
  // in its w.
  if (visibleWidth(t) > w) t = truncateText(t, w);
  return "┌" + t + Repeat("─", w - visibleWidth(t)) + "┐";
}

std::vector<std::string> boxLines(std::string_view text, int w) {
  return {"┌" + Repeat("─", w - 2) + "┐", "│" + centerText(text, w - 2) + "│",
          "└" + Repeat("─", w - 2) + "┘"};
}

std::string joinBoxLines(const std::vector<std::vector<std::string>>& boxes) {
  std::string out;
  if (boxes.empty()) return out;
  for (size_t i = 0; i < boxes[0].size(); i++) {
    for (const auto& box : boxes) {
      // A box that has run out of lines adds nothing, not even blanks, so boxes to its right move
      // left on that line. Lines beyond the first box's height are dropped.
      if (i < box.size()) out += box[i];
    }
    out.push_back('\n');
  }
  return out;
}

std::string formatDuration(base::Duration d) {
  int64_t s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (s < 0) s = 0;
  // Hours are not carried into days: 90061 s gives h = 25, m = 1 and r = 1.
  int64_t h = s / 3600, m = (s % 3600) / 60, r = s % 60;
  if (h > 0) return base::Sprintf("%dh%02dm%02ds", h, m, r);
  if (m > 0) return base::Sprintf("%dm%02ds", m, r);
  return base::Sprintf("%ds", r);
}

}  // namespace qev::launcher
