/*
 * Reads the command line and the threads from /proc and the allocator's statistics from glibc.
 * Failures are not reported as errors: what cannot be opened or read gives an empty list, text or
 * field.
 */
#include <dirent.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>

#include "base/file.h"
#include "pkg/util/http/process_info.h"

namespace qev::util::http {

namespace {

// A line feed in a thread name would otherwise break the one-line-per-thread listing. The cast
// matters where char is signed: bytes from 0x80 up would be negative and be replaced too.
std::string printable(std::string text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return text;
}

// For "Name:\tqevc\n" and key "Name" the value begins at 6 and the line ends at 10, which gives
// "qevc". A missing key gives an empty text.
std::string statusLine(const std::string& status, const std::string& key) {
  size_t at = status.find(key + ":");
  if (at == std::string::npos) return {};
  size_t begin = status.find_first_not_of(" \t", at + key.size() + 1);
  size_t end = status.find('\n', at);
  if (begin == std::string::npos || begin > end) return {};
  return status.substr(begin, end - begin);
}

}  // namespace

std::vector<std::string> CommandLine() {
  std::vector<std::string> out;
  base::ReadFileResult r = base::ReadFile("/proc/self/cmdline");
  if (r.err) return out;
  size_t begin = 0;
  while (begin < r.data.size()) {
    size_t end = r.data.find('\0', begin);
    // Accepts a last argument without a closing NUL. Two NULs in a row give an empty argument,
    // which is kept.
    if (end == std::string::npos) end = r.data.size();
    out.push_back(r.data.substr(begin, end - begin));
    begin = end + 1;
  }
  return out;
}

std::vector<ThreadInfo> Threads() {
  std::vector<ThreadInfo> out;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return out;
  while (struct dirent* e = ::readdir(dir)) {
    // Skips "." and ".."; the other entries are named by thread id.
    if (e->d_name[0] == '.') continue;
    std::string base = std::string("/proc/self/task/") + e->d_name;
    ThreadInfo t;
    t.id = std::strtoll(e->d_name, nullptr, 10);
    base::ReadFileResult status = base::ReadFile(base + "/status");
    // A thread may end between the listing and this read; it is then kept with its id alone.
    if (!status.err) {
      t.name = printable(statusLine(status.data, "Name"));
      t.state = printable(statusLine(status.data, "State"));
    }
    out.push_back(std::move(t));
  }
  ::closedir(dir);
  return out;
}

std::string AllocatorReport() {
#if defined(__GLIBC__)
  char* buf = nullptr;
  size_t size = 0;
  FILE* f = ::open_memstream(&buf, &size);
  if (f == nullptr) return {};
  ::malloc_info(0, f);
  // Closing the stream flushes it and makes `buf` and `size` final, so both are read only
  // afterwards. The buffer belongs to the caller and is freed below.
  std::fclose(f);
  std::string out(buf, size);
  std::free(buf);
  return out;
#else
  return {};
#endif
}

}  // namespace qev::util::http
