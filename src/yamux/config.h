// The settings of a multiplexer session, and the line logger it writes to.
//
// `DefaultConfig()` gives the defaults; callers change the fields they need and hand the record
// to `Client` or `Server` (session.h), which check it with `VerifyConfig` and keep a copy.
// Exactly one of `LogOutput` and `Logger` must be set: with `LogOutput` the session writes each
// message as one whole line "2006/01/02 15:04:05 <message>\n" (local date and time) in a single
// Write; with `Logger` it calls `Printf` of that logger.
//
// A `Config` is a plain value. The writer or logger it names is shared by every session made
// from it and is called from the sessions' tasks, one line at a time per session.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"
#include "base/format.h"
#include "base/io.h"
#include "base/net.h"

namespace qev::yamux {

// A line logger. The session calls only Printf, with a format of base::Sprintf and its values.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Print(std::span<const base::FormatArg> args) = 0;
  virtual void Printf(std::string_view format, std::span<const base::FormatArg> args) = 0;
  virtual void Println(std::span<const base::FormatArg> args) = 0;
};

struct Config {
  // The capacity of the accept queue, and the number of streams opened here that may await
  // their Ack at one time.
  int64_t AcceptBacklog = 256;
  bool EnableKeepAlive = true;
  // The pause before each keep-alive ping.
  base::Duration KeepAliveInterval = std::chrono::seconds(30);
  // The limit on queueing and writing one frame; also the wait for a ping reply.
  base::Duration ConnectionWriteTimeout = std::chrono::seconds(10);
  // The receive window, in bytes, that each stream grants its peer.
  uint32_t MaxStreamWindowSize = 262144;
  // The time the peer has to acknowledge a stream opened here; zero or less: no limit.
  base::Duration StreamOpenTimeout = std::chrono::seconds(75);
  // The time the peer has to half-close after a local close; zero or less: no limit.
  base::Duration StreamCloseTimeout = std::chrono::seconds(300);
  // Where log lines go when Logger is not set (by default standard error).
  std::shared_ptr<base::Writer> LogOutput;
  std::shared_ptr<yamux::Logger> Logger;
  // The send statistics of the TCP connection under the session, when there is one: bulk data
  // then goes to the connection only while what it holds stays near the path's bandwidth-delay
  // product (bulk_bound.h), so that urgent frames do not wait behind a queue in the network.
  std::shared_ptr<base::TCPSendProbe> SendProbe;

  Config Clone() const { return *this; }
};

// The defaults; LogOutput is standard error.
Config DefaultConfig();

// None, or the first rule that `config` breaks.
base::Error VerifyConfig(const Config& config);

// The logger a session uses: config.Logger, or a line logger over config.LogOutput.
std::shared_ptr<Logger> LoggerOf(const Config& config);

// Formats one message through `logger`.
template <class... A>
void Logf(Logger& logger, std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    logger.Printf(format, {});
  } else {
    const base::FormatArg list[] = {base::MakeFormatArg(args)...};
    logger.Printf(format, list);
  }
}

}  // namespace qev::yamux
