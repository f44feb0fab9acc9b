// fakeservice: the stand-in hosted service as a program, for the demo and end-to-end tests.
//
//   fakeservice [-listen 127.0.0.1:8080] [-relay-addr A] [-relay-port P] [-relay-token T]
//               [-tunnel JSON | -tunnel @FILE] [-address-file FILE] [-no-connected]
//
// It serves the service API and the "/control/" routes until it gets SIGINT or SIGTERM. With
// -address-file it writes "host:port" to the file once it listens (so "-listen 127.0.0.1:0"
// can be used). Built with sanitizers, it ends with code 1 when a task outlives it.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "base/exit_check.h"
#include "tools/fakeservice/fakeservice.h"

namespace {

std::string ReadArgument(const std::string& value) {
  if (!value.starts_with("@")) return value;
  std::ifstream in(value.substr(1));
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

int main(int argc, char** argv) {
  qev::fakeservice::Options options;
  options.listen = "127.0.0.1:8080";
  options.control = true;
  std::string address_file;
  for (int i = 1; i < argc; i++) {
    std::string flag = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "fakeservice: " << flag << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (flag == "-listen") {
      options.listen = value();
    } else if (flag == "-relay-addr") {
      options.relay_addr = value();
    } else if (flag == "-relay-port") {
      options.relay_port = std::atoi(value().c_str());
    } else if (flag == "-relay-token") {
      options.relay_token = value();
    } else if (flag == "-tunnel") {
      options.tunnel_template = ReadArgument(value());
    } else if (flag == "-address-file") {
      address_file = value();
    } else if (flag == "-no-connected") {
      options.send_connected = false;
    } else {
      std::cerr << "fakeservice: unknown flag " << flag << "\n";
      return 2;
    }
  }

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Blocked before any thread starts, so that sigwait below receives them.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  qev::fakeservice::FakeService service(options);
  if (qev::base::Error err = service.Start()) {
    std::cerr << "fakeservice: " << err.Text() << "\n";
    return 1;
  }
  std::string base = service.BaseURL();
  if (!address_file.empty()) {
    std::string tmp = address_file + ".tmp";
    std::ofstream(tmp) << base.substr(std::string("http://").size()) << "\n";
    std::rename(tmp.c_str(), address_file.c_str());
  }
  std::cerr << "fakeservice: listening on " << base << "\n";
  int got = 0;
  sigwait(&signals, &got);
  service.Stop();
  return qev::base::CheckTasksAtExit(0);
}
