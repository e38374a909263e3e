#pragma once

#include "store/records.h"

class MessageStore;

// What becomes of the messages a fetch brought: the new ones are stored, and only
// those that really are in the database afterwards are acknowledged to the service
// as received. A message the service counts as delivered but that never reached
// the database would be lost; one that is stored but not acknowledged only comes
// again with the next fetch, where it is found stored.
namespace fetchreaction {

// The fetched messages whose service id is neither stored (deleted ones count as
// stored) nor met earlier in the same fetch, in fetch order. All lookups go through
// the one store, i.e. one connection. Empty when a lookup fails: a stored message
// that could not be found would be stored and acknowledged a second time, while one
// left out now comes again with the next fetch.
MessageList selectNew(MessageStore& store, const MessageList& fetched);

// Inserts fresh (all or nothing) and returns those found stored afterwards, their
// row ids filled in. Empty when the insert failed.
MessageList storeAndConfirm(MessageStore& store, const MessageList& fresh);

// Receipts the service did not take. Their messages are stored, so every later fetch
// finds them old and would never report them again, while the service goes on
// sending them until it hears they arrived.
class OwedReceipts {
public:
    void owe(const MessageList& messages);
    // The receipt to send now: stored, then the owed messages not among them, each
    // service id once. Nothing is owed afterwards until a receipt fails again.
    MessageList settle(const MessageList& stored);
    bool empty() const { return owed_.empty(); }

private:
    MessageList owed_;
};

} // namespace fetchreaction
