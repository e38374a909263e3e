/*
 * Cuts a fetch down to the messages new to the database. It first drops null entries and repeated
 * service ids, keeping the first of each. One FindMessageIds lookup then removes every id already
 * stored, and fetch order is kept throughout.
 */
#include "app/newmessages.h"

#include "base/logging.h"
#include "store/messagestore.h"

#include <map>
#include <unordered_set>

namespace newmessages {

namespace {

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
    // For a, null, b, a only a and b go on to the lookup.
    for (const MessagePtr& message : fetched) {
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

} // namespace newmessages
