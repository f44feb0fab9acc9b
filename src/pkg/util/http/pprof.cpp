/*
 * Builds the handlers that answer profiling requests with text, XML or HTML made from the
 * process's own figures. `serveNamed` chooses the answer for a named profile and serves both
 * `PprofIndex`, which takes the name from the path, and `PprofNamed`, which fixes it when the
 * handler is made. Every reply goes out through `answerText`. The handlers keep no figures between
 * requests but read them anew each time.
 */
#include "pkg/util/http/pprof.h"

#include <algorithm>

#include "base/bytes.h"
#include "base/task.h"
#include "pkg/util/http/process_info.h"

namespace qev::util::http {

namespace ph = platform::http;

namespace {

void answerText(ph::ResponseWriter& w, int status, const std::string& body,
                const char* type = "text/plain; charset=utf-8") {
  ph::SetHeader(w.Header(), "Content-Type", type);
  // Keeps a browser from guessing another type, such as HTML, for text that contains thread names
  // or arguments.
  ph::SetHeader(w.Header(), "X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  (void)w.Write(base::AsBytes(body));  // the client may be gone
}

ph::HandlerPtr notSupported(std::string what) {
  return ph::HandlerFunc([what](ph::ResponseWriter& w, const ph::Request&) {
    answerText(w, 501, what + " is not supported on this platform\n");
  });
}

// Takes the flag name without its value. All leading dashes are dropped, so "-token" and "--token"
// both match, and the rest must match exactly.
bool isSecretFlag(std::string_view arg) {
  while (arg.starts_with('-')) arg.remove_prefix(1);
  return arg == "key" || arg == "token";
}

void serveNamed(ph::ResponseWriter& w, const std::string& name) {
  if (name == "heap" || name == "allocs") {
    std::string report = AllocatorReport();
    // An empty report means that the platform offers none, so it is answered as 501 and not as an
    // empty 200.
    if (report.empty()) {
      answerText(w, 501, name + " profile is not supported on this platform\n");
    } else {
      answerText(w, 200, report, "text/xml; charset=utf-8");
    }
  } else if (name == "tasks") {
    std::string out = "tasks: " + std::to_string(base::LiveTaskCount()) + "\n";
    for (const ThreadInfo& t : Threads()) {
      out += "thread " + std::to_string(t.id) + " " + t.name + " " + t.state + "\n";
    }
    answerText(w, 200, out);
  } else if (name == "threadcreate") {
    answerText(w, 200, "threads: " + std::to_string(Threads().size()) + "\n");
  } else if (name == "block" || name == "mutex") {
    answerText(w, 501, name + " profile is not supported on this platform\n");
  } else {
    answerText(w, 404, "Unknown profile\n");
  }
}

}  // namespace

std::vector<std::string> RedactCommandLine(std::vector<std::string> args) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string& a = args[i];
    size_t eq = a.find('=');
    // For "--token=T1" the part before "=" is "--token", which counts as secret; the text up to
    // and including "=" is kept and gives "--token=<redacted>".
    if (a.starts_with('-') && eq != std::string::npos && isSecretFlag(a.substr(0, eq))) {
      a = a.substr(0, eq + 1) + "<redacted>";
    } else if (a.starts_with('-') && isSecretFlag(a) && i + 1 < args.size()) {
      // The range test above keeps this write inside the list when the flag is the last argument.
      // Advancing `i` also steps over the replaced value.
      args[++i] = "<redacted>";
    }
  }
  return args;
}

ph::HandlerPtr PprofIndex() {
  return ph::HandlerFunc([](ph::ResponseWriter& w, const ph::Request& r) {
    const std::string prefix = "/debug/pprof/";
    if (r.path.size() > prefix.size()) {
      // "/debug/pprof/heap" gives "heap". A longer path that ends in a slash gives an empty name
      // and so a 404.
      std::string name = r.path.substr(r.path.rfind('/') + 1);
      serveNamed(w, name);
      return;
    }
    std::string page =
        "<html><head><title>/debug/pprof/</title></head><body>\n<p>Profiles:</p>\n<ul>\n";
    for (const char* name : kPprofProfiles) {
      // The links are relative and work because the page's own address ends in a slash.
      page += std::string("<li><a href=\"") + name + "\">" + name + "</a></li>\n";
    }
    // These have handlers of their own and are not in `kPprofProfiles`, so they are linked
    // separately.
    for (const char* name : {"cmdline", "profile", "symbol", "trace"}) {
      page += std::string("<li><a href=\"") + name + "\">" + name + "</a></li>\n";
    }
    page += "</ul>\n</body></html>\n";
    answerText(w, 200, page, "text/html; charset=utf-8");
  });
}

ph::HandlerPtr PprofNamed(std::string name) {
  return ph::HandlerFunc(
      [name](ph::ResponseWriter& w, const ph::Request&) { serveNamed(w, name); });
}

ph::HandlerPtr PprofCmdline() {
  return ph::HandlerFunc([](ph::ResponseWriter& w, const ph::Request&) {
    std::string out;
    // Redacted while still a list, because a value in the argument after its flag can only be told
    // apart before joining.
    std::vector<std::string> args = RedactCommandLine(CommandLine());
    for (size_t i = 0; i < args.size(); ++i) {
      if (i > 0) out += '\0';
      out += args[i];
    }
    answerText(w, 200, out);
  });
}

ph::HandlerPtr PprofProfile() {
  return notSupported("CPU profiling");
}
ph::HandlerPtr PprofTrace() {
  return notSupported("execution tracing");
}

ph::HandlerPtr PprofSymbol() {
  return ph::HandlerFunc(
      [](ph::ResponseWriter& w, const ph::Request&) { answerText(w, 200, "num_symbols: 0\n"); });
}

}  // namespace qev::util::http
