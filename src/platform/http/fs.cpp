/*
 * Serves a folder of the machine. DirFS joins the cleaned name to its root, looks at what is
 * there, and returns a DirFile holding the path, the FileInfo taken at that moment and, for a
 * regular file, an open stream. A folder has a null stream, which is what Read and Seek test for.
 * System failures become the shared not-found and permission errors where they match, wrapped with
 * the operation and path.
 */
#include "platform/http/fs.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "base/conn.h"
#include "platform/http/fs_open.h"
#include "platform/http/router.h"

namespace qev::platform::http {
namespace {

namespace fs = std::filesystem;

class PathErrorImpl final : public base::ErrorImpl {
 public:
  PathErrorImpl(std::string op, std::string path, base::Error cause)
      : op_(std::move(op)), path_(std::move(path)), cause_(std::move(cause)) {}
  std::string Message() const override { return op_ + " " + path_ + ": " + cause_.Text(); }
  // Exposes the wrapped error, so that base::Is can match the cause behind the path text.
  std::vector<base::Error> Causes() const override { return {cause_}; }

 private:
  std::string op_, path_;
  base::Error cause_;
};

// Comparing with std::errc goes through the portable conditions, so native Windows codes match as
// well as errno values.
base::Error CauseOf(const std::error_code& ec) {
  if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) {
    return base::kErrNotFound;
  }
  if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted) {
    return base::kErrPermission;
  }
  return base::NewError(ec.message());
}

// A time that cannot be read gives a default Time instead of failing the open or the listing. The
// file clock may have another epoch than the system clock, hence the conversion.
base::Time ModTime(const fs::path& p) {
  std::error_code ec;
  fs::file_time_type t = fs::last_write_time(p, ec);
  if (ec) return {};
  return std::chrono::time_point_cast<base::Time::duration>(std::chrono::file_clock::to_sys(t));
}

// Going through u8string makes the bytes count as UTF-8 on Windows too, where a plain string would
// be read in the narrow code page. The conversion can throw, which Open catches.
fs::path PathOf(const std::string& text) {
  return fs::path(std::u8string(text.begin(), text.end()));
}

