// Test helper: the files of this folder's testdata.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace qev::config::v1::test {

// The content of testdata/<name>, without a final line feed.
inline std::string ReadTestdata(const std::string& name) {
  std::ifstream in(std::filesystem::path(__FILE__).parent_path() / "testdata" / name);
  std::stringstream content;
  content << in.rdbuf();
  std::string text = content.str();
  if (text.ends_with('\n')) text.pop_back();
  return text;
}

}  // namespace qev::config::v1::test
