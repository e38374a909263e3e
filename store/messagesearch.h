#pragma once

#include "store/sqlitewrapper.h"

#include <cstdint>
#include <string>
#include <vector>

// The full-text index of the messages, inside the database file and so under its
// key. It holds the decoded (UTF-8) title, public and private content of every
// stored message by row id, cut into trigrams, so that Chinese, which has no word
// breaks, matches anywhere in a text. Words of one or two characters, which have no
// trigram, are found through a second index of the character pairs.
//
// The index is kept by the store, not by triggers, and behind the inserts, not in
// them: a client that predates it still opens, reads and writes the file, and a large
// fetch is stored at the speed of the bare table. Every message, whoever stored it,
// is indexed the next time SearchCatchUp brings the index up to date. Row ids only
// grow (AUTOINCREMENT), so "not yet indexed" is "above the highest indexed row id" of
// each index. Messages are deleted by
// a mark in MESSAGE, which the search reads, so the index needs no deletes.
namespace messagesearch {

// Creates the index when the file has none. Throws XException as Exec does.
void createIndex(SQLiteWrapper& db);
// Indexes at most one chunk of the messages not yet indexed: how many it indexed (in
// the index that was furthest behind) and whether more may wait. Call it inside a
// write transaction. Throws XException as Exec does.
struct ChunkResult {
    std::int64_t indexed = 0;
    bool more = false;
};
ChunkResult indexChunk(SQLiteWrapper& db);

// The row ids of the messages that match, in list order (oldest publication first,
// then by row id), deleted ones left out. text: narrow; its words (split at white
// space) must each occur in the title or public content, or, for a message addressed
// to ownTrustId, in its private content. ownTrustId: the inserted key's holder; empty
// when no key is inserted. Empty when the text has no word.
//
// Found through the indexes alone: a message row holds its texts before its dates
// and marks, so reading a date or a mark reads the whole message, and a word of
// every message would read the whole file. Throws XException as Exec does.
std::vector<std::int64_t> matchingIds(SQLiteWrapper& db, const string_t& text,
                                      const string_t& ownTrustId);

} // namespace messagesearch