std::string TextOf(const fs::path& p) {
  std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

// Owns the stream and closes it on destruction; a folder's DirFile has none.
class DirFile final : public File {
 public:
  DirFile(fs::path path, std::string shown, FileInfo info, std::FILE* f)
      : path_(std::move(path)), shown_(std::move(shown)), info_(std::move(info)), f_(f) {}
  ~DirFile() override {
    if (f_) std::fclose(f_);
  }

  // Answers from the open, so a later change to the file does not show.
  StatResult Stat() override { return {info_, {}}; }

  ReadDirResult ReadDir() override {
    if (!info_.is_dir) return {{}, PathError("readdir", shown_, base::NewError("not a directory"))};
    // An entry name that does not convert to UTF-8 (Windows) fails the listing, not the task.
    try {
      return ReadEntries();
    } catch (const std::exception& e) {
      return {{}, PathError("readdir", shown_, base::NewError(e.what()))};
    }
  }

  ReadDirResult ReadEntries() const {
    ReadDirResult out;
    std::error_code ec;
    // The error_code forms keep the iterator from throwing on a system error. A failure midway
    // ends the loop, and the entries gathered so far are returned along with the error.
    for (fs::directory_iterator it(path_, ec), end; !ec && it != end; it.increment(ec)) {
      FileInfo e;
      e.name = TextOf(it->path().filename());
      std::error_code ignored;
      e.is_dir = it->is_directory(ignored);
      if (!e.is_dir) {
        auto size = it->file_size(ignored);
        // An entry that cannot be examined, such as a broken link, is still listed, with size 0.
        e.size = ignored ? 0 : static_cast<int64_t>(size);
      }
      e.mod_time = ModTime(it->path());
      out.entries.push_back(std::move(e));
    }
    if (ec) out.err = PathError("readdir", shown_, CauseOf(ec));
    return out;
  }

  base::IoResult Read(std::span<uint8_t> buf) override {
    if (!f_) return {0, PathError("read", shown_, base::NewError("is a directory"))};
    // Must come before fread: a request for zero bytes reads zero, which would be taken for the
    // end of the file below.
    if (buf.empty()) return {};
    size_t n = std::fread(buf.data(), 1, buf.size(), f_);
    // Bytes win over an error or the end, which a later call reports. A 10-byte file read with a
    // 4-byte buffer gives 4, 4, 2 and then kEOF.
    if (n > 0) return {n, {}};
    if (std::ferror(f_)) return {0, PathError("read", shown_, internal::CauseOfErrno(errno))};
    return {0, base::kEOF};
  }

  base::Error Seek(int64_t offset) override {
    if (!f_) return {};
#if defined(_WIN32)
    int rc = _fseeki64(f_, offset, SEEK_SET);
#else
    int rc = fseeko(f_, static_cast<off_t>(offset), SEEK_SET);
#endif
    return rc == 0 ? base::Error() : PathError("seek", shown_, internal::CauseOfErrno(errno));
  }

 private:
  fs::path path_;
  std::string shown_;
  FileInfo info_;
  std::FILE* f_;
};

// Holds nothing but the root, which does not change after construction, so Open needs no lock.
class DirFS final : public FileSystem {
 public:
  explicit DirFS(std::string root) : root_(root.empty() ? "." : std::move(root)) {}

  OpenResult Open(const std::string& name) override {
    // The system takes a path as a C string, so a NUL would cut the name short and open a
    // different file from the one named.
    bool bad = name.find('\0') != std::string::npos;
#if defined(_WIN32)
    bad = bad || name.find_first_of("\\:") != std::string::npos;
#endif
    if (bad) return {nullptr, base::NewError("http: invalid character in file path")};
    // The cleaned name starts with a slash, so no separator is added: root "www" and "/css/a.css"
    // give "www/css/a.css".
    std::string full = root_ + CleanPath(name);
    // A name that the system cannot take as a path (not UTF-8 on Windows) names no file.
    try {
      return OpenPath(PathOf(full), full);
    } catch (const std::exception&) {
      return {nullptr, PathError("open", full, base::kErrNotFound)};
    }
  }

 private:
  // Folders and regular files only: anything else would hold the request (fs_open.h).
  static OpenResult OpenPath(const fs::path& p, const std::string& full) {
    std::error_code ec;
    fs::file_status st = fs::status(p, ec);
    // A missing file may show as an error code or only as a status of not_found; both are handled.
    if (ec || !fs::exists(st)) {
      return {nullptr, PathError("open", full, ec ? CauseOf(ec) : base::kErrNotFound)};
    }
    FileInfo info;
    info.name = TextOf(p.filename());
    info.is_dir = fs::is_directory(st);
    info.mod_time = ModTime(p);
    std::FILE* f = nullptr;
    if (!info.is_dir) {
      // The size comes from the opened file and not from the status above, so it belongs to the
      // stream that will be read.
      internal::OpenedFile opened = internal::OpenRegularFile(p);
      if (opened.err) return {nullptr, PathError("open", full, opened.err)};
      f = opened.file;
      info.size = opened.size;
    }
    return {std::make_unique<DirFile>(p, full, std::move(info), f), {}};
  }

  std::string root_;
};

}  // namespace

namespace internal {

base::Error CauseOfErrno(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
    case ENXIO:  // a socket, or a device without its driver
#if defined(ELOOP)
    case ELOOP:
#endif
      return base::kErrNotFound;
    case EACCES:
    case EPERM:
      return base::kErrPermission;
    default:
      return base::NewError(std::generic_category().message(err));
  }
}

}  // namespace internal

base::Error PathError(std::string op, std::string path, base::Error cause) {
  return base::MakeError<PathErrorImpl>(std::move(op), std::move(path), std::move(cause));
}

bool IsNotExist(const base::Error& err) {
  return base::Is(err, kErrNotExist) || base::Is(err, base::kErrNotFound);
}

FileSystemPtr Dir(std::string root) {
  return std::make_shared<DirFS>(std::move(root));
}

}  // namespace qev::platform::http
