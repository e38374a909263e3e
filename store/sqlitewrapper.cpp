/*
 * SQLiteWrapper owns one connection, its key and a cache of prepared statements keyed by SQL text,
 * while Prepare hands out SQLiteStatement objects that are stepped row by row. Results that mean a
 * damaged file or one of another key reach one process-wide damage handler, guarded by a mutex,
 * from the exec, prepare and step paths. Waits for another connection's lock go through
 * waitForLock, which sleeps on a short and then fixed schedule up to the busy timeout and counts
 * waits process-wide. Open must succeed before Exec or Prepare.
 */
#include "store/sqlitewrapper.h"

#include "base/appservices.h"
#include "base/logging.h"
#include "base/textcodec.h"
#include "base/xexception.h"
#include "platform/sysinfo/privatefiles.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <mutex>
#include <sqlite3.h>

namespace {

const char* stepFailureText(int result) {
    switch (result) {
    case SQLITE_MISUSE:
        return "SQLiteStatement::NextRow SQLITE_MISUSE";
    case SQLITE_BUSY:
        return "SQLiteStatement::NextRow SQLITE_BUSY";
    case SQLITE_ERROR:
        return "SQLiteStatement::NextRow SQLITE_ERROR";
    default:
        return nullptr;
    }
}

// Parameters bind from index 1, as SQLite numbers them; SQLITE_TRANSIENT makes SQLite copy the
// text. The first failed bind stops the loop and leaves the earlier ones bound.
bool bindAll(sqlite3_stmt* stmt, const SqlParams& params) {
    int index = 1;
    for (const SqlValue& value : params) {
        int rc = SQLITE_OK;
        if (const auto* number = std::get_if<std::int64_t>(&value))
            rc = sqlite3_bind_int64(stmt, index, *number);
        else {
            const string_t& text = std::get<string_t>(value);
            rc = sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()),
                                   SQLITE_TRANSIENT);
        }
        if (rc != SQLITE_OK)
            return false;
        ++index;
    }
    return true;
}

// Relaxed ordering is enough: the count is only read by lockWaits() and orders no other data.
std::atomic<std::uint64_t> gLockWaits{0};

// A lock held for a moment is taken at once; one held for a transaction is polled.
constexpr int kFirstSleepsMs[] = {1, 2, 5};

// Attempts 0, 1 and 2 sleep 1, 2 and 5 ms; every later attempt sleeps kLockPollMs.
int sleepBefore(int attempt) {
    return attempt < static_cast<int>(std::size(kFirstSleepsMs)) ? kFirstSleepsMs[attempt]
                                                                 : SQLiteWrapper::kLockPollMs;
}

// The sum of all earlier sleeps: attempt 2 gives 1+2 = 3 ms, and attempt 5 gives 8 + 2*10 = 28 ms.
int waitedBefore(int attempt) {
    int waited = 0;
    const int first = std::min(attempt, static_cast<int>(std::size(kFirstSleepsMs)));
    for (int i = 0; i < first; ++i)
        waited += kFirstSleepsMs[i];
    return waited + (attempt - first) * SQLiteWrapper::kLockPollMs;
}

// SQLite would create a new file with the umask's mode; made here first, it is the
// user's alone, and SQLite gives the journal the mode of its database.
void createOwnerOnly(const QByteArray& path) {
    // The empty name, the in-memory database and URI names name no plain file to create.
    if (!path.isEmpty() && path != ":memory:" && !path.startsWith("file:"))
        platform::createPrivateFile(path);
}

