// qevc-launcher: puts a local service on a public address as the client of the hosted tunnel
// service. See cmd/qevc-launcher/entry.h.
#include <string>
#include <vector>

#include "cmd/qevc-launcher/entry.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  qev::cmd::qevc_launcher::EntryEnv env = qev::cmd::qevc_launcher::ProcessEntryEnv({});
  return qev::cmd::qevc_launcher::Main(args, env);
}
