#include "pkg/transport/transporter.h"
#include "base/mutex.h"

#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "base/chan.h"
#include "base/select.h"

namespace qev::transport {

namespace {

class DispatcherSenderImpl : public MessageSender {
 public:
  explicit DispatcherSenderImpl(std::shared_ptr<msg::Dispatcher> d) : d_(std::move(d)) {}
  base::Error Send(msg::MessagePtr m) override { return d_->Send(std::move(m)); }

 private:
  std::shared_ptr<msg::Dispatcher> d_;
};

using ReplyQueue = base::Chan<msg::MessagePtr>;

class transporterImpl : public MessageTransporter {
 public:
  explicit transporterImpl(std::shared_ptr<MessageSender> sender) : sender_(std::move(sender)) {}

  bool Dispatch(msg::MessagePtr m, std::string_view laneKey) override {
    std::string_view type = m->Type().name;
    return DispatchWithType(std::move(m), type, laneKey);
  }

  bool DispatchWithType(msg::MessagePtr m, std::string_view replyType,
                        std::string_view laneKey) override {
    std::optional<ReplyQueue> queue;
    {
      base::ReaderLock lock(mu_);
      auto lanes = registry_.find(replyType);
      if (lanes == registry_.end()) return false;
      auto it = lanes->second.find(laneKey);
      if (it == lanes->second.end()) return false;
      queue = it->second;
    }
    // Outside the lock; fails when the request has closed its queue, before or while waiting.
    return queue->Send(std::move(m));
  }

  base::Error Do(const base::Context& ctx, msg::MessagePtr request, std::string_view laneKey,
                 std::string_view replyType, msg::MessagePtr* reply) override {
    ReplyQueue queue(1);
    {
      base::WriterLock lock(mu_);
      registry_[std::string(replyType)].insert_or_assign(std::string(laneKey), queue);
    }
    base::Error err = sender_->Send(std::move(request));
    if (!err) {
      std::optional<msg::MessagePtr> got;
      if (base::Select(base::RecvCase(queue, &got), base::DoneCase(ctx.Done())) == 0 && got) {
        *reply = std::move(*got);
      } else {
        err = ctx.Err();
      }
    }
    CleanUp(replyType, laneKey, queue);
    return err;
  }

  base::Error Send(msg::MessagePtr m) override { return sender_->Send(std::move(m)); }

 private:
  // Removes the lane (the reply type's table stays, even when empty), then closes the queue.
  // Only the request's own queue is removed: a later request on the same lane key keeps its
  // registration when an earlier one gives up.
  void CleanUp(std::string_view replyType, std::string_view laneKey, const ReplyQueue& queue) {
    {
      base::WriterLock lock(mu_);
      auto lanes = registry_.find(replyType);
      if (lanes != registry_.end()) {
        auto it = lanes->second.find(laneKey);
        if (it != lanes->second.end() && it->second == queue) lanes->second.erase(it);
      }
    }
    queue.Close();
  }

  std::shared_ptr<MessageSender> sender_;
  base::SharedMutex mu_;
  // reply type -> lane key -> reply queue
  std::map<std::string, std::map<std::string, ReplyQueue, std::less<>>, std::less<>> registry_
      GUARDED_BY(mu_);
};

}  // namespace

std::shared_ptr<MessageSender> DispatcherSender(std::shared_ptr<msg::Dispatcher> dispatcher) {
  return std::make_shared<DispatcherSenderImpl>(std::move(dispatcher));
}

std::shared_ptr<MessageTransporter> NewMessageTransporter(std::shared_ptr<MessageSender> sender) {
  return std::make_shared<transporterImpl>(std::move(sender));
}

}  // namespace qev::transport
