// Pools of Snappy framed-stream readers and writers (platform/snappy), which carry large buffers
// (a reader 141 KiB, a writer 75 KiB): a compressed work connection takes one of each and gives
// them back when it is finished with.
//
// A reader or writer taken from a pool starts a fresh stream over the given source or
// destination, whether it is new or reused. It belongs to its taker until given back; the
// source or destination must outlive that use. A pool keeps a few idle ones; nothing may depend
// on reuse. All functions are safe from any number of tasks at once.
#pragma once

#include <memory>

#include "base/io.h"
#include "platform/snappy/snappy.h"

namespace qev::vantik::pool {

std::unique_ptr<platform::snappy::Reader> GetSnappyReader(base::Reader* r);
void PutSnappyReader(std::unique_ptr<platform::snappy::Reader> r);

std::unique_ptr<platform::snappy::Writer> GetSnappyWriter(base::Writer* w);
void PutSnappyWriter(std::unique_ptr<platform::snappy::Writer> w);

}  // namespace qev::vantik::pool
