// A small HTTP/1.1 server over the base sockets, for the stand-in service: one request per
// connection (answers carry "Connection: close"), each connection on a task of its own.
//
// A handler gets the request and an `Exchange` through which it answers once: a whole response
// (`Reply`), or a response head followed by body bytes written as they come (`StartStream`,
// `WriteBody`), for event streams; the body then ends when the connection closes.
//
// `Stop` closes the listener and every open connection and waits for the tasks. Safe from any
// number of tasks; handlers run concurrently, one per connection.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/conn.h"
#include "base/error.h"
#include "base/sync.h"

namespace qev::fakeservice {

struct HTTPRequestData {
  std::string method;
  std::string target;                          // path and query as sent
  std::string path;                            // without the query
  std::map<std::string, std::string> query;    // decoded
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

class Exchange {
 public:
  explicit Exchange(base::ConnPtr conn) : conn_(std::move(conn)) {}
  // A whole answer.
  base::Error Reply(int status, std::string_view body,
                    const std::vector<std::pair<std::string, std::string>>& headers = {});
  // The head of an answer whose body follows and ends with the connection.
  base::Error StartStream(int status, std::string_view content_type,
                          const std::vector<std::pair<std::string, std::string>>& headers = {});
  base::Error WriteBody(std::string_view bytes);
  base::Conn& conn() { return *conn_; }

 private:
  base::ConnPtr conn_;
};

using Handler = std::function<void(const HTTPRequestData&, Exchange&)>;

class HTTPServer {
 public:
  HTTPServer() = default;
  ~HTTPServer();
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  // Listens on `address` ("127.0.0.1:0" for a free port) and serves until Stop.
  base::Error Start(const std::string& address, Handler handler);
  // "127.0.0.1:port".
  std::string Address() const;
  void Stop();

 private:
  void AcceptLoop();
  void Serve(base::ConnPtr conn);

  Handler handler_;
  base::ListenerPtr listener_;
  // The accept loop and one task per connection, told Done once each has ended.
  const std::shared_ptr<base::WaitGroup> tasks_ = std::make_shared<base::WaitGroup>();
  base::Mutex mu_;
  std::set<base::ConnPtr> open_;  // connections being served
  bool stopped_ = false;
};

}  // namespace qev::fakeservice
