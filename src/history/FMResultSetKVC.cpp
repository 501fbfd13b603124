// FMResultSet: the current row set on an object, key by column name.
#include <sqlite3.h>

#include "history/FMResultSet.h"

namespace telvo {

void FMResultSet::kvcMagic(const std::function<void(const std::string&, const std::string&)>& setValueForKey) const {
    sqlite3_stmt* pStmt = statement_ ? statement_->statement() : nullptr;
    if (!pStmt) return;
    int count = sqlite3_column_count(pStmt);
    for (int i = 0; i < count; ++i) {
        const unsigned char* text = sqlite3_column_text(pStmt, i);
        if (!text) continue;
        // A text with NUL bytes inside is kept whole.
        std::string value(reinterpret_cast<const char*>(text), size_t(sqlite3_column_bytes(pStmt, i)));
        setValueForKey(columnNameForIndex(i), value);
    }
}

void FMResultSet::kvcMagic(Value& object) const {
    kvcMagic([&object](const std::string& key, const std::string& value) { object.set(key, Value(value)); });
}

}  // namespace telvo
