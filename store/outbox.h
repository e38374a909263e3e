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

// Whether a key was inserted when the user acted; reports written by a client that
// did not keep it say unknown, and go with the key state of their sending.
enum KeyState : int { KeyUnknown = -1, KeyOut = 0, KeyIn = 1 };

struct Report {
    std::int64_t id = 0; // row id; reports leave in this order
    string_t messageId;  // empty for a user action about no one message
    int kind = Received;
    int actionType = 0;      // user actions only
    string_t params;         // user actions only: the "name:value" text, narrow
    std::int64_t madeAt = 0; // seconds since 1970: when the user acted
    int keyState = KeyUnknown;
    // The service's refusals so far: how many, since when (seconds since 1970), and
    // the text of the last one (UTF-8).
    int refusals = 0;
    std::int64_t firstRefusedAt = 0;
    string_t fault;
};

// A user action as the windows hand it over; messageId is taken from a
// "messageid:<id>" parameter.
Report userAction(int actionType, const string_t& params, std::int64_t madeAt,
                  int keyState = KeyUnknown);
// Seconds since 1970, now.
std::int64_t now();
std::int64_t nowMs();

// Reports about no stored message go after this long unsent.
constexpr std::int64_t kMaxAgeSeconds = 30 * 24 * 3600;

// A report the service keeps refusing is tried again on its own jittered schedule
// (up to kRefusedCapMs between tries) while the others go on; once it has been
// refused at least kSetAsideRefusals times and for at least kSetAsideAgeSeconds, it
// is set aside in OUTBOX_ASIDE, where it stays for whoever looks into a refusal. Both
// bounds, so that neither a burst of refusals while the service is being mended nor
// a single old refusal sets a report aside.
constexpr int kSetAsideRefusals = 8;
constexpr std::int64_t kSetAsideAgeSeconds = 24 * 3600;
constexpr int kRefusedCapMs = 6 * 3600 * 1000;
struct AsidePolicy {
    int refusals = kSetAsideRefusals;
    std::int64_t ageSeconds = kSetAsideAgeSeconds;
};

// The operations below throw XException as Exec does; the caller opens the file and
// holds the transaction where one is needed.
void createTable(SQLiteWrapper& db);
// A receipt per message, as one would be inserted by owe().
void oweReceipts(SQLiteWrapper& db, const MessageList& messages, std::int64_t madeAt);
void owe(SQLiteWrapper& db, const Report& report);
// The oldest reports due at nowMs (every one not waiting after a refusal), at most
// limit of them, oldest first.
std::vector<Report> oldest(SQLiteWrapper& db, int limit, std::int64_t nowMs);
void settle(SQLiteWrapper& db, const std::vector<std::int64_t>& ids);
// The service refused the report at now (seconds): counted, its fault kept, and not
// due again before nextTryMs (milliseconds since 1970).
void refuse(SQLiteWrapper& db, std::int64_t id, const string_t& fault, std::int64_t now,
            std::int64_t nextTryMs);
// Moves the reports past both bounds of the policy at now into OUTBOX_ASIDE and
// returns them.
std::vector<Report> setAside(SQLiteWrapper& db, const AsidePolicy& policy, std::int64_t now);
// When the earliest refused report is due again (milliseconds since 1970); 0 for none.
std::int64_t nextRefusedTry(SQLiteWrapper& db);
std::int64_t countAside(SQLiteWrapper& db);
// Drops what can no longer matter to the service: every report of a message past its
// expiry date, the read, ignore and user-action reports of deleted messages (a receipt
// stays: the message did arrive, and unacknowledged the service would send it for
// ever), and reports about no stored message older than kMaxAgeSeconds. How many.
std::int64_t dropStale(SQLiteWrapper& db, std::int64_t now);
std::int64_t count(SQLiteWrapper& db);

} // namespace outbox
