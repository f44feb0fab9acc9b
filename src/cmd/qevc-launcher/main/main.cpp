// qevc-launcher: puts a local service on a public address as the client of the hosted tunnel
// service. See cmd/qevc-launcher/entry.h.
#include <string>
#include <vector>

#include "base/exit_check.h"
#include "base/heap.h"
#include "cmd/qevc-launcher/entry.h"
#include "internal/launcher/console.h"
#include "internal/launcher/qevc/qevc.h"
#include "platform/console/console.h"

int main(int argc, char** argv) {
  namespace launcher = qev::launcher;
  qev::base::SetUpHeap();
  std::vector<std::string> args = qev::platform::console::CommandLineArgs(argc, argv);
  qev::cmd::qevc_launcher::EntryEnv env =
      qev::cmd::qevc_launcher::ProcessEntryEnv(launcher::qevc::NewTunnelFactory(
          launcher::DefaultBuildSettings().DefaultTLSServerName, &launcher::ProcessConsole()));
  // Built with sanitizers, the program fails when a task outlives it.
  return qev::base::CheckTasksAtExit(qev::cmd::qevc_launcher::Main(args, env));
}
