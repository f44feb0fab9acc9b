// Commands of the value sources, through the platform's one way of starting programs
// (platform/console/spawn.h): no shell, only the standard streams inherited, and the program
// killed with what it started when the context ends.
#include "pkg/config/v1/command.h"

#include "base/format.h"
#include "platform/console/spawn.h"

namespace qev::config::v1::internal {
namespace {

// The search path as the user's system writes it in a message.
#ifdef _WIN32
constexpr char kSearchPath[] = "%PATH%";
#else
constexpr char kSearchPath[] = "$PATH";
#endif

}  // namespace

std::pair<std::string, base::Error> RunCommand(const base::Context& ctx, const std::string& program,
                                               const std::vector<std::string>& args,
                                               const std::vector<std::string>* env) {
  namespace console = platform::console;
  if (base::Error err = ctx.Err()) return {"", err};
  std::string file = console::FindProgram(program, console::ProcessSearchPath());
  if (file.empty()) {
    if (program.find_first_of("\\/") == std::string::npos) {
      return {"", base::Errorf("exec: %q: executable file not found in %s", program, kSearchPath)};
    }
    return {"", base::Errorf("exec: %q: no such file or directory", program)};
  }
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  console::RunOptions options;
  options.capture_output = true;
  options.env = env;
  console::RunResult run = console::Run(ctx, file, argv, options);
  if (run.err) return {"", run.err};
  return {std::move(run.output), {}};
}

}  // namespace qev::config::v1::internal
