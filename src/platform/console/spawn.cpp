#include "platform/console/spawn.h"

#include "base/format.h"

namespace qev::platform::console::internal {

base::Error RunWithInput(const std::string& path, const std::vector<std::string>& argv,
                         std::string_view input, base::Duration limit) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), limit);
  RunOptions options;
  options.input = input;
  RunResult run = Run(ctx, path, argv, options);
  const bool late = ctx.Err() && run.err == ctx.Err();
  cancel();
  if (!run.err) return {};
  const std::string name = argv.empty() ? path : argv[0];
  if (late) return base::Errorf("%s: did not finish", name);
  return base::Errorf("%s: %v", name, run.err);
}

}  // namespace qev::platform::console::internal
