// The read and write engine of the socket: readiness sources, queued reads and writes, the
// pre-buffer, time limits and their extension questions.
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <vector>

#include "net/socket/GCDAsyncSocket.h"
#include "net/socket/TlsEngine.h"
#include "net/socket/TlsStatus.h"
#include "platform/time/Clock.h"

namespace telvo {

using dispatch::Source;
using dispatch::SourcePtr;
using platform::Clock;

namespace {
// Over TLS, the session is asked for at least this much per read and offered at most this much
// per write.
constexpr size_t kTLSReadChunk = 32768;
constexpr size_t kTLSWriteChunk = 32768;

// The thread's landing place for a TLS read step bound for the pre-buffer (see doReadData).
std::vector<uint8_t>& tlsReadStaging() {
    thread_local std::vector<uint8_t> buffer(kTLSReadChunk);
    return buffer;
}

}  // namespace

// Returns the first descriptor that is not -1, checking the IPv4 one and then the IPv6 one;
// otherwise it returns socketUN_ as it stands, whatever its value.
int GCDAsyncSocket::connectionFD() const {
    if (socket4FD_ != -1) return socket4FD_;
    if (socket6FD_ != -1) return socket6FD_;
    return socketUN_;
}

// currentRead_ is an optional variant. The result points into it only when it holds a read packet.
// It is null when there is no current read or when the head is another alternative, such as the
// TLS start packet. The pointer does not own the packet and stays valid only while currentRead_
// keeps it.
GCDAsyncReadPacket* GCDAsyncSocket::currentReadPacket() const {
    if (!currentRead_) return nullptr;
    auto* p = std::get_if<std::shared_ptr<GCDAsyncReadPacket>>(&*currentRead_);
    return p ? p->get() : nullptr;
}

// Same as currentReadPacket, for the write side.
GCDAsyncWritePacket* GCDAsyncSocket::currentWritePacket() const {
    if (!currentWrite_) return nullptr;
    auto* p = std::get_if<std::shared_ptr<GCDAsyncWritePacket>>(&*currentWrite_);
    return p ? p->get() : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Sources

void GCDAsyncSocket::setupReadAndWriteSourcesForNewlyConnectedSocket(int fd) {
    // Both sources are tied to socketQueue_, the queue every other member here expects to run on.
    readSource_ = Source::createRead(fd, socketQueue_);
    writeSource_ = Source::createWrite(fd, socketQueue_);
    // The handlers capture only weak references. Capturing the socket or the sources strongly
    // would make each keep the other alive through its own handler.
    std::weak_ptr<GCDAsyncSocket> weakSelf = weak_from_this();
    std::weak_ptr<Source> weakRead = readSource_;
    std::weak_ptr<Source> weakWrite = writeSource_;

    readSource_->setEventHandler([weakSelf, weakRead, fd] {
        auto self = weakSelf.lock();
        auto source = weakRead.lock();
        if (!self || !source || source->isCancelled()) return;
        // This is the readable count the source reported when it fired. doReadData sizes its step
        // from it and counts it down as it reads.
        self->socketFDBytesAvailable_ = source->data();
        if (self->socketFDBytesAvailable_ > 0) {
            self->doReadData();
            return;
        }
        // The count is taken when the descriptor turns readable, apart from this queue: a read
        // step may have taken the bytes in between, and then 0 means "nothing now", not the
        // end of the stream. Only the descriptor can tell.
        char probe;
        // MSG_PEEK leaves the byte in the kernel, and MSG_DONTWAIT keeps the probe from blocking
        // even on a blocking descriptor.
        const ssize_t n = ::recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n > 0) {
            int available = 0;
            // FIONREAD gives the real count. If it fails or reports 0 although the peek saw a
            // byte, 1 is used, so doReadData still sees bytes to read; for example, a peek of 1
            // byte with ioctl returning -1 gives socketFDBytesAvailable_ = 1.
            if (::ioctl(fd, FIONREAD, &available) != 0 || available < 1) available = 1;
            self->socketFDBytesAvailable_ = size_t(available);
            self->doReadData();
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            // Nothing to read yet: the source fires again when there is.
        } else {
            // A peek of 0 bytes is an orderly shutdown by the peer. Any other error is treated the
            // same way, as the end of the stream.
            self->doReadEOF();
        }
    });
    writeSource_->setEventHandler([weakSelf, weakWrite] {
        auto self = weakSelf.lock();
        auto source = weakWrite.lock();
        if (!self || !source || source->isCancelled()) return;
        // A write event means the kernel has room again. doWriteData checks this flag before
        // sending, so it must be set first.
        self->flags_ |= kSocketCanAcceptBytes;
        self->doWriteData();
    });
    // The descriptor is closed once both sources are cancelled.
    auto remaining = std::make_shared<int>(2);
    // Both cancel handlers share one counter. The descriptor is closed by whichever runs second:
    // the read cancel takes 2 to 1, then the write cancel takes 1 to 0 and closes it. Neither
    // order closes it while the other source is still live.
    auto cancelHandler = [remaining, fd] {
        if (--*remaining == 0) ::close(fd);
    };
    readSource_->setCancelHandler(cancelHandler);
    writeSource_->setCancelHandler(cancelHandler);

    socketFDBytesAvailable_ = 0;
    // The flag is cleared before resuming, so setSourceSuspended, which trusts the flags, sees the
    // read source as running.
    flags_ &= ~kReadSourceSuspended;
    readSource_->resume();
    // Writable until a write says otherwise; the write source waits suspended until then.
    flags_ |= kSocketCanAcceptBytes | kWriteSourceSuspended;
}

// The suspended flags keep suspensions from nesting.
void GCDAsyncSocket::setSourceSuspended(const SourcePtr& source, uint32_t flag, bool suspended) {
    // The request is ignored when the flag already matches it. Two suspends therefore cost one
    // suspend call, and a resume only undoes a real suspend. Because of that guard, the XOR below
    // always flips the flag to the new state.
    if (!source || bool(flags_ & flag) == suspended) return;
    if (suspended) source->suspend();
    else source->resume();
    flags_ ^= flag;
}
// Thin wrappers binding each source to its own suspended flag.
void GCDAsyncSocket::suspendReadSource() { setSourceSuspended(readSource_, kReadSourceSuspended, true); }
void GCDAsyncSocket::resumeReadSource() { setSourceSuspended(readSource_, kReadSourceSuspended, false); }
void GCDAsyncSocket::suspendWriteSource() { setSourceSuspended(writeSource_, kWriteSourceSuspended, true); }
void GCDAsyncSocket::resumeWriteSource() { setSourceSuspended(writeSource_, kWriteSourceSuspended, false); }

// Builds a one-shot timer on socketQueue_ that calls the given member function when it fires. The
// handler holds only weak references and does nothing once the socket is gone or the timer is
// cancelled. The caller keeps the returned timer.
SourcePtr GCDAsyncSocket::makeTimer(double seconds, void (GCDAsyncSocket::*handler)()) {
    SourcePtr timer = Source::createTimer(socketQueue_);
    std::weak_ptr<GCDAsyncSocket> weakSelf = weak_from_this();
    std::weak_ptr<Source> weakTimer = timer;
    timer->setEventHandler([weakSelf, weakTimer, handler] {
        auto self = weakSelf.lock();
        auto source = weakTimer.lock();
        if (!self || !source || source->isCancelled()) return;
        (self.get()->*handler)();
    });
    timer->scheduleAfter(seconds, 0, 0);
    timer->resume();
    return timer;
}

// ---------------------------------------------------------------------------------------------
// Reading

void GCDAsyncSocket::readDataWithTimeout(double timeout, long tag) {
    // Reads whatever arrives next into a buffer the socket makes. maxLength 0 means no cap,
    // readLength 0 means no fixed length, and the terminator is empty.
    readDataWithTimeout(timeout, nullptr, 0, 0, tag);
}

// Same as above, but the bytes land in the caller's buffer, starting at offset.
void GCDAsyncSocket::readDataWithTimeout(double timeout, std::shared_ptr<Bytes> buffer, size_t offset, long tag) {
    readDataWithTimeout(timeout, std::move(buffer), offset, 0, tag);
}

void GCDAsyncSocket::readDataWithTimeout(double timeout, std::shared_ptr<Bytes> buffer, size_t offset,
                                         size_t maxLength, long tag) {
    // An offset past the end of the buffer silently drops the request, with no error or callback;
    // without a buffer, only offset 0 passes.
    if (offset > (buffer ? buffer->size() : 0)) return;
    // The arguments are: buffer, start offset, maxLength, timeout, fixed read length (0 here),
    // terminator (empty here), tag.
    queueRead(std::make_shared<GCDAsyncReadPacket>(std::move(buffer), offset, maxLength, timeout, 0, Bytes(), tag));
}

void GCDAsyncSocket::readDataToLength(size_t length, double timeout, long tag) {
    readDataToLength(length, timeout, nullptr, 0, tag);
}

void GCDAsyncSocket::readDataToLength(size_t length, double timeout, std::shared_ptr<Bytes> buffer, size_t offset,
                                      long tag) {
    // A zero-length read is dropped silently.
    if (length == 0) return;
    if (offset > (buffer ? buffer->size() : 0)) return;
    queueRead(std::make_shared<GCDAsyncReadPacket>(std::move(buffer), offset, 0, timeout, length, Bytes(), tag));
}

void GCDAsyncSocket::readDataToData(const Bytes& data, double timeout, long tag) {
    readDataToData(data, timeout, nullptr, 0, 0, tag);
}

void GCDAsyncSocket::readDataToData(const Bytes& data, double timeout, std::shared_ptr<Bytes> buffer, size_t offset,
                                    long tag) {
    readDataToData(data, timeout, std::move(buffer), offset, 0, tag);
}

void GCDAsyncSocket::readDataToData(const Bytes& data, double timeout, size_t maxLength, long tag) {
    readDataToData(data, timeout, nullptr, 0, maxLength, tag);
}

void GCDAsyncSocket::readDataToData(const Bytes& data, double timeout, std::shared_ptr<Bytes> buffer, size_t offset,
                                    size_t maxLength, long tag) {
    // An empty terminator is dropped. So is a cap shorter than the terminator, which could never
    // hold it; for example, a 4-byte terminator with maxLength 3. A maxLength of 0 means no cap.
    if (data.empty()) return;
    if (offset > (buffer ? buffer->size() : 0)) return;
    if (maxLength > 0 && maxLength < data.size()) return;
    queueRead(std::make_shared<GCDAsyncReadPacket>(std::move(buffer), offset, maxLength, timeout, 0, data, tag));
}

void GCDAsyncSocket::queueRead(std::shared_ptr<GCDAsyncReadPacket> packet) { queuePacket(std::move(packet)); }

template <class Packet>
void GCDAsyncSocket::queuePacket(std::shared_ptr<Packet> packet) {
    // Reads and writes a delegate queues while it takes a read on this queue run together,
    // in their order, from one block queued where the first of them would have been.
    if (isOnCorrectQueue() && collecting_ != Collecting::no) {
        // collecting_ is set to first around the delegate's synchronous read callback. The first
        // packet queued there schedules one applyPacketBatch block and switches the state to
        // intoBatch, so later packets are only appended. If an earlier block has not run yet, the
        // packets fall through to a normal dispatch instead.
        if (collecting_ == Collecting::first && !packetBatchQueued_) {
            packetBatchQueued_ = true;
            collecting_ = Collecting::intoBatch;
            socketQueue_->async([self = shared_from_this()] { self->applyPacketBatch(); });
        }
        if (collecting_ == Collecting::intoBatch) {
            packetBatch_.push_back(std::move(packet));
            return;
        }
        // An earlier batch still waits its turn: these go behind what was queued since.
        collecting_ = Collecting::no;
    }
    // A read or write queued while the socket queue is idle starts on the caller's thread (a
    // session's reply is encrypted and sent by the queue that made it), without a worker's
    // wake-up; behind anything queued it waits its turn.
    socketQueue_->asyncHereIfIdle([self = shared_from_this(), packet = std::move(packet)] { self->applyPacket(packet); });
}

// The flag is cleared first, so a read completed inside this loop, whose delegate queues more
// packets, can schedule a block of its own.
void GCDAsyncSocket::applyPacketBatch() {
    packetBatchQueued_ = false;
    std::vector<QueuedPacket> batch;
    // The batch is swapped out before the loop. Packets queued while it runs go into packetBatch_
    // for the next block, not into the vector being iterated.
    batch.swap(packetBatch_);
    for (QueuedPacket& packet : batch) std::visit([this](auto& p) { applyPacket(p); }, packet);
    // The emptied vector's room serves the next batch.
    batch.clear();
    // The emptied vector's allocation is kept only if nothing new was collected meanwhile;
    // otherwise the local copy is freed.
    if (packetBatch_.empty()) packetBatch_.swap(batch);
}

template <class Packet>
void GCDAsyncSocket::applyPacket(const std::shared_ptr<Packet>& packet) {
    // Only a started socket that still takes new reads and writes queues them.
    if (!(flags_ & kSocketStarted) || (flags_ & kForbidReadsWrites)) return;
    // The branch is chosen at compile time. Writes add their byte count to writeBacklog_, and
    // endCurrentWrite subtracts it again when each write ends.
    if constexpr (std::is_same_v<Packet, GCDAsyncReadPacket>) {
        readQueue_.push_back(packet);
        maybeDequeueRead();
    } else {
        writeBacklog_ += packet->buffer ? packet->buffer->size() : 0;
        writeQueue_.push_back(packet);
        maybeDequeueWrite();
    }
}

// Moves the queue head into the current slot. It returns true for a TLS start packet, so the
// caller neither arms a timer nor starts I/O for it. The queue must not be empty, since front() on
// an empty deque is undefined; maybeDequeue checks this first.
template <class Entry>
bool GCDAsyncSocket::takeHead(std::deque<Entry>& queue, std::optional<Entry>& current, uint32_t tlsFlag) {
    current = queue.front();
    queue.pop_front();
    if (!std::holds_alternative<std::shared_ptr<GCDAsyncSpecialPacket>>(*current)) return false;
    // A TLS start: this side waits there for the other.
    flags_ |= tlsFlag;
    maybeStartTLS();
    return true;
}

void GCDAsyncSocket::maybeDequeueRead() { maybeDequeue(true); }
void GCDAsyncSocket::maybeDequeueWrite() { maybeDequeue(false); }

// Starts the next read or write, or handles this side going idle. It must run on socketQueue_,
// runs only one operation per direction at a time, and does nothing before the connection is up.
void GCDAsyncSocket::maybeDequeue(bool read) {
    if (!isOnCorrectQueue()) socketProgrammingError("Must be dispatched on socketQueue");
    if ((read ? currentRead_.has_value() : currentWrite_.has_value()) || !(flags_ & kConnected)) return;
    // This is backpressure. With a limit of 65536 and 70000 bytes still queued for writing, no new
    // read starts. When a 10000-byte write ends, the backlog is 60000, and endCurrentWrite
    // schedules the read again. A limit of 0 turns the check off.
    if (read && maximumWriteBacklog_ > 0 && writeBacklog_ > maximumWriteBacklog_ && !readQueue_.empty()) {
        // The peer does not take what it was sent: its next message is not read until it does.
        readWaitsForWrites_ = true;
        return;
    }
    if (read ? !readQueue_.empty() : !writeQueue_.empty()) {
        if (read ? takeHead(readQueue_, currentRead_, kStartingReadTLS)
                 : takeHead(writeQueue_, currentWrite_, kStartingWriteTLS))
            return;
        if (read) {
            // The deadline is armed before the first step, so a step that blocks is still timed.
            setupReadTimerWithTimeout(currentReadPacket()->timeout);
            doReadData();
        } else {
            setupWriteTimerWithTimeout(currentWritePacket()->timeout);
            doWriteData();
        }
        return;
    }
    // Nothing queued on this side: a close after it waits for the other side too, when asked.
    const bool otherIdle = read ? writeQueue_.empty() && !currentWrite_ : readQueue_.empty() && !currentRead_;
    if (flags_ & (read ? kDisconnectAfterReads : kDisconnectAfterWrites)) {
        // This side's disconnect-after flag closes the socket when the other side has no such flag
        // or is idle. For example, with both flags set and no reads left while a write is still
        // current, nothing happens here; the write side closes the socket when it drains.
        if (!(flags_ & (read ? kDisconnectAfterWrites : kDisconnectAfterReads)) || otherIdle) closeWithError(nullptr);
    } else if (read && (flags_ & kSocketSecure)) {
        // Only the read side has TLS input to flush while it is idle.
        flushSSLBuffers();
        // Bytes left in the pre-buffer are served without the descriptor, so the source is resumed
        // only once it is empty.
        if (preBuffer_.availableBytes() == 0) resumeReadSource();
        // Idle now: buffers grown by a large message go back.
        preBuffer_.shrinkIfEmpty();
        if (sslPreBuffer_) sslPreBuffer_->shrinkIfEmpty();
    }
}

void GCDAsyncSocket::doReadData() {
    // This is null while the current entry is a TLS start packet.
    GCDAsyncReadPacket* packet = currentReadPacket();
    // With no read to serve, or while a time-out question is open, a source that keeps reporting
    // bytes is suspended so it does not fire again and again with no taker.
    if (!currentRead_ || (flags_ & kReadsPaused)) {
        if (flags_ & kSocketSecure) flushSSLBuffers();
        if (socketFDBytesAvailable_ > 0) suspendReadSource();
        return;
    }

    const bool secure = (flags_ & kSocketSecure) != 0;
    size_t estimatedBytesAvailable = socketFDBytesAvailable_;
    // Over TLS, bytes may already sit in the encrypted pre-buffer or inside the session, with none
    // left in the kernel.
    if (secure) estimatedBytesAvailable += (sslPreBuffer_ ? sslPreBuffer_->availableBytes() : 0) + sslBufferedReadSize();
    const bool hasBytesAvailable = estimatedBytesAvailable > 0;

    // There is nothing anywhere, so the read source is left to report the next bytes.
    if (!hasBytesAvailable && preBuffer_.availableBytes() == 0) {
        resumeReadSource();
        return;
    }
    // When both directions have reached their TLS start and the last handshake step would have
    // blocked, the handshake goes on. If only the read side is there, it sleeps until the write
    // side gets there too.
    if (flags_ & kStartingReadTLS) {
        if ((flags_ & kStartingWriteTLS) && lastSSLHandshakeError_ == tls::errSSLWouldBlock) ssl_continueSSLHandshake();
        else if (!(flags_ & kStartingWriteTLS)) suspendReadSource();
        return;
    }
    if (!packet) return;  // a special packet is handled above

    bool done = false;
    ErrorPtr error;
    size_t totalBytesReadForCurrentRead = 0;

    // 1. From the pre-buffer.
    if (preBuffer_.availableBytes() > 0) {
        size_t bytesToCopy;
        // For a terminated read, the length runs up to the terminator if the pre-buffer holds it,
        // and done reports whether it was reached.
        if (packet->hasTerm()) bytesToCopy = packet->readLengthForTermWithPreBuffer(preBuffer_, &done);
        else bytesToCopy = packet->readLengthForNonTermWithHint(preBuffer_.availableBytes());
        packet->append(preBuffer_.readBuffer(), bytesToCopy);
        preBuffer_.didRead(bytesToCopy);
        totalBytesReadForCurrentRead += bytesToCopy;
        // A fixed-length read finishes exactly at its length.
        if (packet->readLength > 0) {
            done = packet->bytesDone == packet->readLength;
        } else if (packet->hasTerm()) {
            // A terminated read that hits its cap without the terminator fails, and the error
            // closes the socket further down.
            if (!done && packet->maxLength > 0 && packet->bytesDone >= packet->maxLength)
                error = socket_errors::readMaxedOutError();
        } else {
            // A read of what is there finishes here only if its cap is reached; otherwise the
            // check after step 2 finishes it.
            done = packet->maxLength > 0 && packet->bytesDone == packet->maxLength;
        }
    }

    // 2. From the descriptor or the TLS session.
    bool socketEOF = (flags_ & kSocketHasReadEOF) != 0;
    bool waiting = !done && !error && !socketEOF && !hasBytesAvailable;

    if (!done && !error && !socketEOF && hasBytesAvailable) {
        // Step 1 either empties the pre-buffer or ends the read, so new bytes never land behind
        // older buffered ones.
        if (preBuffer_.availableBytes() != 0) socketProgrammingError("Invalid logic");
        bool readIntoPreBuffer = false;
        uint8_t* buffer = nullptr;
        size_t bytesRead = 0;

        if (secure) {
            // For example, an estimate of 2000 asks for 32768, and an estimate of 50000 asks for
            // 50000 + 16384 = 66384.
            size_t defaultReadLength =
                estimatedBytesAvailable <= kTLSReadChunk ? kTLSReadChunk : estimatedBytesAvailable + 16384;
            // The packet picks the length and reports whether the bytes should go to the
            // pre-buffer rather than straight into its own buffer.
            size_t bytesToRead = packet->optimalReadLengthWithDefault(defaultReadLength, &readIntoPreBuffer);
            // A step asks for 32768 bytes and mostly gets a message of a few hundred: they are
            // read into a buffer of the thread's and only what came goes to the pre-buffer,
            // which keeps its size instead of growing to the length asked and back each time.
            const bool staged = readIntoPreBuffer && bytesToRead <= kTLSReadChunk;
            if (staged) {
                buffer = tlsReadStaging().data();
            } else if (readIntoPreBuffer) {
                preBuffer_.ensureCapacityForWrite(bytesToRead);
                buffer = preBuffer_.writeBuffer();
            } else {
                packet->ensureCapacityForAdditionalDataOfLength(bytesToRead);
                buffer = packet->writePosition();
            }
            int32_t result;
            do {
                size_t loopBytesRead = 0;
                // The loop repeats until the session has filled the request or returns anything
                // other than noErr: would-block, closed or an error.
                result = sslContext_->read(buffer + bytesRead, bytesToRead - bytesRead, &loopBytesRead);
                bytesRead += loopBytesRead;
            } while (result == tls::noErr && bytesRead < bytesToRead);
            if (staged && bytesRead > 0) {
                // The message's bytes go from there straight to the read (found where its
                // terminator ends), only what follows them to the pre-buffer.
                size_t taken = bytesRead;
                // A terminated read takes bytes up to its terminator. Any other read that lands
                // here is finished by whatever came.
                if (packet->hasTerm()) taken = packet->readLengthForTermInBytes(buffer, bytesRead, &done);
                else done = true;
                packet->append(buffer, taken);
                totalBytesReadForCurrentRead += taken;
                // Example: 500 bytes decrypted with the terminator ending at byte 300; 300 go to
                // the read and 200 to the pre-buffer.
                if (taken < bytesRead) {
                    preBuffer_.ensureCapacityForWrite(bytesRead - taken);
                    std::memcpy(preBuffer_.writeBuffer(), buffer + taken, bytesRead - taken);
                    preBuffer_.didWrite(bytesRead - taken);
                }
                if (!done && packet->maxLength > 0 && packet->bytesDone >= packet->maxLength)
                    error = socket_errors::readMaxedOutError();
                bytesRead = 0;  // accounted for
            }
            // A graceful or aborted close ends the stream, and its code is kept so doReadEOF can
            // choose the error. Any other code closes the socket.
            if (result != tls::noErr) {
                if (result == tls::errSSLWouldBlock) {
                    waiting = true;
                } else if (result == tls::errSSLClosedGraceful || result == tls::errSSLClosedAbort) {
                    socketEOF = true;
                    sslErrCode_ = result;
                } else {
                    error = socket_errors::sslError(result);
                }
            }
        } else {
            size_t bytesToRead;
            // For a terminated read, the hint can send the bytes to the pre-buffer, so nothing
            // past the terminator enters the caller's buffer.
            if (packet->hasTerm()) bytesToRead = packet->readLengthForTermWithHint(estimatedBytesAvailable, &readIntoPreBuffer);
            else bytesToRead = packet->readLengthForNonTermWithHint(estimatedBytesAvailable);
            if (readIntoPreBuffer) {
                preBuffer_.ensureCapacityForWrite(bytesToRead);
                buffer = preBuffer_.writeBuffer();
            } else {
                packet->ensureCapacityForAdditionalDataOfLength(bytesToRead);
                buffer = packet->writePosition();
            }
            ssize_t result = ::read(connectionFD(), buffer, bytesToRead);
            if (result < 0) {
                // Both a would-block and an error clear the count; a would-block waits for the
                // source to report again.
                if (errno == EWOULDBLOCK || errno == EAGAIN) waiting = true;
                else error = socket_errors::errnoErrorWithReason("Error in read() function");
                socketFDBytesAvailable_ = 0;
            } else if (result == 0) {
                socketEOF = true;
                socketFDBytesAvailable_ = 0;
            } else {
                bytesRead = size_t(result);
                // A short read means the kernel is drained. With 1000 reported, 1000 asked and 600
                // read, the count becomes 0. With 5000 reported and 4096 read in full, it becomes
                // 904.
                if (bytesRead < bytesToRead || socketFDBytesAvailable_ <= bytesRead) socketFDBytesAvailable_ = 0;
                else socketFDBytesAvailable_ -= bytesRead;
                if (socketFDBytesAvailable_ == 0) waiting = true;
            }
        }

        if (bytesRead > 0) {
            // Fixed-length reads are read straight into the packet's buffer, never into the
            // pre-buffer.
            if (packet->readLength > 0) {
                if (readIntoPreBuffer) socketProgrammingError("Invalid logic");
                packet->bytesDone += bytesRead;
                totalBytesReadForCurrentRead += bytesRead;
                done = packet->bytesDone == packet->readLength;
            } else if (packet->hasTerm()) {
                if (readIntoPreBuffer) {
                    preBuffer_.didWrite(bytesRead);
                    size_t bytesToCopy = packet->readLengthForTermWithPreBuffer(preBuffer_, &done);
                    packet->append(preBuffer_.readBuffer(), bytesToCopy);
                    preBuffer_.didRead(bytesToCopy);
                    totalBytesReadForCurrentRead += bytesToCopy;
                } else {
                    // The three branches show the contract: 0 means the terminator ends at the
                    // last byte, a positive value is the count of bytes past it, and a negative
                    // value means it was not found. Example: 100 bytes read with the terminator
                    // ending at byte 70 gives overflow 30 and underflow 70.
                    int64_t overflow = packet->searchForTermAfterPreBuffering(bytesRead);
                    if (overflow == 0) {
                        packet->bytesDone += bytesRead;
                        totalBytesReadForCurrentRead += bytesRead;
                        done = true;
                    } else if (overflow > 0) {
                        size_t underflow = bytesRead - size_t(overflow);
                        preBuffer_.ensureCapacityForWrite(size_t(overflow));
                        // The surplus bytes still sit past bytesDone in the packet's buffer, since
                        // bytesDone has not moved yet. They are copied out to the pre-buffer.
                        std::memcpy(preBuffer_.writeBuffer(), packet->writePosition() + underflow, size_t(overflow));
                        preBuffer_.didWrite(size_t(overflow));
                        packet->bytesDone += underflow;
                        totalBytesReadForCurrentRead += underflow;
                        done = true;
                    } else {
                        packet->bytesDone += bytesRead;
                        totalBytesReadForCurrentRead += bytesRead;
                    }
                }
                if (!done && packet->maxLength > 0 && packet->bytesDone >= packet->maxLength)
                    error = socket_errors::readMaxedOutError();
            } else {
                // A read of what is there takes every byte that came and finishes.
                if (readIntoPreBuffer) {
                    preBuffer_.didWrite(bytesRead);
                    packet->append(preBuffer_.readBuffer(), bytesRead);
                    preBuffer_.didRead(bytesRead);
                } else {
                    packet->bytesDone += bytesRead;
                }
                totalBytesReadForCurrentRead += bytesRead;
                done = true;
            }
        }
    }

    // A read of what is there is complete with what the pre-buffer gave.
    if (!done && packet->readLength == 0 && !packet->hasTerm() && totalBytesReadForCurrentRead > 0) done = true;

    // stateIndex_ is read before the delegate calls below. If it differs afterwards, the
    // connection was reset in between, and nothing further may touch it.
    const int stateIndex = stateIndex_;
    if (done) {
        completeCurrentRead();
        // The next read starts unless an error follows, or the stream has ended with nothing
        // buffered. In that case doReadEOF below closes the socket or half-closes it.
        if (!error && (!socketEOF || preBuffer_.availableBytes() > 0)) maybeDequeueRead();
    } else if (totalBytesReadForCurrentRead > 0) {
        GCDAsyncSocketPtr self = shared_from_this();
        const long tag = packet->tag;
        // A partial report goes only to a delegate that asks for partial-read reports.
        notifyDelegate([self, total = totalBytesReadForCurrentRead, tag](GCDAsyncSocketDelegate& d) {
            d.socketDidReadPartialDataOfLength(self, total, tag);
        }, &GCDAsyncSocketDelegate::respondsToPartialReadReports);
    }
    // The next read may have closed the socket already.
    if (stateIndex != stateIndex_) return;

    // Precedence: an error closes, then the end of stream, then waiting on the source, then a step
    // that filled its request with the read still short.
    if (error) closeWithError(error);
    else if (socketEOF) doReadEOF();
    else if (waiting) resumeReadSource();
    else if (!done) continueReadAfterFullStep();
}

// A step that got all it asked for, short of what the read needs. The rest may be in the
// kernel, and then the read source (resumed here, it may have been suspended while no read
// was current) says so. Over TLS it may also be in the session or its pre-buffer already,
// pulled in with this step's last bytes: the descriptor then has nothing to report, so the
// next step runs from here, after what is queued on this socket's queue.
void GCDAsyncSocket::continueReadAfterFullStep() {
    resumeReadSource();
    if (!(flags_ & kSocketSecure)) return;
    // Nothing is held by the session, so the read source alone reports the rest.
    if ((sslPreBuffer_ ? sslPreBuffer_->availableBytes() : 0) + sslBufferedReadSize() == 0) return;
    // The packet is held weakly, so the queued block does not keep a read alive that has already
    // been completed or dropped.
    socketQueue_->async([self = shared_from_this(), index = stateIndex_,
                         packet = std::weak_ptr<GCDAsyncReadPacket>(packetOf<GCDAsyncReadPacket>(currentRead_))] {
        // Only for the same read of the same connection: a close, an end or a time-out
        // question meanwhile has its own way on.
        auto current = packet.lock();
        if (index != self->stateIndex_ || !current || self->currentReadPacket() != current.get()) return;
        self->doReadData();
    });
}

void GCDAsyncSocket::doReadEOF() {
    // The flag is set first, so doReadData no longer reads the descriptor.
    flags_ |= kSocketHasReadEOF;
    // Flushing moves TLS bytes already received toward the pre-buffer before the choice below
    // depends on it.
    if (flags_ & kSocketSecure) flushSSLBuffers();

    bool shouldDisconnect = false;
    ErrorPtr error;
    // An end of stream during a TLS start is reported as an aborted session.
    if ((flags_ & kStartingReadTLS) || (flags_ & kStartingWriteTLS)) {
        shouldDisconnect = true;
        error = socket_errors::sslError(tls::errSSLClosedAbort);
    } else if (flags_ & kReadStreamClosed) {
        shouldDisconnect = false;
    } else if (preBuffer_.availableBytes() > 0) {
        shouldDisconnect = false;
    } else if (config_ & kAllowHalfDuplexConnection) {
        // A zero-timeout poll checks whether the write half still works. If it does, only the read
        // half is reported closed, once, since kReadStreamClosed stops a repeat.
        pollfd pfd{connectionFD(), POLLOUT, 0};
        ::poll(&pfd, 1, 0);
        if (pfd.revents & POLLOUT) {
            flags_ |= kReadStreamClosed;
            GCDAsyncSocketPtr self = shared_from_this();
            notifyDelegate([self](GCDAsyncSocketDelegate& d) { d.socketDidCloseReadStream(self); });
        } else {
            shouldDisconnect = true;
        }
    } else {
        shouldDisconnect = true;
    }

    if (!shouldDisconnect) {
        // The descriptor has nothing more to give, so its source is silenced.
        suspendReadSource();
        return;
    }
    if (!error) {
        // A graceful TLS close, or a plain socket, ends as an ordinary closed connection; any
        // other kept TLS code becomes the error.
        if ((flags_ & kSocketSecure) && sslErrCode_ != tls::noErr && sslErrCode_ != tls::errSSLClosedGraceful)
            error = socket_errors::sslError(sslErrCode_);
        else
            error = socket_errors::connectionClosedError();
    }
    closeWithError(error);
}

void GCDAsyncSocket::completeCurrentRead() {
    GCDAsyncReadPacket* packet = currentReadPacket();
    if (!packet) socketProgrammingError("Trying to complete current read when there is no current read.");
    Bytes result;
    // A buffer the socket made is trimmed to the bytes read and moved out whole.
    if (packet->bufferOwner) {
        packet->buffer->resize(packet->bytesDone);
        result = std::move(*packet->buffer);
    } else {
        // The caller's buffer is trimmed back from any growth, but never below the bytes read.
        // Example: original length 10, offset 10, 20 bytes read into a grown buffer gives a resize
        // to 30. The result is a copy of the read range.
        const size_t readSize = packet->startOffset + packet->bytesDone;
        if (packet->buffer->size() > packet->originalBufferLength)
            packet->buffer->resize(std::max(readSize, packet->originalBufferLength));
        auto begin = packet->buffer->begin() + long(packet->startOffset);
        result.assign(begin, begin + long(packet->bytesDone));
    }
    GCDAsyncSocketPtr self = shared_from_this();
    std::shared_ptr<GCDAsyncSocketDelegate> delegate = delegate_.lock();
    bool taken = false;
    if (delegate) {
        // The delegate runs synchronously on this queue here. Reads and writes it queues meanwhile
        // are batched by queuePacket. If it declines, the data goes out through notifyDelegate
        // instead.
        collecting_ = Collecting::first;
        taken = delegate->socketTakesReadOnSocketQueue(self, result, packet->tag);
        collecting_ = Collecting::no;
    }
    if (!taken) {
        notifyDelegate([self, data = std::move(result), tag = packet->tag](GCDAsyncSocketDelegate& d) {
            d.socketDidReadData(self, data, tag);
        });
    } else if (delegate.use_count() == 1 && delegateQueue_) {
        // Its owner let it go meanwhile: it ends on its own queue, not on this one.
        delegateQueue_->async([delegate = std::move(delegate)] {});
    }
    // The read ends after the delegate call, since the tag and buffer come from the packet.
    endCurrentRead();
    preBuffer_.shrinkIfEmpty();
}

// ---------------------------------------------------------------------------------------------
// Writing

void GCDAsyncSocket::writeData(Bytes data, double timeout, long tag) {
    // The data is wrapped once and shared by the write packet, with no further copies here.
    writeData(std::make_shared<const Bytes>(std::move(data)), timeout, tag);
}

void GCDAsyncSocket::writeData(std::shared_ptr<const Bytes> data, double timeout, long tag) {
    // A null or empty write is dropped silently.
    if (!data || data->empty()) return;
    queuePacket(std::make_shared<GCDAsyncWritePacket>(std::move(data), timeout, tag));
}

void GCDAsyncSocket::doWriteData() {
    // Nothing to send, or a time-out question is open. A writable source would keep firing, so it
    // is suspended.
    if (!currentWrite_ || (flags_ & kWritesPaused)) {
        if (flags_ & kSocketCanAcceptBytes) suspendWriteSource();
        return;
    }
    // The kernel buffer was full at the last attempt; wait for the source.
    if (!(flags_ & kSocketCanAcceptBytes)) {
        resumeWriteSource();
        return;
    }
    // Same handshake hand-off as on the read side, seen from the write direction.
    if (flags_ & kStartingWriteTLS) {
        if ((flags_ & kStartingReadTLS) && lastSSLHandshakeError_ == tls::errSSLWouldBlock) ssl_continueSSLHandshake();
        else if (!(flags_ & kStartingReadTLS)) suspendWriteSource();
        return;
    }
    GCDAsyncWritePacket* packet = currentWritePacket();
    if (!packet) return;

    bool waiting = false;
    ErrorPtr error;
    size_t bytesWritten = 0;
    bool done = false;
    // The reference stays valid because currentWrite_ keeps the packet alive for the whole call.
    const Bytes& data = *packet->buffer;

    if (flags_ & kSocketSecure) {
        // A chunk the session took earlier but could not send out. Writing nothing asks it to
        // flush that chunk; on success, the chunk counts as written now.
        if (sslWriteCachedLength_ > 0) {
            size_t processed = 0;
            int32_t result = sslContext_->write(nullptr, 0, &processed);
            if (result == tls::noErr) {
                bytesWritten = sslWriteCachedLength_;
                sslWriteCachedLength_ = 0;
                if (data.size() == packet->bytesDone + bytesWritten) done = true;
            } else if (result == tls::errSSLWouldBlock) {
                waiting = true;
            } else {
                error = socket_errors::sslError(result);
            }
        }
        if (!done && !waiting && !error) {
            size_t offset = packet->bytesDone + bytesWritten;
            while (offset < data.size()) {
                // Example: 70000 bytes go out in chunks of 32768, 32768 and 4464.
                const size_t chunk = std::min(kTLSWriteChunk, data.size() - offset);
                size_t processed = 0;
                int32_t result = sslContext_->write(data.data() + offset, chunk, &processed);
                if (result == tls::errSSLWouldBlock) {
                    waiting = true;
                    sslWriteCachedLength_ = chunk;  // taken by the session, still to go out
                    break;
                }
                if (result != tls::noErr) {
                    error = socket_errors::sslError(result);
                    break;
                }
                bytesWritten += processed;
                offset += processed;
            }
        }
    } else {
        const size_t bytesToWrite = data.size() - packet->bytesDone;
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE
        // signal.
        ssize_t result = ::send(connectionFD(), data.data() + packet->bytesDone, bytesToWrite, MSG_NOSIGNAL);
        if (result < 0) {
            if (errno == EWOULDBLOCK || errno == EAGAIN) waiting = true;
            else error = socket_errors::errnoErrorWithReason("Error in write() function");
        } else {
            bytesWritten = size_t(result);
        }
    }

    // The writable flag is cleared and the source resumed, so the next attempt waits for room.
    if (waiting) {
        flags_ &= ~kSocketCanAcceptBytes;
        resumeWriteSource();
    }
    if (bytesWritten > 0) {
        packet->bytesDone += bytesWritten;
        done = packet->bytesDone == data.size();
    }
    if (done) {
        completeCurrentWrite();
        // The next write is started from a later block, not from inside this call.
        if (!error) socketQueue_->async([self = shared_from_this()] { self->maybeDequeueWrite(); });
    } else {
        // A short send that neither blocked nor failed means the kernel is likely full, so the
        // write also waits for the source.
        if (!waiting && !error) {
            flags_ &= ~kSocketCanAcceptBytes;
            resumeWriteSource();
        }
        if (bytesWritten > 0) {
            GCDAsyncSocketPtr self = shared_from_this();
            notifyDelegate([self, bytesWritten, tag = packet->tag](GCDAsyncSocketDelegate& d) {
                d.socketDidWritePartialDataOfLength(self, bytesWritten, tag);
            }, &GCDAsyncSocketDelegate::respondsToWriteReports);
        }
    }
    // The socket closes only after any progress above has been counted and reported.
    if (error) closeWithError(error);
}

void GCDAsyncSocket::completeCurrentWrite() {
    GCDAsyncWritePacket* packet = currentWritePacket();
    if (!packet) socketProgrammingError("Trying to complete current write when there is no current write.");
    GCDAsyncSocketPtr self = shared_from_this();
    // The completion report goes only to a delegate that asks for write reports.
    notifyDelegate([self, tag = packet->tag](GCDAsyncSocketDelegate& d) { d.socketDidWriteDataWithTag(self, tag); },
                   &GCDAsyncSocketDelegate::respondsToWriteReports);
    endCurrentWrite();
}

// ---------------------------------------------------------------------------------------------
// Time limits and progress: each direction's operations, over steps they share

void GCDAsyncSocket::endCurrentRead() {
    // Clearing due is enough to retire the deadline; its timer, if it still fires, finds no
    // deadline and stops.
    readDeadline_.due = kNoDeadline;
    currentRead_.reset();
}
void GCDAsyncSocket::endCurrentWrite() {
    writeDeadline_.due = kNoDeadline;
    // The write's bytes leave the backlog, never taking it below zero.
    if (auto packet = packetOf<GCDAsyncWritePacket>(currentWrite_); packet && packet->buffer)
        writeBacklog_ -= std::min(writeBacklog_, packet->buffer->size());
    currentWrite_.reset();
    // Reads held back by the backlog restart from a later block once it is back within the limit.
    if (readWaitsForWrites_ && writeBacklog_ <= maximumWriteBacklog_) {
        readWaitsForWrites_ = false;
        socketQueue_->async([self = shared_from_this()] { self->maybeDequeueRead(); });
    }
}

// Queued operations are dropped; the current read and write are left as they are.
void GCDAsyncSocket::dropQueuedReadsAndWrites() {
    readQueue_.clear();
    writeQueue_.clear();
    writeBacklog_ = 0;
    readWaitsForWrites_ = false;
}

void GCDAsyncSocket::setMaximumWriteBacklog(size_t bytes) {
    // A limit of 0 turns backpressure off, so any waiting read is released at once.
    runAsync([this, bytes] {
        maximumWriteBacklog_ = bytes;
        if (readWaitsForWrites_ && (bytes == 0 || writeBacklog_ <= bytes)) {
            readWaitsForWrites_ = false;
            maybeDequeueRead();
        }
    });
}
void GCDAsyncSocket::setKeepsTLSRecordBuffers(bool keep) {
    runAsync([this, keep] {
        keepsTLSRecordBuffers_ = keep;
        if (sslContext_) sslContext_->keepRecordBuffers(keep);
    });
}

void GCDAsyncSocket::setupReadTimerWithTimeout(double timeout) {
    // A negative timeout means the operation has no time limit.
    if (timeout >= 0) armDeadline(&GCDAsyncSocket::readDeadline_, timeout, &GCDAsyncSocket::doReadTimeout);
}
void GCDAsyncSocket::setupWriteTimerWithTimeout(double timeout) {
    if (timeout >= 0) armDeadline(&GCDAsyncSocket::writeDeadline_, timeout, &GCDAsyncSocket::doWriteTimeout);
}
void GCDAsyncSocket::doReadTimeout() {
    // Fires only for a real read packet, not for a TLS start.
    if (auto current = packetOf<GCDAsyncReadPacket>(currentRead_)) askForExtension(true, current);
}
void GCDAsyncSocket::doWriteTimeout() {
    if (auto current = packetOf<GCDAsyncWritePacket>(currentWrite_)) askForExtension(false, current);
}
void GCDAsyncSocket::doReadTimeoutWithExtension(double extension) { applyExtension(true, extension); }
void GCDAsyncSocket::doWriteTimeoutWithExtension(double extension) { applyExtension(false, extension); }
float GCDAsyncSocket::progressOfReadReturningTag(long* tag, size_t* done, size_t* total) const {
    return progress(true, tag, done, total);
}
float GCDAsyncSocket::progressOfWriteReturningTag(long* tag, size_t* done, size_t* total) const {
    return progress(false, tag, done, total);
}

// Returns NAN when that direction has no current packet. The out-parameters are filled in either
// case, with zeros then.
float GCDAsyncSocket::progress(bool read, long* tag, size_t* done, size_t* total) const {
    float result = NAN;
    runSync([&] {
        long t = 0;
        size_t d = 0, n = 0;
        if (const GCDAsyncReadPacket* packet = read ? currentReadPacket() : nullptr) {
            t = packet->tag, d = packet->bytesDone, n = packet->readLength;
            // A read of no fixed length counts as complete at every step.
            result = n > 0 ? float(double(d) / double(n)) : 1.0f;
        } else if (const GCDAsyncWritePacket* packet = read ? nullptr : currentWritePacket()) {
            // n is never 0 here, because writeData refuses empty data.
            t = packet->tag, d = packet->bytesDone, n = packet->buffer->size();
            result = float(double(d) / double(n));
        }
        if (tag) *tag = t;
        if (done) *done = d;
        if (total) *total = n;
    });
    return result;
}

// Deadlines

void GCDAsyncSocket::armDeadline(Deadline GCDAsyncSocket::*which, double seconds, void (GCDAsyncSocket::*expired)()) {
    Deadline& deadline = this->*which;
    const int64_t now = Clock::monotonicNanos();
    // A NaN or negative time counts as 0. A delay of kForeverNanos or more sets no deadline.
    const int64_t delay = Clock::toNanos(std::isnan(seconds) ? 0.0 : std::max(0.0, seconds));
    deadline.due = delay >= Clock::kForeverNanos ? kNoDeadline : Clock::addNanos(now, delay);
    // A timer armed for an earlier moment moves on to this one when it fires.
    if (deadline.due >= deadline.armed) return;
    // Each deadline builds its timer once and reschedules it from then on.
    if (!deadline.timer) {
        deadline.timer = Source::createTimer(socketQueue_);
        std::weak_ptr<GCDAsyncSocket> weakSelf = weak_from_this();
        std::weak_ptr<Source> weakTimer = deadline.timer;
        deadline.timer->setEventHandler([weakSelf, weakTimer, which, expired] {
            auto self = weakSelf.lock();
            auto timer = weakTimer.lock();
            if (self && timer && !timer->isCancelled()) self->deadlineFired(which, expired);
        });
        deadline.timer->resume();
    }
    deadline.armed = deadline.due;
    deadline.timer->scheduleAfter(Clock::toSeconds(deadline.due - now), 0, 0);
}

void GCDAsyncSocket::deadlineFired(Deadline GCDAsyncSocket::*which, void (GCDAsyncSocket::*expired)()) {
    Deadline& deadline = this->*which;
    // The timer is no longer armed once it has fired, whatever follows.
    deadline.armed = kNoDeadline;
    if (deadline.due == kNoDeadline) return;  // that read (write) has ended
    const int64_t now = Clock::monotonicNanos();
    // The deadline was pushed later while the timer ran. Example: armed for 10 s, moved to 15 s;
    // the timer fires at 10 s and is scheduled again for the remaining 5 s.
    if (deadline.due > now) {
        deadline.armed = deadline.due;
        deadline.timer->scheduleAfter(Clock::toSeconds(deadline.due - now), 0, 0);
        return;
    }
    // The deadline is cleared before the handler runs, so the handler can arm it again.
    deadline.due = kNoDeadline;
    (this->*expired)();
}

// Cancels the timer and resets both moments, leaving no deadline.
void GCDAsyncSocket::dropDeadline(Deadline& deadline) {
    if (deadline.timer) deadline.timer->cancel();
    deadline = Deadline();
}

void GCDAsyncSocket::applyExtension(bool read, double extension) {
    double* limit = nullptr;
    if (read && currentReadPacket()) limit = &currentReadPacket()->timeout;
    if (!read && currentWritePacket()) limit = &currentWritePacket()->timeout;
    if (!limit) return;
    // No extension, or a negative one, ends the operation with its time-out error.
    if (extension <= 0) {
        closeWithError(read ? socket_errors::readTimeoutError() : socket_errors::writeTimeoutError());
        return;
    }
    *limit += extension;
    // The new deadline runs from now for the length of the extension.
    if (read) armDeadline(&GCDAsyncSocket::readDeadline_, extension, &GCDAsyncSocket::doReadTimeout);
    else armDeadline(&GCDAsyncSocket::writeDeadline_, extension, &GCDAsyncSocket::doWriteTimeout);
    // The pause set while asking is lifted, and the operation retries at once.
    flags_ &= ~(read ? kReadsPaused : kWritesPaused);
    read ? doReadData() : doWriteData();
}

template <class Packet>
void GCDAsyncSocket::askForExtension(bool read, const std::shared_ptr<Packet>& current) {
    // The pause makes doReadData and doWriteData stand still while the question is open.
    flags_ |= read ? kReadsPaused : kWritesPaused;
    std::shared_ptr<GCDAsyncSocketDelegate> delegate = delegate_.lock();
    // Without a delegate or its queue there is no one to ask, so the time limit is applied as is.
    if (!delegate || !delegateQueue_) {
        read ? doReadTimeoutWithExtension(0) : doWriteTimeoutWithExtension(0);
        return;
    }
    GCDAsyncSocketPtr self = shared_from_this();
    const long tag = current->tag;
    // elapsed is the packet's accumulated timeout, which includes earlier extensions.
    const double elapsed = current->timeout;
    const size_t bytesDone = current->bytesDone;
    delegateQueue_->async([delegate, self, current, read, tag, elapsed, bytesDone] {
        // An empty answer counts as 0, which closes the socket.
        const double extension =
            (read ? delegate->socketShouldTimeoutReadWithTag(self, tag, elapsed, bytesDone)
                  : delegate->socketShouldTimeoutWriteWithTag(self, tag, elapsed, bytesDone))
                .value_or(0);
        self->socketQueue_->async([self, current, read, extension] {
            // An answer for a read (write) that has finished meanwhile is ignored.
            if (read && self->currentReadPacket() == static_cast<const void*>(current.get()))
                self->doReadTimeoutWithExtension(extension);
            else if (!read && self->currentWritePacket() == static_cast<const void*>(current.get()))
                self->doWriteTimeoutWithExtension(extension);
        });
    });
}

}  // namespace telvo
