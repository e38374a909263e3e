#pragma once

#include "base/types.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

// A value bound to a statement parameter ("?"): values never become SQL text.
using SqlValue = std::variant<std::int64_t, string_t>;
using SqlParams = std::vector<SqlValue>;

// A prepared query. Belongs to the thread and the wrapper that made it, and must be
// destroyed before that wrapper.
class SQLiteStatement {
public:
    ~SQLiteStatement();
    SQLiteStatement(const SQLiteStatement&) = delete;
    SQLiteStatement& operator=(const SQLiteStatement&) = delete;

    // Steps once; true when a row is available. At the end the statement is reset, so
    // a further call runs the query anew. Failures go to the step-failure handler.
    bool NextRow();
    // Starts the statement anew with other values, so one prepared query serves a
    // whole batch; false when they cannot be bound.
    bool Rebind(const SqlParams& params);
    std::int32_t ColumnInt(int column) const;
    std::int64_t ColumnInt64(int column) const;
    // The column's text, or empty when the column is not text (NULL included).
    string_t ColumnText(int column) const;
    // Whether the last NextRow ended in a failure rather than at the end of the rows.
    bool failed() const { return failed_; }

private:
    friend class SQLiteWrapper;
    explicit SQLiteStatement(sqlite3_stmt* stmt) : stmt_(stmt) {}

    sqlite3_stmt* stmt_;
    bool failed_ = false;
};

// One connection to one database file encrypted with the page codec.
class SQLiteWrapper {
public:
    SQLiteWrapper(const void* key, int keyLength);
    ~SQLiteWrapper();
    SQLiteWrapper(const SQLiteWrapper&) = delete;
    SQLiteWrapper& operator=(const SQLiteWrapper&) = delete;

    // Called, on the thread of the statement, when a statement finds its file damaged
    // or of another key (SQLITE_CORRUPT, SQLITE_NOTADB): a file trusted without a
    // whole-file check shows its damage only there. fileName: the file's full path as
    // SQLite has it. Set before any statement runs, or from the only thread using files.
    using DamageHandler = std::function<void(const std::string& fileName)>;
    static void setDamageHandler(DamageHandler handler);
    // True for the results that mean a damaged file or one of another key.
    static bool meansDamage(int rc);

    // Opens the file (narrow text; created when missing) and applies the key; true at
    // once when already open, whatever the name. Throws XException (module "sqlite").
    bool Open(const char* fileName);
    // Runs statements that return no rows. Throws XException "sqlite3_exec: ...".
    bool Exec(const char* sql);
    // Runs one statement with bound parameters to its end. Throws as Exec does. The
    // statement stays prepared for the connection's life: batches run the same
    // statement thousands of times, and preparing it costs more than running it.
    bool Exec(const char* sql, const SqlParams& params);
    bool Begin() { return Exec("begin"); }
    bool Commit() { return Exec("commit"); }
    // Ends an open transaction without keeping its changes; never throws.
    void Rollback();
    // A statement for stepping, or null when it cannot be prepared or bound.
    std::unique_ptr<SQLiteStatement> Prepare(const char* sql, const SqlParams& params = {});

    sqlite3* handle() const { return db_; }

    // How long a statement waits for another connection's lock before it fails.
    static constexpr int kBusyTimeoutMs = 5000;
    // The longest single sleep of a wait for a lock: a connection that gives way for
    // longer than this lets a waiting one in.
    static constexpr int kLockPollMs = 10;
    // Another wait than kBusyTimeoutMs for this connection; before or after Open.
    void setBusyTimeout(int milliseconds) { busyTimeoutMs_ = milliseconds; }
    // For a background writer that gives way to others between its transactions: its
    // own waits do not count in lockWaits(), so that it does not give way to itself.
    void setGivesWay() { givesWay_ = true; }
    // How often, so far in this process, a connection that does not give way found the
    // file locked and waited. A change over a transaction means someone waits for it.
    static std::uint64_t lockWaits();
    // Page size the legacy cipher assumes for files whose header it cannot read.
    static constexpr int kLegacyPageSize = 1024;

private:
    sqlite3_stmt* cachedStatement(const char* sql);
    static int waitForLock(void* self, int attempt);

    sqlite3* db_ = nullptr;
    std::vector<unsigned char> key_;
    std::unordered_map<std::string, sqlite3_stmt*> statements_;
    int busyTimeoutMs_ = kBusyTimeoutMs;
    bool givesWay_ = false;
};
