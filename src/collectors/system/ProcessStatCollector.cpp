// The process table: passes over /proc, records made and dropped, the process list for the
// client sessions.
#include "collectors/system/ProcessStatCollector.h"

#include <algorithm>
#include <cctype>

#include "collectors/framework/SharedCollector.h"
#include "foundation/extensions/Utf8.h"
#include "foundation/extensions/XmlSafeText.h"
#include "platform/time/Clock.h"

namespace telvo {

namespace {

bool validUtf8(const std::string& s) {
    size_t i = 0;
    while (i < s.size()) {
        const size_t start = i;
        const char32_t c = utf8::decode(s, i);
        // A real U+FFFD is three bytes; a replacement for a bad byte steps over one.
        if (c == 0xFFFD && i - start != 3) return false;
    }
    return true;
}

std::string lowercase(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool beginsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// Valid UTF-8 text cut to the longest whole characters within a file name's length.
std::string boundedName(std::string name) {
    size_t length = host::ProcessSource::kMaximumNameLength;
    if (name.size() <= length) return name;
    while (length > 0 && (static_cast<unsigned char>(name[length]) & 0xC0) == 0x80) --length;
    name.resize(length);
    return name;
}

}  // namespace

std::shared_ptr<ProcessStatCollector> ProcessStatCollector::sharedProcesses() {
    return SharedCollector<ProcessStatCollector>::get([] { return std::make_shared<ProcessStatCollector>(); });
}

void ProcessStatCollector::cleanupShared() { SharedCollector<ProcessStatCollector>::drop(); }

ProcessStatCollector::ProcessStatCollector() {
    setStorageType(2);
    config().set("xmlNoSamples", Value(true));
    config().set("xmlUseSelectionKey", Value(true));
}

void ProcessStatCollector::update() { updateStats(); }

void ProcessStatCollector::updateStats() {
    if (!enabled()) return;
    setChildrenChanged(false);
    forgetMadeLists();
    invalidateProcesses();
    fetchProcesses();
    removeMissingProcesses();
    if (updaterFinishBlock()) updaterFinishBlock()(*this);
}

void ProcessStatCollector::fetchProcesses() {
    // The version record always selects the newer enumeration here (one read of the process
    // table, then per-process files); the task-port enumeration of older releases has no
    // counterpart and is not built.
    byPid_.clear();
    for (size_t i = 0; i < processes_.size(); ++i)
        if (const auto& record = processes_[i])
            byPid_.push_back(Indexed{record->pid(), static_cast<uint32_t>(i), record.get()});
    std::sort(byPid_.begin(), byPid_.end(),
              [](const Indexed& a, const Indexed& b) { return a.pid != b.pid ? a.pid < b.pid : a.place < b.place; });
    // The reader is told which processes it read before (the first record of each pid) and
    // whose memory is due, so that it reads what this pass measures and no more.
    const int64_t mask = updateMask_;
    request_.memory = (mask & kMaskMemory) != 0;
    request_.disk = (mask & kMaskDisk) != 0;
    request_.names = true;
    request_.known.clear();
    for (const Indexed& indexed : byPid_) {
        if (!request_.known.empty() && request_.known.back().pid == indexed.pid) continue;
        const int64_t sequence = indexed.record->sequence();
        request_.known.push_back({indexed.pid, indexed.record->startTime(), !sequenceBasedUpdating_ || sequence % 5 == 0});
    }
    if (!reader_.read(request_, pids_, readings_)) return;  // every record goes at the end of the pass
    nextIndexed_ = 0;
    const double now = platform::Clock::now();
    for (size_t i = 0; i < pids_.size(); ++i) {
        const host::ProcessSourceReader::Reading& reading = readings_[i];
        using Outcome = host::ProcessSourceReader::Reading::Outcome;
        switch (reading.outcome) {
            case Outcome::gone:
                continue;  // ended since it was listed
            case Outcome::failed:
            case Outcome::stuck: {
                // Still there as far as anyone knows (a stuck one, in a read the kernel holds):
                // kept, but not measured this pass.
                if (ProcessStatCollectorItem* record = indexedRecord(pids_[i])) record->setExists(true);
                continue;
            }
            case Outcome::ok:
                break;
        }
        if (reading.stat.zombie()) continue;
        updateProcess(reading, now);
    }
}

ProcessStatCollectorItem* ProcessStatCollector::indexedRecord(int32_t pid) {
    // A source that lists out of order is searched from the start.
    if (nextIndexed_ > 0 && byPid_[nextIndexed_ - 1].pid >= pid) nextIndexed_ = 0;
    while (nextIndexed_ < byPid_.size() && byPid_[nextIndexed_].pid < pid) ++nextIndexed_;
    return nextIndexed_ < byPid_.size() && byPid_[nextIndexed_].pid == pid ? byPid_[nextIndexed_].record : nullptr;
}

void ProcessStatCollector::updateProcess(const host::ProcessSourceReader::Reading& reading, double now) {
    const host::ProcessStat& stat = reading.stat;
    ProcessStatCollectorItem* record = indexedRecord(stat.pid);
    // A pid the kernel gave to a new process is a new record: the old one's counters and name
    // belong to the process that ended, and it is dropped at the end of the pass.
    if (!record || record->startTime() != stat.startTime) record = newRecord(reading).get();
    record->setUpdateTime(now);
    record->setUpdateMonotonic(reading.readAt);
    record->setExists(true);

    const int64_t mask = updateMask_;
    const int64_t sequence = record->sequence();
    if (mask & kMaskDisk)
        record->updateDiskActivity(reading.diskRead, static_cast<double>(reading.bytesRead),
                                   static_cast<double>(reading.bytesWritten));
    record->setDiskEnabled((mask & kMaskDisk) != 0);
    if ((mask & kMaskMemory) && (!sequenceBasedUpdating_ || sequence % 5 == 0))
        record->updateMemory(reading.memoryRead, reading.memory);
    if ((mask & (kMaskCPU | kMaskPower)) && (!sequenceBasedUpdating_ || sequence % 2 == 0 || (mask & kMaskPower)))
        record->updateCPU(static_cast<double>(stat.cpuTicks) / host::processTicksPerSecond(), stat.threads);
    if (mask & kMaskPower) {
        if (stat.pid == 0)
            record->setPower(0);
        else
            record->updatePower();
    }
    record->setUpdateTimePrevious(record->updateTime());
    record->setSequence(sequence + 1);
}

ProcessStatCollectorItemPtr ProcessStatCollector::newRecord(const host::ProcessSourceReader::Reading& reading) {
    const host::ProcessStat& stat = reading.stat;
    ProcessStatCollectorItemPtr record = createProcessWithPid(stat.pid);
    record->setParentPid(stat.ppid);
    record->setStartTime(stat.startTime);
    // A user process's name is cut at 15 bytes; one of exactly that length was looked up by
    // the reader (host::ProcessSource::fullName). The name lives with the record, found once
    // in its life.
    std::string name = stat.comm;
    if (name.size() == host::ProcessSource::kShortNameLength && !reading.fullName.empty()) name = reading.fullName;
    record->setIsLaunchd(beginsWith(name, "launchd"));
    record->setName(boundedName(xmlSafeText(name)));
    record->setForeground(true);
    setChildrenChanged(true);
    return record;
}

ValueArray ProcessStatCollector::processList() {
    ValueArray out;
    std::vector<int32_t> pids;
    std::vector<host::ProcessSourceReader::Reading> readings;
    host::ProcessSourceReader::Request request;
    request.names = false;
    if (!reader_.read(request, pids, readings)) return out;
    for (size_t i = 0; i < pids.size(); ++i) {
        const host::ProcessStat& stat = readings[i].stat;
        if (readings[i].outcome != host::ProcessSourceReader::Reading::Outcome::ok || stat.zombie()) continue;
        if (!validUtf8(stat.comm)) continue;
        // Built entry by entry: GCC misreads an initializer list of Values here.
        ValueDictionary entry;
        entry.emplace("pid", Value(static_cast<long long>(pids[i])));
        entry.emplace("name", Value(stat.comm));
        out.emplace_back(std::move(entry));
    }
    return out;
}

ProcessStatCollectorItemPtr ProcessStatCollector::processForPid(int32_t pid) const {
    for (const auto& record : processes_)
        if (record && record->pid() == pid) return record;
    return nullptr;
}

ProcessStatCollectorItemPtr ProcessStatCollector::createProcessWithPid(int32_t pid) {
    auto record = std::make_shared<ProcessStatCollectorItem>(pid);
    processes_.push_back(record);
    return record;
}

void ProcessStatCollector::invalidateProcesses() {
    for (const auto& record : processes_) {
        if (!record) continue;
        record->setExists(false);
        record->invalidateProcesses();
    }
}

void ProcessStatCollector::removeMissingProcesses() {
    const size_t before = processes_.size();
    processes_.erase(std::remove_if(processes_.begin(), processes_.end(),
                                    [](const ProcessStatCollectorItemPtr& r) { return !r || !r->exists(); }),
                     processes_.end());
    byPid_.clear();  // pointed at records that may be gone
    if (processes_.size() != before) setChildrenChanged(true);
}

void ProcessStatCollector::clearBandwidth() {
    for (const auto& record : processes_) {
        record->setNetworkDownload(0);
        record->setNetworkUpload(0);
    }
}

void ProcessStatCollector::clearDiskActivity() {
    for (const auto& record : processes_) {
        record->setDiskRead(0);
        record->setDiskWrite(0);
    }
}

std::string ProcessStatCollector::showHierarchy() const {
    std::string text;
    for (const auto& record : processes_)
        if (record) showHierarchyForProcess(*record, 0, text);
    return text;
}

void ProcessStatCollector::showHierarchyForProcess(const ProcessStatCollectorItem& process, int level,
                                                   std::string& text) const {
    text.append(static_cast<size_t>(level) * 5, ' ');
    text += process.name() + "\n";
    for (const auto& child : process.children())
        if (child) showHierarchyForProcess(*child, level + 1, text);
}

bool ProcessStatCollector::isProcessExcludedFromHierarchy(const ProcessStatCollectorItem& process) const {
    if (process.name() == "sh") return false;
    const ProcessStatCollectorItemPtr parent = processForPid(process.parentPid());
    if (!parent) return false;
    const std::string& name = parent->name();
    const std::string lower = lowercase(name);
    for (const char* shell : {"debugserver", "sh", "sudo", "login", "bash", "csh", "zsh", "ksh", "tcsh", "fish"})
        if (name == shell) return true;
    return lower.find("iterm") != std::string::npos || lower == "terminal" || beginsWith(name, "ruby") ||
           beginsWith(name, "perl");
}

bool ProcessStatCollector::isParentLaunchd(const ProcessStatCollectorItem& process) const {
    const ProcessStatCollectorItemPtr parent = processForPid(process.parentPid());
    return parent && parent->isLaunchd();
}

}  // namespace telvo
