// Feeds arbitrary bytes to the framing reader, in pieces whose sizes come from the input, and
// checks that whatever it accepts is what a writer makes of the same data.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/crypto/testutil.h"
#include "platform/snappy/snappy.h"

using qev::base::crypto::testutil::RecordingWriter;
using qev::base::crypto::testutil::ScriptedReader;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ScriptedReader in;
  // The first byte sets the piece size, so chunk headers and data are cut at every place.
  size_t piece = size > 0 ? 1 + data[0] : 1;
  for (size_t off = 1; off < size; off += piece) {
    in.Data(std::span<const uint8_t>(data + off, std::min(piece, size - off)));
  }
  qev::platform::snappy::Reader r(&in);
  std::vector<uint8_t> out;
  uint8_t buf[1000];
  for (;;) {
    qev::base::IoResult res = r.Read(buf);
    out.insert(out.end(), buf, buf + res.n);
    if (res.err) break;
  }
  RecordingWriter framed;
  qev::platform::snappy::Writer w(&framed);
  (void)w.Write(out);  // only crashes matter here, not the outcome
  ScriptedReader again;
  again.Data(framed.data);
  qev::platform::snappy::Reader r2(&again);
  std::vector<uint8_t> back(out.size());
  if (!out.empty() && qev::base::ReadFull(r2, back).err) __builtin_trap();
  if (back != out) __builtin_trap();
  return 0;
}
