// Scanning and parsing: the text is cut into text pieces and actions (trim markers applied), each
// action into tokens, and the pieces are then built into a tree of ranges.
#include <algorithm>
#include <charconv>
#include <optional>

#include "base/format.h"
#include "base/strings.h"
#include "platform/template/ast.h"

namespace qev::platform::tmpl::internal {
namespace {

bool IsSpaceByte(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// ASCII only. Digits count as well, which is why a number has to be tested for before a name.
bool IsIdentByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// The value of a hexadecimal digit, or 99.
int DigitValue(char c) {
  // The 99 returned at the end is above both bases in use, so Unescape needs just one comparison
  // with the base to refuse a byte that is no digit at all and a digit too large for octal.
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

// The offset points into the whole template text, not into the action. A kField token has at least
// one name in its chain, a kDot token has none.
struct Token {
  enum class Kind { kIdent, kText, kNumber, kDot, kField, kVariable, kDeclare, kComma };
  Kind kind;
  size_t pos;
  std::string text;                 // kIdent, kText, kVariable (with "$")
  int64_t number = 0;               // kNumber
  std::vector<std::string> fields;  // kDot, kField, kVariable: the chain of names
};

// A piece of the template: text, or one action's tokens (comments leave no piece).
struct Piece {
  bool is_action = false;
  size_t pos = 0;
  std::string text;
  std::vector<Token> tokens;
};

// Makes a single pass from left to right. Closing delimiters are looked for between tokens, so a
// "}}" inside quoted text or a comment doesn't end the action.
class Scanner {
 public:
  Scanner(std::string_view name, std::string_view text) : name_(name), text_(text) {}

  base::Error Scan(std::vector<Piece>* pieces) {
    size_t pos = 0;
    bool trim_next = false;
    // After an action that ends the text, `pos` equals the size; one more round then finds no "{{"
    // and leaves through the break.
    while (pos <= text_.size()) {
      size_t open = text_.find("{{", pos);
      std::string_view text = text_.substr(pos, open == std::string_view::npos ? open : open - pos);
      // `trim_next` was set by the action before this text. Trimming both ends of a text that is
      // all blanks leaves it empty, and it then makes no piece.
      if (trim_next) text = TrimLeftSpaceBytes(text);
      // The marker needs a blank after the "-": "{{- 3}}" trims and prints 3, whereas "{{-3}}"
      // prints the number -3.
      bool trim_before = open != std::string_view::npos && open + 3 < text_.size() &&
                         text_[open + 2] == '-' && IsSpaceByte(text_[open + 3]);
      if (trim_before) text = TrimRightSpaceBytes(text);
      // The offset is that of the untrimmed text, so an error about this piece may point at blanks
      // that were cut off.
      if (!text.empty()) pieces->push_back({false, pos, std::string(text), {}});
      if (open == std::string_view::npos) break;
      Piece action{true, open, {}, {}};
      size_t end = 0;
      bool comment = false;
      if (base::Error err = ScanAction(open, trim_before ? open + 4 : open + 2, &action, &end,
                                       &trim_next, &comment)) {
        return err;
      }
      // A comment is dropped only after its scan, so its trim markers still act on the text on
      // both sides.
      if (!comment) pieces->push_back(std::move(action));
      pos = end;
    }
    return {};
  }

 private:
  static std::string_view TrimLeftSpaceBytes(std::string_view text) {
    while (!text.empty() && IsSpaceByte(text.front())) text.remove_prefix(1);
    return text;
  }
  static std::string_view TrimRightSpaceBytes(std::string_view text) {
    while (!text.empty() && IsSpaceByte(text.back())) text.remove_suffix(1);
    return text;
  }

  base::Error Fail(size_t pos, std::string message) const {
    return base::NewError(Location(name_, text_, pos, false) + ": " + message);
  }

  // Whether the action closes at `p`: "}}", or " -}}" with `trim` set. Sets `*after`.
  bool Closes(size_t p, bool* trim, size_t* after) const {
    if (text_.substr(p, 2) == "}}") {
      *trim = false;
      *after = p + 2;
      return true;
    }
    // The blank before "-}}" is required. In "{{ .N-}}" the "-" isn't part of a marker and
    // ScanToken refuses it.
    if (p > 0 && IsSpaceByte(text_[p - 1]) && text_.substr(p, 3) == "-}}") {
      *trim = true;
      *after = p + 3;
      return true;
    }
    return false;
  }

  base::Error ScanAction(size_t open, size_t p, Piece* action, size_t* after, bool* trim,
                         bool* comment) {
    while (p < text_.size() && IsSpaceByte(text_[p])) p++;
    *comment = text_.substr(p, 2) == "/*";
    if (*comment) {
      size_t close = text_.find("*/", p + 2);
      if (close == std::string_view::npos) return Fail(open, "unclosed comment");
      p = close + 2;
      while (p < text_.size() && IsSpaceByte(text_[p])) p++;
      if (!Closes(p, trim, after)) return Fail(open, "comment ends before closing delimiter");
      return {};
    }
    for (;;) {
      while (p < text_.size() && IsSpaceByte(text_[p])) p++;
      if (p >= text_.size()) return Fail(open, "unclosed action");
      // Tested before a token is read; otherwise the "-" of a trim marker would reach ScanToken
      // and be refused.
      if (Closes(p, trim, after)) return {};
      // The kind starts as kIdent, so the name branch of ScanToken sets the text alone.
      Token token{Token::Kind::kIdent, p, {}, 0, {}};
      if (base::Error err = ScanToken(&p, &token)) return err;
      action->tokens.push_back(std::move(token));
    }
  }

  // The names of a chain ".a.b" starting at `*p`.
  std::vector<std::string> ScanChain(size_t* p) const {
    std::vector<std::string> names;
    // A dot belongs to the chain only when a name byte follows. ".a.b" gives "a" and "b"; in ".a."
    // the last dot is left for a token of its own.
    while (*p + 1 < text_.size() && text_[*p] == '.' && IsIdentByte(text_[*p + 1])) {
      size_t start = ++*p;
      while (*p < text_.size() && IsIdentByte(text_[*p])) ++*p;
      names.emplace_back(text_.substr(start, *p - start));
    }
    return names;
  }

  // Needs `*p` to be inside the text, which ScanAction checks first. On success `*p` is past the
  // token, and by at least one byte, so the loop in ScanAction comes to an end.
  base::Error ScanToken(size_t* p, Token* token) {
    char c = text_[*p];
    size_t start = *p;
    if (c == '"' || c == '`') return ScanQuoted(p, token);
    if (c == '.') {
      token->fields = ScanChain(p);
      // ScanChain doesn't move for a lone dot, so it has to be stepped over here.
      if (token->fields.empty()) ++*p;
      token->kind = token->fields.empty() ? Token::Kind::kDot : Token::Kind::kField;
      return {};
    }
    if (c == '$') {
      ++*p;
      while (*p < text_.size() && IsIdentByte(text_[*p])) ++*p;
      token->kind = Token::Kind::kVariable;
      token->text = std::string(text_.substr(start, *p - start));
      token->fields = ScanChain(p);
      return {};
    }
    // A sign starts a number only with a digit right behind it. The name bytes that follow are
    // taken too, so "12abc" is one bad number and not the number 12 and a name.
    if (IsDigit(c) || ((c == '-' || c == '+') && *p + 1 < text_.size() && IsDigit(text_[*p + 1]))) {
      ++*p;
      while (*p < text_.size() && IsIdentByte(text_[*p])) ++*p;
      std::string_view digits = text_.substr(start, *p - start);
      // std::from_chars accepts a leading "-" but not a "+".
      if (digits[0] == '+') digits.remove_prefix(1);
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), token->number);
      // An overflow shows in `ec`, trailing letters in `end`: for "12abc" the conversion stops
      // after "12", short of the end.
      if (ec != std::errc() || end != digits.data() + digits.size()) {
        return Fail(start, base::Sprintf("bad number syntax: %q", text_.substr(start, *p - start)));
      }
      token->kind = Token::Kind::kNumber;
      return {};
    }
    if (IsIdentByte(c)) {
      while (*p < text_.size() && IsIdentByte(text_[*p])) ++*p;
      token->text = std::string(text_.substr(start, *p - start));
      return {};
    }
    if (text_.substr(*p, 2) == ":=") {
      *p += 2;
      token->kind = Token::Kind::kDeclare;
      return {};
    }
    if (c == ',') {
      ++*p;
      token->kind = Token::Kind::kComma;
      return {};
    }
    // Decodes the whole character, so that the message doesn't show a single byte of a longer
    // UTF-8 sequence.
    base::DecodedRune rune = base::DecodeRune(text_.substr(*p));
    std::string shown;
    base::AppendQuoteRune(shown, rune.rune);
    return Fail(start, "unexpected " + shown + " in command");
  }

  // Text in double quotes must end on its own line and has its escapes resolved; text in
  // backquotes may span lines and keeps backslashes as they are. Errors point at the opening
  // quote.
  base::Error ScanQuoted(size_t* p, Token* token) {
    size_t start = *p;
    char quote = text_[(*p)++];
    token->kind = Token::Kind::kText;
    for (;;) {
      if (*p >= text_.size() || (quote == '"' && text_[*p] == '\n')) {
        return Fail(start,
                    quote == '"' ? "unterminated quoted string" : "unterminated raw quoted string");
      }
      char c = text_[(*p)++];
      if (c == quote) return {};
      if (c != '\\' || quote == '`') {
        token->text += c;
        continue;
      }
      if (!Unescape(p, &token->text)) return Fail(start, "invalid syntax in quoted string");
    }
  }

  // One escape after a backslash, as in quoted text of the usual programming languages.
  bool Unescape(size_t* p, std::string* out) {
    if (*p >= text_.size()) return false;
    char c = text_[(*p)++];
    static constexpr std::string_view kSimple = "abfnrtv\\\"";
    // Runs parallel to kSimple: the character at an index there stands for the one at the same
    // index here, so both must change together.
    static constexpr std::string_view kMeaning = "\a\b\f\n\r\t\v\\\"";
    if (size_t i = kSimple.find(c); i != std::string_view::npos) {
      *out += kMeaning[i];
      return true;
    }
    int digits = c == 'x' ? 2 : c == 'u' ? 4 : c == 'U' ? 8 : 0;
    int base = 16;
    if (c >= '0' && c <= '7') {
      // The first octal digit is already consumed, so two more make the required three. For \101
      // the value goes 1, then 1 * 8 + 0 = 8, then 8 * 8 + 1 = 65, which is "A".
      digits = 2;
      base = 8;
    } else if (digits == 0) {
      return false;
    }
    uint32_t value = base == 8 ? static_cast<uint32_t>(c - '0') : 0;
    for (int i = 0; i < digits; i++, ++*p) {
      if (*p >= text_.size()) return false;
      int v = DigitValue(text_[*p]);
      if (v >= base) return false;
      // Eight hexadecimal digits, the longest form, just fit into 32 bits, so this can't overflow.
      value = value * static_cast<uint32_t>(base) + static_cast<uint32_t>(v);
    }
    if (c == 'x' || base == 8) {
      // Only octal can get here with more than a byte: \400 is 256 and is refused.
      if (value > 255) return false;
      *out += static_cast<char>(value);
    } else {
      // Beyond the last Unicode code point, or a surrogate half, which has no UTF-8 form.
      if (value > 0x10FFFF || (value >= 0xD800 && value < 0xE000)) return false;
      base::AppendRune(*out, value);
    }
    return true;
  }

  std::string_view name_;
  std::string_view text_;
};

// A recursive descent over the pieces. ParseList and ParseRange call each other and share the
// cursor `next_`, so each piece is consumed once, and `vars_`, which holds the names that may be
// used at the current place.
class Parser {
 public:
  Parser(std::string_view name, std::string_view text, const FuncMap& funcs, const Limits& limits,
         std::vector<Piece> pieces)
      : name_(name), text_(text), funcs_(funcs), limits_(limits), pieces_(std::move(pieces)) {}

