/*
 * Decides which fetched messages are stored and acknowledged. selectNew drops null entries,
 * repeated ids and ids already stored. storeAndConfirm inserts what is left and asks the store
 * again, keeping only messages now present. OwedReceipts keeps messages whose receipt the service
 * did not take and merges them into the next receipt. The calls go selectNew, then
 * storeAndConfirm, then settle with the stored list.
 */
#include "app/fetchreaction.h"

#include "app/logging.h"
#include "store/messagestore.h"

#include <map>
#include <unordered_set>

namespace fetchreaction {

namespace {

// Each entry is dereferenced, so the lists passed here must hold no null entries, as selectNew's
// output does.
std::vector<string_t> idsOf(const MessageList& messages) {
    std::vector<string_t> ids;
    ids.reserve(messages.size());
    for (const MessagePtr& message : messages)
        ids.push_back(message->sMessageId);
    return ids;
}

} // namespace

MessageList selectNew(MessageStore& store, const MessageList& fetched) {
    MessageList unique;
    std::unordered_set<string_t> seen;
    for (const MessagePtr& message : fetched) {
        // A repeated id fails the insert, so the first occurrence wins: a, null, b, a gives a, b.
        if (message && seen.insert(message->sMessageId).second)
            unique.push_back(message);
    }
    std::map<string_t, std::int64_t> stored;
    if (!store.FindMessageIds(idsOf(unique), stored)) {
        // Taken for new, a stored message would be stored and acknowledged twice.
        LOG_ERR_LINE("the stored messages could not be looked up; the fetched ones "
                     "are left for the next fetch\n");
        return {};
    }
    MessageList fresh;
    for (const MessagePtr& message : unique) {
        if (!stored.contains(message->sMessageId))
            fresh.push_back(message);
    }
    return fresh;
}

MessageList storeAndConfirm(MessageStore& store, const MessageList& fresh) {
    store.InsertMessages(fresh);
    // The store reports failures only to the log; asking it back is the one way to
    // know which messages it holds now.
    std::map<string_t, std::int64_t> found;
    // The lookup's result is not checked: a failed lookup leaves found empty, so nothing is
    // returned as stored or acknowledged.
    store.FindMessageIds(idsOf(fresh), found);
    MessageList stored;
    for (const MessagePtr& message : fresh) {
        const auto row = found.find(message->sMessageId);
        if (row == found.end())
            continue;
        // The store's 64-bit row id is narrowed to uInt.
        message->uMID = static_cast<uInt>(row->second);
        stored.push_back(message);
    }
    return stored;
}

void OwedReceipts::owe(const MessageList& messages) {
    owed_.insert(owed_.end(), messages.begin(), messages.end());
}

MessageList OwedReceipts::settle(const MessageList& stored) {
    MessageList receipt;
    std::unordered_set<string_t> seen;
    const auto take = [&](const MessageList& list) {
        for (const MessagePtr& message : list) {
            if (message && seen.insert(message->sMessageId).second)
                receipt.push_back(message);
        }
    };
    // Stored messages come first; with stored a, b and owed b, c the receipt is a, b, c.
    take(stored);
    take(owed_);
    // Cleared before the receipt is sent: the caller must call owe again if the receipt fails.
    owed_.clear();
    return receipt;
}

} // namespace fetchreaction
