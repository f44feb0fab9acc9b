/*
 * Turns the command line into one launcher run and its exit code. Parsed flags are merged with the
 * stored file into one `Config`, which feeds either a dry run or a loop that starts a new launcher
 * after each rejected KEY. Console, file path, stored values and run context are shared state of
 * `Entry`, so the path and stored values must be loaded before anything is merged or saved. A
 * watcher task turns the first shutdown signal into the end of the context, and an interrupted run
 * exits with 0.
 */
#include "cmd/qevc-launcher/entry.h"

#include <memory>
#include <optional>

#include "base/context.h"
#include "base/format.h"
#include "base/select.h"
#include "base/signal.h"
#include "base/task.h"
#include "cmd/qevc-launcher/flags.h"
#include "internal/launcher/builder.h"
#include "internal/launcher/console.h"
#include "internal/launcher/fileconfig.h"
#include "internal/launcher/logwatch.h"
#include "internal/launcher/ui.h"
#include "platform/console/console.h"

namespace qev::cmd::qevc_launcher {
namespace {

using launcher::Config;
using launcher::Console;
using launcher::FileConfig;
using launcher::firstNonEmpty;
using launcher::firstNonZero;

// Exact length the decoded app token must have; `Run` stops with an error at any other.
constexpr size_t kAppTokenLength = 50;

// Empty strings and a zero port mean "not given"; `BuildConfig` relies on this to fall back to
// other sources.
struct Flags {
  std::string api, key, qevs;
  int qevs_port = 0;
  std::string token, tls_ca, tls_server_name, config;
  bool dry_run = false;
  std::string log_level;
};

// Parsing writes through the pointers registered here, so `f` must outlive the use of `set`.
void DefineFlags(FlagSet& set, Flags& f, const launcher::BuildSettings& s) {
  set.String("api", &f.api, "",
             base::Sprintf("API base URL (%s for a local test, %s in production)",
                           s.LocalAPIBaseURL, s.DefaultAPIBaseURL));
  set.String("key", &f.key, "", "Device KEY (generated automatically if omitted)");
  set.String("qevs", &f.qevs, "", "Override qevs server address");
  set.Int("qevs-port", &f.qevs_port, 0, "Override qevs server port");
  set.String("token", &f.token, "", "Override qevs auth token");
  set.String("tls-ca", &f.tls_ca, "",
             "Path to the CA certificate used to verify the qevs TLS certificate");
  set.String("tls-server-name", &f.tls_server_name, "", "Expected qevs TLS server name");
  set.String("config", &f.config, "", "Path to launcher.json");
  set.Bool("dry-run", &f.dry_run, false, "Fetch config, print the generated qevc TOML, then exit");
  set.String("log-level", &f.log_level, "info", "qev log level (trace, debug, info, warn, error)");
}

// Prints the first signal's notice and ends the run context; later signals change nothing.
class SignalWatcher {
 public:
  SignalWatcher(base::Chan<int> signals, Console& console, base::CancelFunc cancel) {
    task_ = base::Go([this, signals, &console, cancel] {
      // Index 0 is the signal case; when `done_` wins, the task ends without a notice and without
      // cancelling.
      if (base::Select(base::RecvCase(signals), base::DoneCase(done_)) != 0) return;
      console.Print("\nReceived shutdown signal, stopping...\n");
      cancel();
    });
  }
  // Closing `done_` first releases a task that never saw a signal; otherwise the join would block.
  // The join keeps the task from using `this` or the console after destruction.
  ~SignalWatcher() {
    done_.Close();
    task_.Join();
  }
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  base::DoneSignal done_;
  base::Task task_;
};

class Entry {
 public:
  explicit Entry(EntryEnv& env) : env_(env), console_(*env.launcher.console) {}

  int Run(const std::vector<std::string>& args);

