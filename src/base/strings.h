// Small text helpers: UTF-8 decoding, Unicode white space, splitting and joining, ASCII case,
// and the double-quoted form of a text with escapes.
//
// Texts are byte strings that usually hold UTF-8; invalid bytes are never an error here, they
// decode as U+FFFD of size 1. Functions returning std::string_view return a part of their
// argument, valid as long as the argument's characters are. All functions are pure and safe
// from any number of threads.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace qev::base {

// The rune that stands for an invalid byte or code point.
inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

struct DecodedRune {
  char32_t rune;
  size_t size;  // bytes taken: 1 to 4; 0 only for an empty text
};

// The first rune of `text`: {kRuneError, 1} for an invalid or overlong sequence, a surrogate or
// a code point above kMaxRune; {kRuneError, 0} for an empty text.
DecodedRune DecodeRune(std::string_view text);
// The last rune of `text`, with the same rules.
DecodedRune DecodeLastRune(std::string_view text);
// Appends the UTF-8 form of `rune`; U+FFFD for a surrogate or a value above kMaxRune.
void AppendRune(std::string& out, char32_t rune);
// The number of runes in `text`, each invalid byte counting as one.
size_t RuneCount(std::string_view text);
bool ValidUTF8(std::string_view text);

// White space: ASCII blank, \t \n \v \f \r, U+0085, U+00A0 and the Unicode space separators.
bool IsSpace(char32_t rune);
// Printable: a letter, mark, number, punctuation or symbol, or the ASCII blank.
bool IsPrint(char32_t rune);

std::string_view TrimSpace(std::string_view text);
std::string_view TrimLeftSpace(std::string_view text);
std::string_view TrimRightSpace(std::string_view text);

// The parts of `text` between the separators: Split("a,b,", ",") is {"a", "b", ""}, Split("",
// ",") is {""}. An empty separator splits into single runes (invalid bytes one by one).
std::vector<std::string> Split(std::string_view text, std::string_view sep);
// The parts joined with `sep` between neighbours.
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
// The parts one after another: Concat({"[", Join(list, " "), "]"}). Use it where a sum would
// begin with a literal followed by a string made on the spot ("[" + Join(list, " ")): such a
// sum inserts the literal at the front of the new string, which GCC 12 in optimised builds takes
// for a copy between overlapping ranges (-Wrestrict).
std::string Concat(std::initializer_list<std::string_view> parts);

std::string ToLowerASCII(std::string_view text);
// Equal when ASCII letters are compared without regard to case; other bytes must match.
bool EqualFoldASCII(std::string_view a, std::string_view b);

// `text` between double quotes: \a \b \f \n \r \t \v \\ \" for those characters, \xNN for an
// invalid byte or another control character below U+0080, \uNNNN or \UNNNNNNNN for other runes
// that are not printable; printable runes, non-ASCII ones too, as they stand.
std::string Quote(std::string_view text);
void AppendQuote(std::string& out, std::string_view text);
// `rune` between single quotes with the same escapes (a single quote escaped instead of a
// double one); an invalid rune as U+FFFD.
void AppendQuoteRune(std::string& out, char32_t rune);

}  // namespace qev::base
