#include "store/messagesearch.h"
#include "store/messagestore.h"
#include "store/storeoperation.h"

#include <string>
#include <vector>

// Removing expired messages for good, and giving the space back.

namespace {

constexpr const char* kExpiredBefore =
    "SELECT MID FROM MESSAGE WHERE EXPDATE>0 AND EXPDATE<? ORDER BY EXPDATE LIMIT ?";
constexpr const char* kRemoveMessage = "DELETE FROM MESSAGE WHERE MID=?";
constexpr const char* kAutoVacuum = "PRAGMA auto_vacuum";
constexpr const char* kFreePages = "PRAGMA freelist_count";
// auto_vacuum's value for INCREMENTAL.
constexpr int kIncremental = 2;

} // namespace

using storeop::guarded;

std::int64_t MessageStore::RemoveExpired(std::int64_t before, int limit) {
    std::int64_t removed = -1;
    guarded(*this, [&] {
        open();
        // Immediate: the rows are read to be deleted, and another writer in between
        // would turn the commit into a busy failure.
        Exec("begin immediate");
        std::vector<std::int64_t> mids;
        {
            auto stmt = Prepare(kExpiredBefore, {before, std::int64_t{limit}});
            while (stmt && stmt->NextRow())
                mids.push_back(stmt->ColumnInt64(0));
        }
        for (std::int64_t mid : mids) {
            // The index entries first: a contentless index forgets a row only when told
            // its texts, which the message row still holds.
            messagesearch::removeFromIndex(*this, mid);
            Exec(kRemoveMessage, {mid});
        }
        Commit();
        removed = std::int64_t(mids.size());
    });
    return removed;
}

bool MessageStore::MergeSearchIndex(int pages, bool first) {
    bool worked = false;
    guarded(*this, [&] {
        open();
        Exec("begin immediate");
        const bool merged = messagesearch::mergeStep(*this, pages, first);
        Commit();
        worked = merged;
    });
    return worked;
}

std::int64_t MessageStore::ReleaseFreePages(int pages) {
    std::int64_t left = -1;
    guarded(*this, [&] {
        open();
        auto mode = Prepare(kAutoVacuum);
        if (mode && mode->NextRow() && mode->ColumnInt(0) != kIncremental) {
            mode.reset();
            Exec("PRAGMA auto_vacuum=INCREMENTAL");
            Exec("VACUUM");
        }
        mode.reset();
        Exec(("PRAGMA incremental_vacuum(" + std::to_string(pages) + ")").c_str());
        auto free = Prepare(kFreePages);
        if (free && free->NextRow())
            left = free->ColumnInt64(0);
    });
    return left;
}
