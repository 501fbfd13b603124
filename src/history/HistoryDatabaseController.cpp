/*
 * Holds one process-wide controller that maps normalised database paths to shared items under
 * mutex_. Items are made on first request; close, delete and restore take an item out of the map
 * before closing it. Closing and committing run after the map's lock is released. Where both locks
 * are held, sharedMutex is taken before mutex_.
 */
#include "history/HistoryDatabaseController.h"

#include <cstdio>
#include <filesystem>
#include <memory>

#include "platform/fs/Root.h"

namespace telvo {

namespace {
std::unique_ptr<HistoryDatabaseController>& sharedSlot() {
    static std::unique_ptr<HistoryDatabaseController> slot;
    return slot;
}
std::mutex& sharedMutex() {
    static std::mutex m;
    return m;
}
}  // namespace

HistoryDatabaseController::HistoryDatabaseController() {
    queue_ = dispatch::Queue::createSerial(description());
}

HistoryDatabaseController& HistoryDatabaseController::sharedHistoryDatabaseController() {
    std::lock_guard<std::mutex> lock(sharedMutex());
    auto& slot = sharedSlot();
    // Built once under sharedMutex; resetForTesting empties its map but keeps the controller.
    if (!slot) slot.reset(new HistoryDatabaseController());
    return *slot;
}

void HistoryDatabaseController::resetForTesting() {
    std::map<std::string, HistoryDatabaseItemPtr> items;
    {
        std::lock_guard<std::mutex> lock(sharedMutex());
        auto& slot = sharedSlot();
        if (!slot) return;
        std::lock_guard<std::mutex> itemsLock(slot->mutex_);
        // Swapping empties the map under both locks; the items are closed after the locks are
        // released.
        items.swap(slot->databases_);
    }
    for (auto& [path, item] : items) item->close();
}

std::string HistoryDatabaseController::description() const {
    char object[64];
    std::snprintf(object, sizeof object, "<HistoryDatabaseController: %p>", static_cast<const void*>(this));
    return object;
}

std::string HistoryDatabaseController::keyForPath(const std::string& path) {
    // Purely textual, with no file-system access: "a//b/./c" and "a/x/../b/c" both give "a/b/c",
    // but links are not resolved, so two spellings through a link get two items.
    return std::filesystem::path(path).lexically_normal().string();
}

HistoryDatabaseItemPtr HistoryDatabaseController::databaseWithPath(const std::optional<std::string>& path) {
    // An absent or empty path makes no item.
    if (!path || path->empty()) return nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    // Keys are normal paths, and a normal path is its own key: the collectors' paths, asked
    // for with every queued row, are found without normalising them again.
    if (auto known = databases_.find(*path); known != databases_.end()) return known->second;
    std::string key = keyForPath(*path);
    auto it = databases_.find(key);
    if (it != databases_.end()) return it->second;
    // The item gets the path as given, but is stored under its normal key.
    HistoryDatabaseItemPtr item = HistoryDatabaseItem::initWithPath(*path);
    databases_[key] = item;
    return item;
}

HistoryDatabaseItemPtr HistoryDatabaseController::take(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = databases_.find(keyForPath(path));
    if (it == databases_.end()) return nullptr;
    HistoryDatabaseItemPtr item = it->second;
    databases_.erase(it);
    return item;
}

void HistoryDatabaseController::closeDatabase(const std::string& path) {
    // The item is closed after take has released mutex_.
    if (HistoryDatabaseItemPtr item = take(path)) item->close();
}

void HistoryDatabaseController::deleteDatabase(const std::string& path) {
    closeDatabase(path);
    fs::removeFile(path);
    // A journal left beside the file would be played back into the new, empty file.
    for (const char* suffix : {"-journal", "-wal", "-shm"}) fs::removeFile(path + suffix);
}

bool HistoryDatabaseController::restoreBackup(const std::string& backupPath, const std::string& path) {
    // A missing backup returns false and leaves the open database alone. Past this point the
    // current file is removed first, so a failed copy returns false with no file left at path.
    if (!fs::exists(backupPath)) return false;
    closeDatabase(path);
    fs::removeFile(path);
    std::error_code ec;
    std::filesystem::copy_file(fs::resolve(backupPath), fs::resolve(path),
                               std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return false;
    HistoryDatabaseItemPtr item = databaseWithPath(path);
    bool valid = false;
    // valid stays false unless the callback has run by the check below.
    item->queryDatabase([&valid](const FMDatabasePtr& db) { valid = db->isDatabaseValid(); });
    // An invalid copy is removed with its journals, so the result is false.
    if (!valid) deleteDatabase(path);
    return valid;
}

bool HistoryDatabaseController::commitAllSync() {
    std::vector<HistoryDatabaseItemPtr> items;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& [path, item] : databases_) items.push_back(item);
    }
    bool all = true;
    // The commit comes before && so every item commits even after one has failed.
    for (auto& item : items) all = item->commitSync() && all;
    return all;
}

std::vector<std::string> HistoryDatabaseController::openPaths() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> paths;
    // These are the normalised keys, not the paths as callers gave them.
    for (auto& [path, item] : databases_) paths.push_back(path);
    return paths;
}

HistoryDatabaseItemPtr databaseItemWithPath(const std::optional<std::string>& path) {
    return HistoryDatabaseController::sharedHistoryDatabaseController().databaseWithPath(path);
}

// Null when the path is absent or empty.
FMDatabasePtr databaseWithPath(const std::optional<std::string>& path) {
    HistoryDatabaseItemPtr item = databaseItemWithPath(path);
    return item ? item->database() : nullptr;
}

}  // namespace telvo
