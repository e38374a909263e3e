#pragma once

#include "store/records.h"
#include "store/sqlitewrapper.h"

#include <cstdint>
#include <vector>

// The reports the service has not yet taken, in the database file beside the messages
// they are about: a receipt is written in the transaction that stores its messages, a
// read, an ignore or a user action when the user acts. A report leaves only once the
// service has answered its call, so neither a crash nor a service that is down loses
// one; a report sent twice because its answer was lost does no harm at the service.
//
// The table is additive: a client that does not know it opens, reads and writes the
// file as before, and a file from before it gains it at the next start.
namespace outbox {

// What a row owes; the status kinds are the status numbers the service is sent.
enum Kind : int {
    Received = 2,
    Read = 3,
    Ignored = 4,
    UserAction = 9,
};

struct Report {
    std::int64_t id = 0; // row id; reports leave in this order
    string_t messageId;  // empty for a user action about no one message
    int kind = Received;
    int actionType = 0;      // user actions only
    string_t params;         // user actions only: the "name:value" text, narrow
    std::int64_t madeAt = 0; // seconds since 1970
};

// A user action as the windows hand it over; messageId is taken from a
// "messageid:<id>" parameter.
Report userAction(int actionType, const string_t& params, std::int64_t madeAt);
// Seconds since 1970, now.
std::int64_t now();

// Reports about no stored message go after this long unsent.
constexpr std::int64_t kMaxAgeSeconds = 30 * 24 * 3600;

// The operations below throw XException as Exec does; the caller opens the file and
// holds the transaction where one is needed.
void createTable(SQLiteWrapper& db);
// A receipt per message, as one would be inserted by owe().
void oweReceipts(SQLiteWrapper& db, const MessageList& messages, std::int64_t madeAt);
void owe(SQLiteWrapper& db, const Report& report);
// The oldest reports, at most limit of them, oldest first.
std::vector<Report> oldest(SQLiteWrapper& db, int limit);
void settle(SQLiteWrapper& db, const std::vector<std::int64_t>& ids);
// Drops what can no longer matter to the service: every report of a message past its
// expiry date, the read, ignore and user-action reports of deleted messages (a receipt
// stays: the message did arrive, and unacknowledged the service would send it for
// ever), and reports about no stored message older than kMaxAgeSeconds. How many.
std::int64_t dropStale(SQLiteWrapper& db, std::int64_t now);
std::int64_t count(SQLiteWrapper& db);

} // namespace outbox
