#include "platform/ini/ini.h"

#include <gtest/gtest.h>

namespace qev::platform::ini {
namespace {

// Every section with its keys: "[name] k=v k2=v2 | [next] ...".
std::string Dump(const File& file) {
  std::string out;
  for (const auto& section : file.Sections()) {
    if (!out.empty()) out += " | ";
    out += "[" + section->Name() + "]";
    for (const auto& [key, value] : section->Keys()) out += " " + key + "=" + value;
  }
  return out;
}

TEST(IniTest, Reads) {
  struct Case {
    std::string content;
    std::string want;
  } cases[] = {
      {"", "[DEFAULT]"},
      {"\xEF\xBB\xBFtop = 1\r\n[common]\r\nserver_addr = 1.2.3.4\r\n",
       "[DEFAULT] top=1 | [common] server_addr=1.2.3.4"},
      {"# comment\n  ; comment\n\n[ common ] ; note\ntoken = abc ; not a comment # nor this\n",
       "[DEFAULT] | [common] token=abc ; not a comment # nor this"},
      {"[common]\npprof_enable\n  tls_enable  \n",
       "[DEFAULT] | [common] pprof_enable=true tls_enable=true"},
      {"[s]\na: b = c\nd = e: f\nurl = http://h:1/p\n",
       "[DEFAULT] | [s] a=b = c d=e: f url=http://h:1/p"},
      {"[s]\nq = \"quoted\"\nr = 'single'\nmixed = \"a'\nlone = \"\nspaced =   x  y  \n",
       "[DEFAULT] | [s] q=quoted r=single mixed=\"a' lone=\" spaced=x  y"},
      {"[range:web]\n[web_0]\n[Web_0]\n", "[DEFAULT] | [range:web] | [web_0] | [Web_0]"},
      {"[a]\nk = 1\nj = 2\n[b]\nx = y\n[a]\nk = 3\nHeader_X = v\n",
       "[DEFAULT] | [a] k=3 j=2 Header_X=v | [b] x=y"},
      {"[s]\nempty =\nk=v=w\n", "[DEFAULT] | [s] empty= k=v=w"},
  };
  for (const Case& c : cases) {
    ParseResult r = Parse(c.content);
    EXPECT_FALSE(r.err) << c.content << ": " << r.err.Text();
    EXPECT_EQ(Dump(r.file), c.want) << c.content;
  }
}

// Each malformed line is named by its number (counted as an editor counts them: comments, blank
// lines and a byte-order mark included) and what is wrong with it; what the lines before it gave
// stays readable, so that a caller can tell what the file was meant to be.
TEST(IniTest, Failures) {
  struct Case {
    std::string content;
    std::string want;
    std::string before;  // the sections read before the failing line
  } cases[] = {
      {"[common]\nserver_addr = x\n[abc\nk = v\n",
       R"(ini: line 3: unterminated section header (no "]"): "[abc")",
       "[DEFAULT] | [common] server_addr=x"},
      {"\xEF\xBB\xBF# c\r\n\r\n  [common\r\n",
       R"(ini: line 3: unterminated section header (no "]"): "[common")", "[DEFAULT]"},
      {"[", R"(ini: line 1: unterminated section header (no "]"): "[")", "[DEFAULT]"},
      {"[web] token = secret\n", R"(ini: line 1: text after the section header "[web]")",
       "[DEFAULT]"},
      {"[a]\n[b]]x\n", R"(ini: line 2: text after the section header "[b]]")", "[DEFAULT] | [a]"},
      {"\n[  ]\n", R"(ini: line 2: empty section name: "[  ]")", "[DEFAULT]"},
      {"[]", R"(ini: line 1: empty section name: "[]")", "[DEFAULT]"},
      // A value is never repeated: it may be a secret.
      {"[s]\n = secret\n", R"(ini: line 2: empty key name before "=")", "[DEFAULT] | [s]"},
      {"[s]\n: secret\n", R"(ini: line 2: empty key name before ":")", "[DEFAULT] | [s]"},
      // Control characters of a header are shown escaped.
      {"[a\x1b[2J\n", R"(ini: line 1: unterminated section header (no "]"): "[a\x1b[2J")",
       "[DEFAULT]"},
  };
  for (const Case& c : cases) {
    ParseResult r = Parse(c.content);
    EXPECT_EQ(r.err.Text(), c.want) << c.content;
    EXPECT_EQ(Dump(r.file), c.before) << c.content;
  }
}

TEST(IniTest, SectionsCanBeAddedAndChanged) {
  ParseResult r = Parse("[common]\nuser = a\n");
  ASSERT_FALSE(r.err);
  File& file = r.file;
  EXPECT_EQ(&file.GetOrAdd("common"), file.Find("common"));
  Section& web = file.GetOrAdd("web_0");
  web.Set("local_port", "6000");
  web.Set("local_port", "6001");
  EXPECT_EQ(Dump(file), "[DEFAULT] | [common] user=a | [web_0] local_port=6001");
  EXPECT_EQ(file.Find("nothing"), nullptr);
  EXPECT_EQ(web.Value("missing"), "");
  EXPECT_EQ(web.Find("missing"), nullptr);
}

}  // namespace
}  // namespace qev::platform::ini
