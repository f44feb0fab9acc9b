// Internal: a `Conn` as the synchronous read stream that Boost.Beast's parsers read from. The
// connection's own error is kept for the caller (Beast sees only end of stream or a reset).
//
// `GuardedRead` runs one Beast read step and turns what Beast throws on outside bytes into an
// error code, so that nothing a peer sends can leave the task that reads it.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <new>
#include <stdexcept>

#include "base/conn.h"

namespace qev::platform::http::internal {

class ConnStream {
 public:
  explicit ConnStream(base::Conn& conn) : conn_(conn) {}

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, boost::beast::error_code& ec) {
    ec = {};
    boost::asio::mutable_buffer b = *boost::asio::buffer_sequence_begin(buffers);
    if (b.size() == 0) return 0;
    if (err_) return Fail(ec);
    base::IoResult r = conn_.Read({static_cast<uint8_t*>(b.data()), b.size()});
    // Data that comes with an error is delivered; the error waits for the next call.
    err_ = r.err;
    if (r.n > 0) return r.n;
    return Fail(ec);
  }
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    boost::beast::error_code ec;
    return read_some(buffers, ec);
  }

  // The connection's error behind a failed parse, if it was one.
  const base::Error& conn_error() const { return err_; }

 private:
  size_t Fail(boost::beast::error_code& ec) {
    ec = err_ == base::kEOF ? boost::beast::error_code(boost::asio::error::eof)
                            : boost::beast::error_code(boost::asio::error::connection_reset);
    return 0;
  }
  base::Conn& conn_;
  base::Error err_;
};

// Runs `step` (a `read_header`, `read_some` or `read` that reports into `ec`). Beast stores each
// field in at most 64 KiB and throws std::length_error ("field value too large") for a longer
// name or value, in a head or a chunked body's trailer: that is the head's limit. Running out of
// memory is `no_memory`, anything else a malformed message. The parser is unusable afterwards.
template <class Step>
void GuardedRead(boost::beast::error_code& ec, Step&& step) {
  try {
    step();
  } catch (const std::length_error&) {
    ec = boost::beast::http::error::header_limit;
  } catch (const std::bad_alloc&) {
    ec = boost::asio::error::no_memory;
  } catch (...) {
    ec = boost::beast::http::error::bad_value;
  }
}

}  // namespace qev::platform::http::internal