 private:
  // "Error: <text>", the pause, and the exit code: 1, or 0 when the pause was interrupted.
  int Fatal(const std::string& text) {
    console_.PrintErr("Error: " + launcher::TerminalSafe(text) + "\n");
    return launcher::Pause(console_, ctx_) ? 1 : 0;
  }
  // Saves a KEY that was given (command line or prompt); a failure is only a warning.
  void SaveGivenKey() {
    // Writes the whole of `stored_`, so callers put the new KEY there first.
    if (base::Error err = launcher::Save(path_, stored_)) {
      console_.PrintErr(base::Sprintf("Warning: could not save KEY to %s: %v\n", path_, err));
    } else {
      console_.Print(base::Sprintf("KEY saved to %s\n", path_));
    }
  }
  // Generates a KEY; nullopt to go on, else the exit code.
  std::optional<int> Generate() {
    base::Error err = launcher::GenerateAndSave(config_, path_, stored_, env_.launcher, ctx_);
    // Checked before `err`, so an interrupted generation exits quietly with 0 and is not reported
    // as a failure.
    if (ctx_.Err()) return 0;
    if (err) return Fatal(err.Text());
    return std::nullopt;
  }
  int RunMode();
  Config BuildConfig(const Flags& f, const std::string& token) const;

  EntryEnv& env_;
  Console& console_;
  std::string path_;
  FileConfig stored_;
  Config config_;
  // Never ends until `Run` replaces it, so a `Fatal` before that point pauses on a context no
  // signal can cancel.
  base::Context ctx_ = base::Background();
};

// A flag wins over the stored value: with `-key B` and a stored A the result is B, without the
// flag it is A. Server address, port and token have no stored fallback.
Config Entry::BuildConfig(const Flags& f, const std::string& token) const {
  Config c;
  c.APIBaseURL = firstNonEmpty({f.api, env_.launcher.settings.DefaultAPIBaseURL});
  c.Key = firstNonEmpty({f.key, stored_.Key});
  c.AppVerificationToken = token;
  c.QEVSAddr = firstNonEmpty({f.qevs});
  c.QEVSPort = firstNonZero({f.qevs_port});
  c.Token = firstNonEmpty({f.token});
  c.TLSCA = firstNonEmpty({f.tls_ca, stored_.TLSCA});
  c.TLSServerName = firstNonEmpty({f.tls_server_name, stored_.TLSServerName});
  c.QEVSAddrOverride = !firstNonEmpty({f.qevs}).empty();
  // `-qevs-port 0` looks the same as no flag and sets no override.
  c.QEVSPortOverride = f.qevs_port != 0;
  c.TokenOverride = !firstNonEmpty({f.token}).empty();
  return c;
}

// Exit codes: 0 for help, a finished dry run or an interrupt, 2 for a flag error, 1 for other
// failures.
int Entry::Run(const std::vector<std::string>& args) {
  Flags flags;
  FlagSet set("qevc-launcher");
  DefineFlags(set, flags, env_.launcher.settings);
  FlagSet::ParseResult parsed = set.Parse(args);
  if (parsed.outcome == FlagSet::Outcome::kHelp) {
    console_.PrintErr(set.Usage());
    return 0;
  }
  if (parsed.outcome == FlagSet::Outcome::kError) {
    console_.PrintErr(parsed.message + "\n" + set.Usage());
    return 2;
  }
  env_.setup_logger(flags.log_level);
  path_ = env_.resolve_config_path(flags.config);
  launcher::RemoveStaleTempFiles(path_);
  stored_ = launcher::LoadFileConfig(path_, console_);

  const launcher::BuildSettings& settings = env_.launcher.settings;
  std::string token = launcher::DecodeAppVerificationToken(settings.AppVerificationTokenEncoded,
                                                           settings.AppVerificationKey);
  if (token.size() != kAppTokenLength) {
    return Fatal("this executable was built without a valid app verification token");
  }
  // A KEY or token is sent in request headers and logins: one with a control character could
  // add headers or steer the terminal, so it is refused where it enters.
  if (launcher::HasControlChar(flags.key)) {
    return Fatal("the KEY given with -key contains a control character");
  }
  if (launcher::HasControlChar(flags.token)) {
    return Fatal("the token given with -token contains a control character");
  }
  config_ = BuildConfig(flags, token);
  // A stored KEY also satisfies this, as it is already merged. A dry run returns before the step
  // that could generate one.
  if (flags.dry_run && config_.Key.empty()) return Fatal("-key is required with -dry-run");
  console_.Print(base::Sprintf("API:  %s\n", config_.APIBaseURL));

  // Returns before the KEY is saved, so a dry run leaves a KEY given by flag unstored.
  if (flags.dry_run) {
    launcher::DryRunResult dry = launcher::DryRunConfig(config_, env_.launcher);
    if (dry.err) return Fatal(dry.err.Text());
    console_.Print(launcher::TerminalSafe(dry.text, /*keep_line_feeds=*/true));
    return 0;
  }

  // The interrupt ends everything from here on, key generation included.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  ctx_ = ctx;
  // Lives until `Run` returns, so a signal can also interrupt the prompt and the pause inside
  // `RunMode`.
  SignalWatcher watcher(env_.watch_signals(), console_, cancel);
  // A KEY equal to the stored one takes neither branch, which avoids rewriting the file.
  if (!config_.Key.empty() && config_.Key != stored_.Key) {
    stored_.Key = config_.Key;
    SaveGivenKey();
  } else if (config_.Key.empty()) {
    if (std::optional<int> code = Generate()) return *code;
  }
  return RunMode();
}

// Repeats only while the API rejects the KEY and the context is live; any other result leaves the
// loop.
int Entry::RunMode() {
  base::Error result;
  for (;;) {
    auto l = launcher::NewLauncher(config_, env_.launcher);
    result = l->Run(ctx_);
    // Destroys the finished launcher before the prompt, so two never exist at once.
    l.reset();
    if (!base::Is(result, launcher::errInvalidKey) || ctx_.Err()) break;
    const launcher::Desktop& desktop = console_.desktop();
    // An unset `is_console` counts as no console: nobody could answer, so the run ends with 1.
    if (!desktop.is_console || !desktop.is_console()) {
      console_.PrintErr("Error: API rejected the KEY\n");
      return 1;
    }
    console_.Print(
        "\nThe API rejected the KEY.\nEnter a new KEY (or press Enter to generate a new one): ");
    std::optional<std::string> line;
    for (;;) {
      bool ended = false;
      line = console_.ReadLine(ctx_, &ended);
      // No line at all ends the run with 0, unlike an empty line, which asks for a generated KEY.
      if (!line) return 0;
      // The end of input is no answer (standard input may be a device that reads nothing):
      // generating a KEY here would repeat for ever without anyone to see it.
      if (ended && line->empty()) {
        console_.PrintErr("Error: API rejected the KEY\n");
        return 1;
      }
      // Text that came together with the end of input still gets here and is accepted as a KEY.
      if (!launcher::HasControlChar(*line)) break;
      console_.Print("The KEY must not contain control characters. Enter the KEY again: ");
    }
    if (!line->empty()) {
      // The next launcher reads `config_`, while the file is written from `stored_`; both need the
      // new KEY. If saving fails, the loop still goes on with it.
      config_.Key = *line;
      stored_.Key = *line;
      SaveGivenKey();
    } else if (std::optional<int> code = Generate()) {
      return *code;
    }
  }
  // An ended context outranks an error, so a stop by signal exits with 0.
  if (!result || ctx_.Err()) return 0;
  return Fatal(result.Text());
}

}  // namespace

EntryEnv ProcessEntryEnv(launcher::TunnelFactory new_tunnel) {
  return EntryEnv{launcher::DefaultEnv(std::move(new_tunnel)), &launcher::SetupLogger,
                  &launcher::ResolveConfigPath, &platform::console::WatchShutdownSignals};
}

// `Entry` keeps a reference to `env`, whose console pointer must not be null.
int Main(const std::vector<std::string>& args, EntryEnv& env) {
  Entry entry(env);
  return entry.Run(args);
}

}  // namespace qev::cmd::qevc_launcher
