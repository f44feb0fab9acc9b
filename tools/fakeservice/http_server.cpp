/*
 * Accepts TCP connections and gives each one a task that parses a single HTTP request, hands it to
 * the handler with an Exchange for the answer, and then closes the connection. Beast does the
 * parsing and serialising through a thin adapter over the base connection, while streamed answers
 * bypass it and write their bytes directly. The handler is shared by concurrent connection tasks
 * and is not replaced while they run. The wait group counts the accept loop and the connection
 * tasks, so that stopping can wait for whatever still uses the server.
 */
#include "tools/fakeservice/http_server.h"
#include "base/mutex.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "base/bytes.h"
#include "base/format.h"
#include "base/net.h"
#include "base/task.h"

namespace qev::fakeservice {
namespace {

namespace http = boost::beast::http;

// A base::Conn as the synchronous stream that Beast reads and writes.
class ConnStream {
 public:
  // Holds only a reference, so the connection must outlive the adapter.
  explicit ConnStream(base::Conn& conn) : conn_(conn) {}

  template <class Buffers>
  size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      base::IoResult r = conn_.Read({static_cast<uint8_t*>(b.data()), b.size()});
      ec = {};
      // An error counts only when no bytes came with it; otherwise the bytes are delivered first
      // and the error is left out. End of input must become Asio's eof, which Beast uses to tell a
      // peer that closed from a broken connection.
      if (r.n == 0 && r.err) {
        if (base::Is(r.err, base::kEOF)) {
          ec = boost::asio::error::eof;
        } else {
          ec = boost::asio::error::connection_reset;
        }
      }
      // Returns after the first non-empty buffer, since a short read is allowed and filling the
      // next one could block although data is already at hand.
      return r.n;
    }
    ec = {};
    return 0;
  }
  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    boost::system::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class Buffers>
  size_t write_some(const Buffers& buffers, boost::system::error_code& ec) {
    size_t total = 0;
    ec = {};
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::const_buffer b = *it;
      // Goes through the whole sequence and stops at the first error, with the bytes written so
      // far still counted in the result.
      base::IoResult r = conn_.Write({static_cast<const uint8_t*>(b.data()), b.size()});
      total += r.n;
      if (r.err) {
        ec = boost::asio::error::broken_pipe;
        break;
      }
    }
    return total;
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers) {
    boost::system::error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  base::Conn& conn_;
};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%2F" becomes 2 * 16 + 15 = 47, a slash. A percent sign without two hex digits after it, as in
// "5%" or "%zz", stays as it is.
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 &&
               HexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// "a=1&b" gives a as "1" and b as an empty string. A repeated name keeps its last value. Splitting
// comes before unescaping, so an escaped "&" or "=" stays part of its name or value.
std::map<std::string, std::string> ParseQuery(std::string_view q) {
  std::map<std::string, std::string> out;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    size_t eq = pair.find('=');
    out[Unescape(pair.substr(0, eq))] =
        eq == std::string_view::npos ? "" : Unescape(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return out;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

base::Error Exchange::Reply(int status, std::string_view body,
                            const std::vector<std::pair<std::string, std::string>>& headers) {
  http::response<http::string_body> res{static_cast<http::status>(status), 11};
  res.set(http::field::connection, "close");
  bool has_type = false;
  // Set replaces a field of the same name, so the caller can override the defaults, and a name
  // given twice keeps its last value.
  for (const auto& [name, value] : headers) {
    res.set(name, value);
    has_type |= Lower(name) == "content-type";
  }
  if (!has_type) res.set(http::field::content_type, "application/json");
  res.body() = std::string(body);
  // Derives Content-Length from the body, so it must follow the body's assignment.
  res.prepare_payload();
  ConnStream stream(*conn_);
  boost::system::error_code ec;
  http::write(stream, res, ec);
  return ec ? base::NewError(ec.message()) : base::Error();
}

// Sends no Content-Length, so the client takes everything up to the close of the connection as the
// body.
base::Error Exchange::StartStream(int status, std::string_view content_type,
                                  const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string head = base::Sprintf(
      "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nCache-Control: no-cache\r\nConnection: close\r\n",
      status, std::string(http::obsolete_reason(static_cast<http::status>(status))), content_type);
  for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
  return WriteBody(head + "\r\n");
}

base::Error Exchange::WriteBody(std::string_view bytes) {
  return conn_->Write(base::AsBytes(bytes)).err;
}

HTTPServer::~HTTPServer() {
  Stop();
}

base::Error HTTPServer::Start(const std::string& address, Handler handler) {
  // Stored before the accept loop starts, because connection tasks read it without a lock.
  handler_ = std::move(handler);
  base::ListenResult l = base::ListenTCP(address);
  if (l.err) return l.err;
  listener_ = l.listener;
  // Counted before the task starts, so that a Wait in between cannot miss it.
  tasks_->Add(1);
  base::Go([this] { AcceptLoop(); }, base::TaskOptions{.group = tasks_});
  return {};
}

std::string HTTPServer::Address() const {
  return listener_ ? listener_->Addr().String() : "";
}

// Without a listener, as after a failed Start, there is nothing to do. Closing the connections and
// the listener ends blocked reads and accepts; the wait then keeps the server alive until its
// tasks are done. A handler must not call this, as it would wait for its own task.
void HTTPServer::Stop() {
  if (!listener_ || !open_.CloseAll()) return;
  (void)listener_->Close();  // nothing to do if closing fails
  tasks_->Wait();
}

void HTTPServer::AcceptLoop() {
  for (;;) {
    base::ConnResult c = listener_->Accept();
    if (c.err) break;
    // A connection that is refused here gets no Serve task, so it is closed on the spot and the
    // loop ends.
    if (!open_.Track(c.conn)) {
      (void)c.conn->Close();  // nothing to do if closing fails
      break;
    }
    // The loop's own count is still held here, so the group cannot drop to zero before this task
    // is added.
    tasks_->Add(1);
    base::Go([this, conn = c.conn] { Serve(conn); },
             base::TaskOptions{.small = true, .group = tasks_});
  }
}

void HTTPServer::Serve(base::ConnPtr conn) {
  ConnStream stream(*conn);
  boost::beast::flat_buffer buffer;
  http::request<http::string_body> req;
  boost::system::error_code ec;
  // A malformed or cut-off request, or a body over Beast's default limit, sets the error; the
  // connection then closes without an answer and the handler is not called.
  http::read(stream, buffer, req, ec);
  if (!ec) {
    HTTPRequestData data;
    data.method = std::string(req.method_string());
    data.target = std::string(req.target());
    size_t q = data.target.find('?');
    data.path = data.target.substr(0, q);
    if (q != std::string::npos)
      data.query = ParseQuery(std::string_view(data.target).substr(q + 1));
    for (const auto& field : req) {
      // Lower-cased names let handlers look headers up by one spelling; of repeated headers the
      // last one stays.
      data.headers[Lower(field.name_string())] = std::string(field.value());
    }
    data.body = req.body();
    Exchange exchange(conn);
    handler_(data, exchange);
  }
  (void)conn->Close();  // nothing to do if closing fails
  open_.Untrack(conn);
}

}  // namespace qev::fakeservice