  base::Error Parse(Tree* tree) {
    std::string ender;
    size_t ender_pos = 0;
    if (base::Error err = ParseList(&tree->nodes, 0, &ender, &ender_pos)) return err;
    // ParseList also stops at "end" and "else", and at the top level there is no range for them to
    // belong to.
    if (!ender.empty()) return Fail(ender_pos, "unexpected {{" + ender + "}}");
    return {};
  }

 private:
  base::Error Fail(size_t pos, std::string message) const {
    return base::NewError(Location(name_, text_, pos, false) + ": " + message);
  }

  // The keywords are tested as the first word of an action only. Elsewhere "range" is an ordinary
  // name, which ParseOperand refuses as an argument.
  static bool IsKeyword(const Token& t, std::string_view word) {
    return t.kind == Token::Kind::kIdent && t.text == word;
  }

  // Nodes up to the end of the input, or to an "end" or "else" action, named in `*ender`.
  base::Error ParseList(std::vector<Node>* nodes, int depth, std::string* ender,
                        size_t* ender_pos) {
    while (next_ < pieces_.size()) {
      Piece& piece = pieces_[next_++];
      if (!piece.is_action) {
        nodes->push_back({Node::Kind::kText, piece.pos, std::move(piece.text), {}, {}, {}, {}});
        continue;
      }
      const std::vector<Token>& tokens = piece.tokens;
      if (tokens.empty()) return Fail(piece.pos, "missing value for command");
      if (IsKeyword(tokens[0], "end") || IsKeyword(tokens[0], "else")) {
        if (tokens.size() > 1) return Fail(piece.pos, "unexpected tokens after " + tokens[0].text);
        *ender = tokens[0].text;
        *ender_pos = piece.pos;
        return {};
      }
      Node node;
      node.pos = piece.pos;
      if (IsKeyword(tokens[0], "range")) {
        // Tested before descending, so the bound also limits the recursion here and in the
        // executor. Depth starts at 0: with a bound of 2, ranges at depths 0 and 1 pass and a
        // third one fails.
        if (depth >= limits_.max_nesting) {
          return Fail(piece.pos,
                      base::Sprintf("range nesting deeper than %d", limits_.max_nesting));
        }
        if (base::Error err = ParseRange(piece, depth, &node)) return err;
      } else {
        node.kind = Node::Kind::kAction;
        if (base::Error err = ParseCommand(tokens, 0, piece.pos, &node.command)) return err;
      }
      nodes->push_back(std::move(node));
    }
    // An empty name means the end of the input. ParseRange reuses the string, so without this an
    // unfinished else body would still carry "else" and be reported as a second else.
    ender->clear();
    return {};
  }

