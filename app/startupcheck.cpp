#include "app/startupcheck.h"

#include "platform/sysinfo/system_info.h"
#include "store/messagestore.h"

#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <algorithm>

StartupCheck::StartupCheck(std::string databasePath, QByteArray key, QObject* parent)
    : QObject(parent), databasePath_(std::move(databasePath)), key_(std::move(key)) {
    const QFileInfo ours(QFile::decodeName(QByteArray::fromStdString(databasePath_)));
    SQLiteWrapper::setDamageHandler([this, ours](const std::string& fileName) {
        if (QFileInfo(QFile::decodeName(QByteArray::fromStdString(fileName))) == ours)
            damageMet();
    });
}

// An owed check still running holds the file's fate: it ends before the object.
StartupCheck::~StartupCheck() {
    SQLiteWrapper::setDamageHandler(nullptr);
    joinWorker();
}

DatabaseCheck StartupCheck::open(bool trusted) {
    damageMet_ = false;
    MessageStore(databasePath_, key_).CreateTables();
    DatabaseCheck check;
    if (damageMet_.exchange(false)) {
        check = databaserecovery::setAsideIfDamaged(databasePath_, key_);
        MessageStore(databasePath_, key_).CreateTables();
        trusted = true;
    }
    checkOwed_ = !trusted;
    return check;
}

void StartupCheck::runOwedCheck() {
    if (!checkOwed_)
        return;
    checkOwed_ = false;
    startCheck();
}

// Any thread: the operation that met the damage is in the middle of its own work.
void StartupCheck::damageMet() {
    if (damageMet_.exchange(true))
        return;
    QMetaObject::invokeMethod(this, &StartupCheck::onDamageMet, Qt::QueuedConnection);
}

void StartupCheck::onDamageMet() {
    // A check under way, or one owed, judges the file anyway.
    if (checking_ || checkOwed_ || !damageMet_)
        return;
    startCheck();
}

void StartupCheck::startCheck() {
    joinWorker();
    checking_ = true;
    damageMet_ = false;
    worker_ = std::thread([this] {
        const DatabaseCheck check = databaserecovery::setAsideIfDamaged(databasePath_, key_);
        QMetaObject::invokeMethod(
            this, [this, check] { finishCheck(check); }, Qt::QueuedConnection);
    });
}

void StartupCheck::finishCheck(const DatabaseCheck& check) {
    joinWorker();
    // The check's page cache went back to its thread's heap, not to the system.
    platform::releaseFreedMemory();
    if (check.outcome == DatabaseCheck::SetAside)
        MessageStore(databasePath_, key_).CreateTables();
    checking_ = false;
    Q_EMIT sigChecked(check);
    runDeferred();
    // Damage met while this check ran, in a file it found sound or set aside: the
    // new file is judged again.
    if (damageMet_)
        startCheck();
}

bool StartupCheck::whenChecked(const std::string& key, std::function<void()> action) {
    if (!checking_) {
        action();
        return true;
    }
    const auto same = std::find_if(deferred_.begin(), deferred_.end(),
                                   [&](const auto& entry) { return entry.first == key; });
    if (same != deferred_.end())
        same->second = std::move(action);
    else
        deferred_.emplace_back(key, std::move(action));
    return false;
}

void StartupCheck::runDeferred() {
    const auto deferred = std::exchange(deferred_, {});
    for (const auto& [key, action] : deferred)
        action();
}

void StartupCheck::joinWorker() {
    if (worker_.joinable())
        worker_.join();
}
