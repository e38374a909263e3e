#pragma once

#include "store/databaserecovery.h"

#include <QByteArray>
#include <QObject>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// Keeps a damaged database file from leaving the client storing nothing, without
// reading the whole file on the way to the tray icon (on a long history that read
// takes seconds). A file a clean end left untouched is trusted: its damage, if any,
// shows on first use as SQLITE_CORRUPT or SQLITE_NOTADB, and the file is judged then.
// Any other file gets the whole-file check on a thread of its own once the tray icon
// is up; fetched messages wait meanwhile (the service sends them again) and the
// windows read what they can.
class StartupCheck : public QObject {
    Q_OBJECT

public:
    // databasePath: narrow text.
    StartupCheck(std::string databasePath, QByteArray key, QObject* parent = nullptr);
    ~StartupCheck() override;

    // Before anything else opens the file: makes the tables. A file that fails already
    // there is judged at once, as nothing could be stored in it. trusted: a clean end
    // left the file untouched, so no whole-file check is owed.
    DatabaseCheck open(bool trusted);
    // Once the tray icon is up: the whole-file check, if open() left one owed.
    void runOwedCheck();
    // True while the whole-file check runs: nothing is stored meanwhile.
    bool checking() const { return checking_; }
    // True while the file is not known to be sound since open(): a clean end must then
    // not vouch for it.
    bool checkOutstanding() const { return checkOwed_ || checking_ || damageMet_; }
    // Runs the action now, or, while the check runs, once it has ended (after the
    // reactions to sigChecked, so a file set aside has its successor by then). A later
    // action under the same key takes the place of an earlier one. False when deferred.
    bool whenChecked(const std::string& key, std::function<void()> action);

Q_SIGNALS:
    // A check that ran after open(): owed at start or asked for by damage met in use.
    void sigChecked(const DatabaseCheck& check);

private:
    void damageMet();
    void onDamageMet();
    void startCheck();
    void finishCheck(const DatabaseCheck& check);
    void joinWorker();
    void runDeferred();

    std::string databasePath_;
    QByteArray key_;
    bool checkOwed_ = false;
    bool checking_ = false;
    // Set by any thread that met damage; cleared by the check that judges it.
    std::atomic<bool> damageMet_{false};
    std::thread worker_;
    // What waits for the running check, in the order it came, by key.
    std::vector<std::pair<std::string, std::function<void()>>> deferred_;
};