  base::Error ParseRange(const Piece& piece, int depth, Node* node) {
    const std::vector<Token>& t = piece.tokens;
    node->kind = Node::Kind::kRange;
    size_t first = 1;
    // A bare "$" and a variable with fields can't be declared.
    auto is_var = [&](size_t i) {
      return i < t.size() && t[i].kind == Token::Kind::kVariable && t[i].fields.empty() &&
             t[i].text.size() > 1;
    };
    auto is = [&](size_t i, Token::Kind kind) { return i < t.size() && t[i].kind == kind; };
    // `first` is where the command begins: "range $p := seq" has it at token 3, "range $i, $p :=
    // seq" at token 5. Without a declaration it directly follows "range".
    if (is_var(1) && is(2, Token::Kind::kDeclare)) {
      node->vars = {t[1].text};
      first = 3;
    } else if (is_var(1) && is(2, Token::Kind::kComma) && is_var(3) &&
               is(4, Token::Kind::kDeclare)) {
      node->vars = {t[1].text, t[3].text};
      first = 5;
    }
    // Parsed before the new names are added, so in "range $x := $x" the second $x must come from
    // an outer range.
    if (base::Error err = ParseCommand(t, first, piece.pos, &node->command)) return err;
    size_t scope = vars_.size();
    vars_.insert(vars_.end(), node->vars.begin(), node->vars.end());
    std::string ender;
    size_t ender_pos = piece.pos;
    base::Error err = ParseList(&node->body, depth + 1, &ender, &ender_pos);
    // The else body may end with "end" only; a second "else" leaves the name set and fails below.
    if (!err && ender == "else") err = ParseList(&node->else_body, depth + 1, &ender, &ender_pos);
    vars_.resize(scope);
    if (err) return err;
    if (ender != "end") {
      return ender.empty() ? Fail(piece.pos, "unexpected EOF in range")
                           : Fail(ender_pos, "unexpected {{" + ender + "}} in range");
    }
    return {};
  }

