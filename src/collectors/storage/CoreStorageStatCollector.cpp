/*
 * Keeps one process-wide list of CoreStorage logical volume groups, each with its physical-volume
 * members, and rebuilds it from the registry in fetchDisks. A scan raises the session, marks every
 * group absent and resets its members, then walks each IOMedia entry's children that carry the
 * CoreStorage bundle identifier to find or create groups and members. A second pass over
 * CoreStorageGroup services fills each group's BSD and registry name. Afterwards every group takes
 * the new session, loses members that were not seen, gone items are dropped and delegates that
 * answer to updates are told. groupWithKey is the shared find-or-create step and flags a list
 * change when it creates.
 */
#include "collectors/storage/CoreStorageStatCollector.h"

#include <algorithm>

#include "collectors/framework/SharedCollector.h"
#include "collectors/storage/GoneItems.h"
#include "foundation/extensions/KXRIOKitUtilities.h"
#include "platform/time/Clock.h"

namespace telvo {
namespace {

// A missing value becomes an empty string, so the empty() checks below treat an absent key and an
// empty one alike.
std::string text(const Value& v) { return v.isNull() ? "" : v.stringValue(); }

}  // namespace

std::shared_ptr<CoreStorageStatCollector> CoreStorageStatCollector::sharedCoreStorageCollector() {
    return SharedCollector<CoreStorageStatCollector>::get([] { return std::make_shared<CoreStorageStatCollector>(); });
}

void CoreStorageStatCollector::cleanupShared() { SharedCollector<CoreStorageStatCollector>::drop(); }

CoreStorageStatCollector::CoreStorageStatCollector() : StatCollector(0) {
    setStorageType(2);
    config().set("itemAttributeKeys", Value(ValueArray{Value("key")}));
    config().set("xmlNoSamples", Value(true));
    config().set("xmlSessionBased", Value(true));
    // The session starts at the current clock time, truncated to whole units, and each fetchDisks
    // adds 1 to it.
    setSession(static_cast<int64_t>(platform::Clock::now()));
}

// Linear search by key that returns the first match; a missing group is made through the item
// factory, and childrenChanged is raised so the scan reports a changed list.
std::shared_ptr<CoreStorageStatCollectorItem> CoreStorageStatCollector::groupWithKey(const std::string& key) {
    for (const auto& item : items())
        if (item->key() == key) return std::static_pointer_cast<CoreStorageStatCollectorItem>(item);
    setChildrenChanged(true);
    return std::static_pointer_cast<CoreStorageStatCollectorItem>(newItemWithKey(key));
}

// One header block per group (name, key, bsd), followed by a key/bsd/status block for each member.
std::string CoreStorageStatCollector::description() const {
    const std::string line = "------------------------------------\n";
    std::string out;
    for (const auto& item : items()) {
        auto group = std::static_pointer_cast<CoreStorageStatCollectorItem>(item);
        out += line + "Core Storage Disk\n" + "name = " + group->name + "\nkey = " + group->key() + "\nbsd = " +
               group->bsd + "\n" + line + "Members\n";
        for (const auto& m : group->members) out += "key = " + m->key + "\nbsd = " + m->bsd + "\nstatus = " + m->status + "\n\n";
    }
    return out;
}

void CoreStorageStatCollector::fetchDisks() {
    // Cleared first, so after the scan it is true only if groupWithKey created a group during this
    // pass.
    setChildrenChanged(false);
    setSession(session() + 1);
    // Every group starts the scan absent, and any group not found again below keeps exists false
    // for storage::dropGoneItems.
    for (const auto& item : items()) {
        item->setExists(false);
        std::static_pointer_cast<CoreStorageStatCollectorItem>(item)->resetMembers();
    }
    // Physical volumes: children of media with the CoreStorage bundle identifier.
    KXRIOKitUtilities media = KXRIOKitUtilities::iteratorWithServiceMatch("IOMedia");
    // mp holds the medium's properties and media.object() its registry entry; the inner loop reads
    // that entry's children.
    for (Value mp = media.next(); !mp.isNull(); mp = media.next()) {
        KXRIOKitUtilities children = KXRIOKitUtilities::childIteratorFromObject(media.object());
        for (Value p = children.next(); !p.isNull(); p = children.next()) {
            if (!p.has("CFBundleIdentifier") || p["CFBundleIdentifier"].stringValue() != "com.apple.driver.CoreStorage")
                continue;
            const std::string group = text(p["com.apple.corestorage.lvg.uuid"]);
            const std::string pv = text(p["com.apple.corestorage.pv.uuid"]);
            // A child needs both the group UUID and the physical-volume UUID; otherwise there is
            // nothing to key on.
            if (group.empty() || pv.empty()) continue;
            // The whole disk: two levels above a partition's medium; a whole medium (a physical
            // volume on a disk without partitions) is its own.
            auto whole = mp["Whole"].boolValue() ? media.object() : KXRIOKitUtilities::parentAtIndex(2, media.object());
            auto item = groupWithKey(group);
            item->setExists(true);
            auto member = item->memberWithKey(pv);
            member->exists = true;
            // The member's BSD name is empty when no whole-disk entry was found.
            member->bsd = whole ? whole->bsdName() : "";
            member->status = text(p["com.apple.corestorage.pv.status"]);
        }
    }
    // Groups: their first child's BSD and registry names.
    KXRIOKitUtilities groups = KXRIOKitUtilities::iteratorWithServiceMatch("CoreStorageGroup");
    // Entries without a group UUID are skipped; a UUID seen only here still gets a group through
    // groupWithKey.
    for (Value p = groups.next(); !p.isNull(); p = groups.next()) {
        if (!p.has("com.apple.corestorage.lvg.uuid")) continue;
        auto item = groupWithKey(text(p["com.apple.corestorage.lvg.uuid"]));
        auto child = groups.object()->firstChild();
        item->bsd = child ? child->bsdName() : "";
        item->name = child ? child->name() : "";
    }
    // Runs after both passes, so every group carries this scan's session, and members resetMembers
    // prepared but the scan did not touch are pruned.
    for (const auto& item : items()) {
        auto group = std::static_pointer_cast<CoreStorageStatCollectorItem>(item);
        group->session = session();
        group->removeInvalidMembers();
    }
    storage::dropGoneItems(*this);
    // Iterates over a copy, so a delegate that adds or removes delegates during its callback
    // cannot invalidate the loop.
    for (const auto& d : std::vector<StatCollectorDelegatePtr>(delegates()))
        if (d->respondsToUpdatedForMode()) d->collectorUpdatedForMode(*this, 0);
}

}  // namespace telvo
