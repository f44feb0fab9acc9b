// Request and reply over a message sender: a task sends a request and waits for the reply that
// the read side later routes to it by reply type and lane key.
//
// A waiting request has a one-slot reply queue registered under (reply type, lane key) from
// just before its request is sent until it returns; `DispatchWithType` puts a reply into the
// queue of that pair, if one waits. A request never gets the reply of another lane.
//
// All operations may be called from any number of tasks at once; the registry is changed under
// a write lock and read under a read lock, and a reply is put into its queue outside the lock.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "pkg/msg/dispatcher.h"
#include "pkg/msg/msg.h"

namespace qev::transport {

class MessageSender {
 public:
  virtual ~MessageSender() = default;
  virtual base::Error Send(msg::MessagePtr m) = 0;
};

// A dispatcher as a sender (it stays alive while the sender lives).
std::shared_ptr<MessageSender> DispatcherSender(std::shared_ptr<msg::Dispatcher> dispatcher);

class MessageTransporter {
 public:
  virtual ~MessageTransporter() = default;
  // DispatchWithType with the bare name of the message's record type ("NatHoleResp").
  virtual bool Dispatch(msg::MessagePtr m, std::string_view laneKey) = 0;
  // Hands `m` to the request waiting under (replyType, laneKey): false when none waits or it
  // gave up before or while the reply was being put. Waits while the request's slot is full.
  virtual bool DispatchWithType(msg::MessagePtr m, std::string_view replyType,
                                std::string_view laneKey) = 0;
  // Sends `request` and waits for its reply or the end of `ctx` (whose error it returns).
  virtual base::Error Do(const base::Context& ctx, msg::MessagePtr request,
                         std::string_view laneKey, std::string_view replyType,
                         msg::MessagePtr* reply) = 0;
  // The sender's Send.
  virtual base::Error Send(msg::MessagePtr m) = 0;
};

std::shared_ptr<MessageTransporter> NewMessageTransporter(std::shared_ptr<MessageSender> sender);

}  // namespace qev::transport