  // The tokens from `first` on are a function with any number of arguments, or exactly one
  // operand, a rule the executor relies on. The function is resolved here, so an unknown name
  // fails before anything is rendered.
  base::Error ParseCommand(const std::vector<Token>& t, size_t first, size_t pos, Command* out) {
    if (first >= t.size()) return Fail(pos, "missing value for command");
    size_t i = first;
    if (t[i].kind == Token::Kind::kIdent) {
      auto fn = funcs_.find(t[i].text);
      if (fn == funcs_.end()) return Fail(pos, base::Sprintf("function %q not defined", t[i].text));
      out->function = t[i].text;
      // Points into the caller's map, which must outlive the tree.
      out->fn = &fn->second;
      i++;
    } else if (t.size() - first > 1) {
      return Fail(pos, "can't give argument to non-function");
    }
    for (; i < t.size(); i++) {
      Operand operand;
      if (base::Error err = ParseOperand(t[i], pos, &operand)) return err;
      out->args.push_back(std::move(operand));
    }
    return {};
  }

  base::Error ParseOperand(const Token& t, size_t pos, Operand* out) {
    switch (t.kind) {
      case Token::Kind::kText:
        out->kind = Operand::Kind::kText;
        out->text = t.text;
        return {};
      case Token::Kind::kNumber:
        out->kind = Operand::Kind::kNumber;
        out->number = t.number;
        return {};
      case Token::Kind::kDot:
      case Token::Kind::kField:
        // A lone dot and a field chain become the same kind of operand; for the dot the chain is
        // empty.
        out->kind = Operand::Kind::kDot;
        out->fields = t.fields;
        return {};
      case Token::Kind::kVariable:
        // "$" is the data itself and needs no declaration.
        if (t.text != "$" && std::find(vars_.begin(), vars_.end(), t.text) == vars_.end()) {
          return Fail(pos, base::Sprintf("undefined variable %q", t.text));
        }
        out->kind = Operand::Kind::kVariable;
        out->text = t.text;
        out->fields = t.fields;
        return {};
      case Token::Kind::kIdent:
        // A name is not an operand, so calls can't be nested as arguments.
        return Fail(pos, base::Sprintf("unexpected %q in operand", t.text));
      case Token::Kind::kDeclare:
        return Fail(pos, "unexpected \":=\" in operand");
      case Token::Kind::kComma:
        return Fail(pos, "unexpected \",\" in operand");
    }
    return Fail(pos, "bad operand");
  }

