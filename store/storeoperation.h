#pragma once

#include "base/logging.h"
#include "base/xexception.h"
#include "store/messagestore.h"

// The frame of every MessageStore operation, shared by the files that define them.
namespace storeop {

// Runs one operation: failures are logged and leave the caller's outputs as they
// were; an open transaction is rolled back so the connection stays usable.
template <typename Body>
void guarded(MessageStore& store, Body&& body) {
    try {
        body();
    } catch (const XException& e) {
        store.Rollback();
        reportException(e);
    }
}

template <typename Write>
void batch(MessageStore& store, Write&& writeOne) {
    store.Begin();
    writeOne();
    store.Commit();
}

} // namespace storeop