// A cached statement is left ready for its next run however this one ends, so that
// it holds no lock and no bound copies in between.
class ResetOnExit {
public:
    explicit ResetOnExit(sqlite3_stmt* stmt) : stmt_(stmt) {}
    ~ResetOnExit() {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
    ResetOnExit(const ResetOnExit&) = delete;
    ResetOnExit& operator=(const ResetOnExit&) = delete;

private:
    sqlite3_stmt* stmt_;
};

std::mutex gDamageHandlerMutex;
SQLiteWrapper::DamageHandler gDamageHandler;

// The handler runs while gDamageHandlerMutex is held, so it must not call setDamageHandler.
void reportIfDamage(sqlite3* db, int rc) {
    if (!db || !SQLiteWrapper::meansDamage(rc))
        return;
    const char* fileName = sqlite3_db_filename(db, "main");
    const std::lock_guard<std::mutex> lock(gDamageHandlerMutex);
    if (gDamageHandler && fileName)
        gDamageHandler(fileName);
}

[[noreturn]] void throwExecFailure(sqlite3* db, int rc) {
    reportIfDamage(db, rc);
    THROW_XEXCEPTION("sqlite", static_cast<std::uint32_t>(rc), "sqlite3_exec: %s",
                     db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
}

} // namespace

// ---------------------------------------------------------------------------------

SQLiteStatement::~SQLiteStatement() {
    sqlite3_finalize(stmt_);
}

bool SQLiteStatement::NextRow() {
    const int rc = sqlite3_step(stmt_);
    // Recomputed on every step, so failed() describes only the most recent call.
    failed_ = rc != SQLITE_ROW && rc != SQLITE_DONE;
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE) {
        sqlite3_reset(stmt_);
        return false;
    }
    // A failed statement is not reset here, and only MISUSE, BUSY and ERROR reach
    // AppServices::stepFailed; any other failure shows only through failed().
    reportIfDamage(sqlite3_db_handle(stmt_), rc);
    if (const char* text = stepFailureText(rc))
        AppServices::stepFailed(text);
    return false;
}

bool SQLiteStatement::Rebind(const SqlParams& params) {
    // A statement must be reset before it accepts new bindings.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    return bindAll(stmt_, params);
}

std::int32_t SQLiteStatement::ColumnInt(int column) const {
    return sqlite3_column_int(stmt_, column);
}

std::int64_t SQLiteStatement::ColumnInt64(int column) const {
    return sqlite3_column_int64(stmt_, column);
}

string_t SQLiteStatement::ColumnText(int column) const {
    // Checking the type keeps numbers from being converted to text; NULL and blobs give empty.
    if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT)
        return {};
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    // Read after sqlite3_column_text, so the length counts the text that call produced.
    const int length = sqlite3_column_bytes(stmt_, column);
    return text ? string_t(text, static_cast<size_t>(length)) : string_t();
}

// ---------------------------------------------------------------------------------

SQLiteWrapper::SQLiteWrapper(const void* key, int keyLength) {
    if (key && keyLength > 0) {
        const auto* bytes = static_cast<const unsigned char*>(key);
        key_.assign(bytes, bytes + keyLength);
    }
}

SQLiteWrapper::~SQLiteWrapper() {
    // Cached statements are finalized before the close, which sqlite3_close_v2 would otherwise
    // postpone until they are.
    for (auto& [sql, stmt] : statements_)
        sqlite3_finalize(stmt);
    // Closing rolls back a transaction that a failed batch left open.
    if (db_)
        sqlite3_close_v2(db_);
    // The key bytes are overwritten before the vector frees them.
    std::fill(key_.begin(), key_.end(), 0);
}

std::uint64_t SQLiteWrapper::lockWaits() {
    return gLockWaits.load(std::memory_order_relaxed);
}

// Sleeps of at most kLockPollMs: a writer that pauses between its transactions for a
// few of them is then sure to let this connection in.
int SQLiteWrapper::waitForLock(void* self, int attempt) {
    const auto* wrapper = static_cast<const SQLiteWrapper*>(self);
    if (!wrapper->givesWay_)
        gLockWaits.fetch_add(1, std::memory_order_relaxed);
    const int waited = waitedBefore(attempt);
    // Returning 0 makes SQLite fail with SQLITE_BUSY. With a 15 ms timeout, attempts 0 to 3 sleep
    // 1, 2, 5 and min(10, 15-8) = 7 ms; attempt 4 has waited 18 ms and gives up.
    if (waited >= wrapper->busyTimeoutMs_)
        return 0;
    sqlite3_sleep(std::min(sleepBefore(attempt), wrapper->busyTimeoutMs_ - waited));
    return 1;
}

