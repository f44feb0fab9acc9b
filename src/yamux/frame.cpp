/*
 * Renders a frame header as text.
 */
#include "yamux/frame.h"

#include "base/format.h"

namespace qev::yamux {

std::string Header::String() const {
  // Combined flags print as one number: Syn with Ack gives 3.
  return base::Sprintf("Vsn:%d Type:%d Flags:%d StreamID:%d Length:%d", Version(), MsgType(),
                       Flags(), StreamID(), Length());
}

}  // namespace qev::yamux