  std::string_view name_;
  std::string_view text_;
  const FuncMap& funcs_;
  const Limits& limits_;
  std::vector<Piece> pieces_;
  size_t next_ = 0;
  std::vector<std::string> vars_;  // declared variables in scope, innermost last
};

}  // namespace

std::string Location(std::string_view name, std::string_view text, size_t pos, bool with_column) {
  // An offset past the end is taken as the end.
  pos = std::min(pos, text.size());
  size_t line = 1 + static_cast<size_t>(std::count(text.begin(), text.begin() + pos, '\n'));
  std::string out = base::Sprintf("template: %s:%d", name, line);
  if (with_column) {
    // The search starts one byte before `pos`, so a line end at `pos` counts to the line it
    // closes. The test for 0 keeps `pos - 1` from wrapping around.
    size_t newline = pos == 0 ? std::string_view::npos : text.rfind('\n', pos - 1);
    size_t line_start = newline == std::string_view::npos ? 0 : newline + 1;
    // Counted in bytes from 1. In "ab\ncd {{ fail }}" the action is at offset 6 and its line
    // starts at 3, which gives column 4.
    out += base::Sprintf(":%d", pos - line_start + 1);
  }
  return out;
}

ParseResult Parse(std::string_view name, std::string_view text, const FuncMap& funcs,
                  const Limits& limits) {
  std::vector<Piece> pieces;
  ParseResult out;
  // The whole text is scanned before any parsing, so an unclosed action near the end is reported
  // ahead of an unknown function near the start.
  if ((out.err = Scanner(name, text).Scan(&pieces))) return out;
  // On an error the tree may hold the nodes read so far, so `err` has to be checked first.
  out.err = Parser(name, text, funcs, limits, std::move(pieces)).Parse(&out.tree);
  return out;
}

}  // namespace qev::platform::tmpl::internal