void SQLiteWrapper::setDamageHandler(DamageHandler handler) {
    const std::lock_guard<std::mutex> lock(gDamageHandlerMutex);
    gDamageHandler = std::move(handler);
}

bool SQLiteWrapper::meansDamage(int rc) {
    // The mask reduces extended result codes to their primary code, so every SQLITE_CORRUPT
    // variant counts.
    const int primary = rc & 0xff;
    return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

bool SQLiteWrapper::Open(const char* fileName) {
    if (db_)
        return true;
    const QByteArray path = textcodec::narrowToFileName(fileName ? fileName : "");
    createOwnerOnly(path);
    const int rc = sqlite3_open(path.constData(), &db_);
    if (rc != SQLITE_OK)
        THROW_XEXCEPTION("sqlite", static_cast<std::uint32_t>(rc), "sqlite3_open");
    // Another connection (the GUI thread or a task) may hold the lock for a moment;
    // wait for it rather than losing the write.
    sqlite3_busy_handler(db_, &SQLiteWrapper::waitForLock, this);
    if (!key_.empty()) {
        // The legacy cipher encrypts the page size too, so it has to be assumed before
        // an existing file can be read.
        sqlite3mc_config_cipher(db_, "aes128cbc", "default:legacy_page_size", kLegacyPageSize);
        // Only SQLITE_NOTADB clears key_; any other result keeps the key.
        if (sqlite3_key(db_, key_.data(), static_cast<int>(key_.size())) == SQLITE_NOTADB)
            key_.clear();
    }
    return true;
}

bool SQLiteWrapper::Exec(const char* sql) {
    char* error = nullptr;
    const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &error);
    if (rc != SQLITE_OK) {
        // Copied before sqlite3_free releases SQLite's message.
        const std::string text = error ? error : sqlite3_errstr(rc);
        sqlite3_free(error);
        reportIfDamage(db_, rc);
        THROW_XEXCEPTION("sqlite", static_cast<std::uint32_t>(rc), "sqlite3_exec: %s",
                         text.c_str());
    }
    return true;
}

sqlite3_stmt* SQLiteWrapper::cachedStatement(const char* sql) {
    // One statement per distinct SQL text and connection. A failed prepare throws and caches
    // nothing.
    const auto found = statements_.find(sql);
    if (found != statements_.end())
        return found->second;
    sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr);
    if (rc != SQLITE_OK)
        throwExecFailure(db_, rc);
    statements_.emplace(sql, stmt);
    return stmt;
}

bool SQLiteWrapper::Exec(const char* sql, const SqlParams& params) {
    sqlite3_stmt* stmt = cachedStatement(sql);
    // SQL of only comments or whitespace prepares to a null statement, which is cached too and
    // runs as a no-op.
    if (!stmt)
        return true; // nothing but comments
    // Declared before binding and stepping, so the throws below also leave the statement reset and
    // unbound.
    ResetOnExit reset(stmt);
    if (!bindAll(stmt, params))
        throwExecFailure(db_, sqlite3_errcode(db_));
    int rc = SQLITE_OK;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE)
        throwExecFailure(db_, rc);
    return true;
}

void SQLiteWrapper::Rollback() {
    // Skipped outside a transaction; the rollback's result is ignored, which keeps this from
    // throwing.
    if (db_ && !sqlite3_get_autocommit(db_))
        sqlite3_exec(db_, "rollback", nullptr, nullptr, nullptr);
}

std::unique_ptr<SQLiteStatement> SQLiteWrapper::Prepare(const char* sql, const SqlParams& params) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &raw, nullptr) != SQLITE_OK || !raw) {
        // Finalizing a null statement does nothing; here, unlike Exec, SQL with nothing to run
        // counts as failure.
        sqlite3_finalize(raw);
        return nullptr;
    }
    std::unique_ptr<SQLiteStatement> stmt(new SQLiteStatement(raw));
    // On a failed bind the returned-away stmt finalizes raw in its destructor.
    if (!bindAll(raw, params))
        return nullptr;
    return stmt;
}
