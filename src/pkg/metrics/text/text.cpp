/*
 * Turns registered collectors into exposition text. A scrape goes from WritePrometheus to gather,
 * which runs the collectors and sorts their families, and then to encode, which formats one family
 * at a time for the writer. Handler runs the same path into memory before it answers. The lock
 * covers only the collector list, so the families of one scrape belong to that scrape alone.
 */
#include "pkg/metrics/text/text.h"
#include "base/mutex.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include "base/bytes.h"
#include "base/strings.h"

namespace qev::metrics::text {

namespace {

// Keeps what is written in memory.
class stringWriter final : public base::Writer {
 public:
  // Takes all the data and never reports an error.
  base::IoResult Write(std::span<const uint8_t> data) override {
    out.append(base::AsString(data));
    return {data.size(), {}};
  }
  std::string out;
};

// Rebuilds `text` with `escape` applied to every rune, invalid UTF-8 becoming U+FFFD.
template <class Escape>
std::string rebuild(std::string_view text, Escape escape) {
  // `escape` either appends its replacement and returns true, or appends nothing and returns
  // false, which keeps the rune.
  std::string out;
  out.reserve(text.size() + 8);
  while (!text.empty()) {
    base::DecodedRune r = base::DecodeRune(text);
    if (!escape(out, r.rune)) {
      // The size tells a broken byte from a U+FFFD that really stands in the text: the latter is
      // three bytes long and is copied like any other rune.
      if (r.rune == base::kRuneError && r.size == 1) {
        base::AppendRune(out, base::kRuneError);
      } else {
        out.append(text.substr(0, r.size));
      }
    }
    text.remove_prefix(r.size);
  }
  return out;
}

}  // namespace

std::shared_ptr<Registry> NewRegistry() {
  return std::make_shared<Registry>();
}

void Registry::Register(collector c) {
  base::WriterLock lock(mu_);
  collectors_.push_back(std::move(c));
}

std::vector<family> Registry::gather() const {
  std::vector<collector> collectors;
  {
    // Released before the collectors run, so a slow one blocks no registration, and one that
    // registers another does not deadlock; the addition shows up in the next scrape.
    base::ReaderLock lock(mu_);
    collectors = collectors_;
  }
  std::vector<family> all;
  for (const auto& c : collectors) {
    std::vector<family> got = c();
    all.insert(all.end(), std::make_move_iterator(got.begin()), std::make_move_iterator(got.end()));
  }
  // Stable, so families of equal name stay in registration order.
  std::stable_sort(all.begin(), all.end(),
                   [](const family& a, const family& b) { return a.name < b.name; });
  return all;
}

base::Error Registry::WritePrometheus(base::Writer& w) const {
  std::string text;
  for (const family& f : gather()) {
    text.clear();
    encode(text, f);
    // One write per family: after a failure, earlier families have already gone out.
    base::IoResult r = base::WriteAll(w, base::AsBytes(text));
    if (r.err) return r.err;
  }
  return {};
}

platform::http::HandlerPtr Registry::Handler() const {
  return platform::http::HandlerFunc(
      [this](platform::http::ResponseWriter& w, const platform::http::Request&) {
        stringWriter buf;
        // Checked before any header or status is set, so the 500 can still be sent.
        if (base::Error err = WritePrometheus(buf)) {
          platform::http::Error(w, "metrics unavailable", 500);
          return;
        }
        platform::http::SetHeader(w.Header(), "Content-Type",
                                  "text/plain; version=0.0.4; charset=utf-8");
        w.WriteHeader(200);
        (void)w.Write(base::AsBytes(buf.out));  // the client may be gone
      });
}

void encode(std::string& out, const family& f) {
  out += "# HELP ";
  out += f.name;
  out += ' ';
  out += escapeHelp(f.help);
  out += "\n# TYPE ";
  out += f.name;
  out += ' ';
  out += f.typ;
  out += '\n';
  for (const sample& s : f.samples) {
    out += s.name.empty() ? f.name : s.name;
    if (!s.labels.empty()) {
      out += '{';
      for (size_t i = 0; i < s.labels.size(); ++i) {
        if (i > 0) out += ',';
        out += s.labels[i].name;
        out += "=\"";
        out += escapeLabelValue(s.labels[i].value);
        out += '"';
      }
      out += '}';
    }
    out += ' ';
    out += formatValue(s.value);
    out += '\n';
  }
}

std::string escapeHelp(std::string_view text) {
  // The common case skips decoding and returns the bytes untouched.
  if (text.find_first_of("\\\n") == std::string_view::npos) return std::string(text);
  return rebuild(text, [](std::string& out, char32_t r) {
    if (r == '\n') {
      out += "\\n";
    } else if (r == '\\') {
      out += "\\\\";
    } else {
      return false;
    }
    return true;
  });
}

std::string escapeLabelValue(std::string_view text) {
  if (text.find_first_of("\\\"\n") == std::string_view::npos) return std::string(text);
  return rebuild(text, [](std::string& out, char32_t r) {
    if (r == '\n') {
      out += "\\n";
    } else if (r == '\\') {
      out += "\\\\";
    } else if (r == '"') {
      out += "\\\"";
    } else {
      return false;
    }
    return true;
  });
}

std::string formatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Large enough for both forms: the plain one is used only for exponents from -4 to 5, so it
  // never grows long.
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view text(buf, sci.ptr - buf);
  size_t e = text.find('e');
  // The exponent is read from the shortest text: 150000 gives "1.5e+05", so 5, and is written
  // plainly; 1500000 gives 6 and keeps the scientific form. Zero gives "0e+00" and ends as "0".
  int exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
  if (exponent < -4 || exponent >= 6) return std::string(text);
  // Overwrites buf, which `text` points into, so `text` must not be used from here on.
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fixed.ptr - buf);
}

}  // namespace qev::metrics::text
