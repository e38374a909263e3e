#pragma once

#include "store/databaserecovery.h"

#include <QByteArray>
#include <QObject>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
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
    // not vouch for it. A check that came to no verdict (locked, unreadable, abandoned)
    // leaves it outstanding.
    bool checkOutstanding() const { return checkOwed_ || checking_ || damageMet_ || unjudged_; }
    // At quit: a check under way gives up at once, without a verdict; one that had set
    // the file aside already has noted it for the next start. Idempotent.
    void abandon();

    // Which file the path names: every file set aside makes the next one. Any thread.
    std::uint64_t fileGeneration() const { return generation_.load(); }
    // The generation the GUI thread has heard of (sigChecked has been emitted for it):
    // what its windows show came from that file.
    std::uint64_t knownGeneration() const { return knownGeneration_; }
    // Taken by a writer off the GUI thread for one write: it waits while a check runs or
    // is about to, and no check begins until it is released. So a write never lands in
    // a file that is then set aside, and the generation stays as it was.
    class FileUse {
    public:
        explicit FileUse(StartupCheck& check);
        ~FileUse();
        FileUse(const FileUse&) = delete;
        FileUse& operator=(const FileUse&) = delete;

    private:
        StartupCheck& check_;
    };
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
    bool unjudged_ = false;
    std::atomic<bool> abandon_{false};
    // The gate of FileUse: closed from the moment a check is started on the GUI thread
    // until it has ended, so a write asked for after that waits for the check.
    std::mutex gateMutex_;
    std::condition_variable gateChanged_;
    bool gateClosed_ = false;
    int writersInside_ = 0;
    std::atomic<std::uint64_t> generation_{0};
    std::uint64_t knownGeneration_ = 0;
    // Set by any thread that met damage; cleared by the check that judges it.
    std::atomic<bool> damageMet_{false};
    std::thread worker_;
    // What waits for the running check, in the order it came, by key.
    std::vector<std::pair<std::string, std::function<void()>>> deferred_;
};
