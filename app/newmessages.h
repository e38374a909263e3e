#pragma once

#include "store/records.h"

class MessageStore;

// Which of the messages a fetch brought are new to the database. The new ones are
// stored with their receipts owed (MessageStore::StoreFetched), so only messages that
// are in the file are ever acknowledged, and every one that is will be.
namespace newmessages {

// The fetched messages whose service id is neither stored (deleted ones count as
// stored) nor met earlier in the same fetch, in fetch order. All lookups go through
// the one store, i.e. one connection. Empty when a lookup fails: a stored message
// that could not be found would be stored and acknowledged a second time, while one
// left out now comes again with the next fetch.
MessageList selectNew(MessageStore& store, const MessageList& fetched);

} // namespace newmessages
