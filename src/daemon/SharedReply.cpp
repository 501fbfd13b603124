/*
 * Makes the byte frames of statistics replies: the nodes are written as one document,
 * gzip-compressed when asked, and placed after their reply header in a single shared buffer.
 * SharedReply::form makes each of its two forms once: an acquire load of the form's flag lets
 * later callers read forms_ without the mutex, while first callers take turns on the mutex and all
 * but one find the form made. formIfMade never waits; it returns either the made frame or a
 * PreparedReply pointing back at its SharedReply, which PreparedReply::made later turns into the
 * frame through form.
 */
#include "daemon/SharedReply.h"

#include "collectors/framework/StatNodeWriter.h"
#include "daemon/ClientProtocol.h"
#include "platform/crypto/Gzip.h"

namespace telvo {

namespace {

template <class Payload>
PreparedReply framed(const Payload& payload, bool compressed) {
    // The header is built from the payload's final size, so for a compressed reply it gives the
    // deflated length, not the document's.
    const std::string header = protocol::replyHeader(payload.size(), compressed);
    Bytes frame;
    frame.reserve(header.size() + payload.size());
    frame.insert(frame.end(), header.begin(), header.end());
    frame.insert(frame.end(), payload.begin(), payload.end());
    PreparedReply reply;
    reply.frame = std::make_shared<const Bytes>(std::move(frame));
    reply.headerLength = header.size();
    reply.compress = compressed;
    return reply;
}

PreparedReply fromDocument(const std::string& document, bool compress) {
    if (!compress) return framed(document, false);
    auto deflated = crypto::gzipDeflate(reinterpret_cast<const uint8_t*>(document.data()), document.size());
    // When deflate yields nothing, the frame holds only the header of an empty payload marked
    // compressed.
    return framed(deflated ? *deflated : Bytes(), true);
}

}  // namespace

PreparedReply PreparedReply::made() const {
    // A reply with a frame is returned as it is, and an empty one (neither frame nor source) stays
    // empty. Otherwise the source's form is made, and this may wait for a thread already making
    // it.
    if (frame || !source) return *this;
    return source->form(compress);
}

PreparedReply SharedReply::make(const std::vector<StatNodePtr>& nodes, bool compress) {
    return fromDocument(statnodewriter::document(protocol::kStatReplyMessage, nodes), compress);
}

PreparedReply SharedReply::form(bool compress) {
    // Index 0 holds the plain form and index 1 the compressed one, in both forms_ and made_.
    const int which = compress ? 1 : 0;
    if (made_[which].load(std::memory_order_acquire)) return forms_[which];
    std::lock_guard<std::mutex> lock(mutex_);
    // Checked again under the mutex because another thread may have made the form while this one
    // waited for the lock.
    if (!made_[which].load(std::memory_order_relaxed)) {
        forms_[which] = make(nodes_, compress);
        // Stored with release only after forms_ is written, so a reader whose acquire load sees
        // true also sees the finished frame.
        made_[which].store(true, std::memory_order_release);
    }
    return forms_[which];
}

PreparedReply SharedReply::formIfMade(bool compress) {
    const int which = compress ? 1 : 0;
    if (made_[which].load(std::memory_order_acquire)) return forms_[which];
    PreparedReply later;
    // shared_from_this needs this SharedReply to be owned by a shared_ptr.
    later.source = shared_from_this();
    later.compress = compress;
    return later;
}

}  // namespace telvo
