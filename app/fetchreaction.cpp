#include "app/fetchreaction.h"

#include "app/logging.h"
#include "store/messagestore.h"

#include <unordered_set>

namespace fetchreaction {

MessageList selectNew(MessageStore& store, const MessageList& fetched) {
    MessageList fresh;
    std::unordered_set<string_t> seen;
    for (const MessagePtr& message : fetched) {
        if (!message || !seen.insert(message->sMessageId).second)
            continue;
        switch (store.FindMessage(message->sMessageId)) {
        case MessageStore::Lookup::Absent:
            fresh.push_back(message);
            break;
        case MessageStore::Lookup::Found:
            break;
        case MessageStore::Lookup::Failed:
            LOG_ERR_LINE("the stored messages could not be looked up; the fetched ones "
                         "are left for the next fetch\n");
            return {};
        }
    }
    return fresh;
}

MessageList storeAndConfirm(MessageStore& store, const MessageList& fresh) {
    store.InsertMessages(fresh);
    // The store reports failures only to the log; asking it back is the one way to
    // know which messages it holds now.
    MessageList stored;
    for (const MessagePtr& message : fresh) {
        std::int64_t mid = 0;
        if (!store.MessageExists(message->sMessageId, &mid))
            continue;
        message->uMID = static_cast<uInt>(mid);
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
    take(stored);
    take(owed_);
    owed_.clear();
    return receipt;
}

} // namespace fetchreaction
