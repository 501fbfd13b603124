#pragma once
// One statistics reply between reading the collectors and sending: the nodes read on the main
// queue (copied slots and texts, a snapshot that nothing changes afterwards) and the bytes of
// its plain and gzip forms, each made once, from the nodes, by the first thread that wants
// that form (a session's reply queue or a socket's queue, not the main queue). A thread that
// wants a form while another makes it waits for it and shares the same bytes.
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "collectors/framework/StatNode.h"
#include "platform/values/Value.h"

namespace telvo {

class SharedReply;

// A reply ready to send, or to be made on first use: the 105 header and its payload, one after
// the other in one buffer, so that it leaves in one write.
struct PreparedReply {
    std::shared_ptr<const Bytes> frame;
    size_t headerLength = 0;
    // With no frame yet: the reply that makes it, and the form wanted.
    std::shared_ptr<SharedReply> source;
    bool compress = false;

    explicit operator bool() const { return frame != nullptr || source != nullptr; }
    // This reply with its frame: made here when no thread has made it yet, else the one made.
    PreparedReply made() const;
};

class SharedReply : public std::enable_shared_from_this<SharedReply> {
public:
    explicit SharedReply(std::vector<StatNodePtr> nodes) : nodes_(std::move(nodes)) {}

    // The form's frame, made at the first call (the caller then waits for it).
    PreparedReply form(bool compress);
    // The form's frame when it is made already, else one that makes it on first use; never
    // waits.
    PreparedReply formIfMade(bool compress);

    // The header and payload of a stat reply of `nodes`, made at once.
    static PreparedReply make(const std::vector<StatNodePtr>& nodes, bool compress);
    const std::vector<StatNodePtr>& nodes() const { return nodes_; }

private:
    std::mutex mutex_;  // held while a form is made
    const std::vector<StatNodePtr> nodes_;
    PreparedReply forms_[2];           // plain, compressed; set once, under the mutex
    std::atomic<bool> made_[2] = {false, false};
};

}  // namespace telvo
