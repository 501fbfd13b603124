// NAT-PMP mappings through libnatpmp and their renewal.
#include "net/portmap/TCMNATPMPPortMapper.h"

#include <natpmp.h>
#include <poll.h>
#include <algorithm>
#include <cerrno>
#include "net/portmap/PortMapperLog.h"

namespace telvo {

// Cancels any pending renewal timer. Its handler also holds the mapper only weakly, so a firing
// that is already queued does nothing once the mapper is gone.
TCMNATPMPPortMapper::~TCMNATPMPPortMapper() { stop(); }

// Must run before refresh() or a granted add can arm renewal. Without a queue, adjustUpdateTimer()
// creates no timer. Without the callback, updateMappings() renews nothing.
void TCMNATPMPPortMapper::bind(dispatch::QueuePtr queue, std::function<std::vector<TCMPortMappingPtr>()> held) {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_ = std::move(queue);
    heldMappings_ = std::move(held);
}

// Opens a new libnatpmp session on each call and closes it on every path after init succeeds. If
// init fails, result stays at the default -1. Otherwise result holds the library's send or read
// code, and the public port and lifetime are filled only when that code is non-negative.
TCMNATPMPPortMapper::Answer TCMNATPMPPortMapper::request(int localPort, int publicPort, uint32_t lifetime) {
    Answer answer;
    natpmp_t session;
    if (initnatpmp(&session, 0, 0) < 0) return answer;
    int r = sendnewportmappingrequest(&session, NATPMP_PROTOCOL_TCP, uint16_t(localPort), uint16_t(publicPort), lifetime);
    if (r < 0) {
        closenatpmp(&session);
        answer.result = r;
        return answer;
    }
    natpmpresp_t response{};
    do {
        // poll, not select: the daemon keeps many /proc files open, so the socket's number
        // may be 1024 or more, past what an fd_set holds.
        timeval timeout{};
        getnatpmprequesttimeout(&session, &timeout);
        // Turns the library's timeout into whole milliseconds, rounded up. A negative second count
        // is treated as 0, and poll waits at most 60 s. For example, 0 s and 250001 µs give 251
        // ms.
        const long long ms = timeout.tv_sec < 0 ? 0 : timeout.tv_sec * 1000LL + (timeout.tv_usec + 999) / 1000;
        pollfd wanted{session.s, POLLIN, 0};
        ::poll(&wanted, 1, static_cast<int>(std::min(ms, 60000LL)));
        // The result of poll is not checked. This call reads a response if one arrived, and
        // otherwise lets the library resend or give up. NATPMP_TRYAGAIN runs the loop again.
        r = readnatpmpresponseorretry(&session, &response);
    } while (r == NATPMP_TRYAGAIN);
    closenatpmp(&session);
    answer.result = r;
    if (r >= 0) {
        // The gateway may grant a public port other than the one asked for. The caller stores
        // whatever port came back.
        answer.publicPort = response.pnu.newportmapping.mappedpublicport;
        answer.lifetime = response.pnu.newportmapping.lifetime;
    }
    return answer;
}

bool TCMNATPMPPortMapper::addPortMapping(TCMPortMapping& mapping) {
    Answer a = request(mapping.localPort(), mapping.desiredExternalPort(), kLifetime);
    if (a.result < 0) return false;
    mapping.setExternalPort(a.publicPort);
    double interval;
    bool lowered = false, armed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Renewal comes at half the granted lifetime, but never later than the current interval. A
        // lifetime of 600 gives 300. A lifetime of 3600 gives 1800, which leaves the starting
        // interval as it is.
        interval = std::min(updateInterval_, a.lifetime / 2.0);
        armed = timer_ != nullptr;
    }
    // A lifetime under 120 s would mean renewing more often than once a minute, so the interval is
    // floored at 60 s. A granted lifetime of 0 also ends up here.
    if (interval < kMinimumUpdateInterval) {
        PortMapperLog("%s caution - new port mapping had a lifetime < 120. : %u - %@",
                      "-[TCMNATPMPPortMapper addPortMapping:]", unsigned(a.lifetime), mapping.description());
        interval = kMinimumUpdateInterval;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The lock is taken again because the logging above runs unlocked. The timer is re-armed
        // only when the interval shrank or no timer exists, so a renewal with the same lifetime
        // keeps the pending timer.
        if (updateInterval_ > interval) {
            updateInterval_ = interval;
            lowered = true;
        }
    }
    // A granted mapping always has a renewal pending, so that it never expires unnoticed.
    if (lowered || !armed) adjustUpdateTimer();
    return true;
}

// Lifetime 0 asks the gateway to drop the mapping. The mapping object itself is not changed.
bool TCMNATPMPPortMapper::removePortMapping(int localPort, int externalPort) {
    Answer a = request(localPort, externalPort, 0);
    if (a.result < 0) {
        PortMapperLog("error removing nat mapping");
        return false;
    }
    PortMapperLog("removed nat mapping");
    return true;
}

void TCMNATPMPPortMapper::refresh() { adjustUpdateTimer(); }

// Replaces any pending timer with a new one due updateInterval_ from now. This all happens under
// mutex_, so a concurrent stop or updateMappings sees either the old timer or the new one. The
// handler compares its own timer with timer_ so that a firing queued before a cancel is ignored.
void TCMNATPMPPortMapper::adjustUpdateTimer() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (timer_) {
        timer_->cancel();
        timer_.reset();
    }
    if (!queue_) return;
    timer_ = dispatch::Source::createTimer(queue_);
    std::weak_ptr<dispatch::Source> weakTimer = timer_;
    std::weak_ptr<TCMNATPMPPortMapper> weakSelf = weak_from_this();
    timer_->setEventHandler([weakSelf, weakTimer] {
        auto self = weakSelf.lock();
        if (!self) return;
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            if (self->timer_ != weakTimer.lock()) return;  // replaced or stopped meanwhile
        }
        self->updateMappings();
    });
    timer_->scheduleAfter(updateInterval_);
    timer_->resume();
}

// Drops the timer that fired and arms a new one before fetching the held mappings. The callback
// and the adds run with mutex_ released, because addPortMapping locks mutex_ itself and may lower
// the interval and re-arm again.
void TCMNATPMPPortMapper::updateMappings() {
    std::function<std::vector<TCMPortMappingPtr>()> held;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (timer_) {
            timer_->cancel();
            timer_.reset();
        }
        held = heldMappings_;
    }
    ++renewals_;
    // Re-armed first: the adds below may block for as long as the gateway takes.
    adjustUpdateTimer();
    if (!held) return;
    for (const auto& m : held())
        if (m->mappedWith() == TCMMappingProtocol::NATPMP && m->mappingStatus() == TCMPortMappingStatusMapped)
            addPortMapping(*m);
}

// Leaves queue_ and the callback bound, so a later refresh() or granted add arms renewal again.
void TCMNATPMPPortMapper::stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (timer_) {
        timer_->cancel();
        timer_.reset();
    }
}

double TCMNATPMPPortMapper::updateInterval() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return updateInterval_;
}

bool TCMNATPMPPortMapper::timerArmed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return timer_ != nullptr;
}

}  // namespace telvo
