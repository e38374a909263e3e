#pragma once

#include "config/appconfig.h"
#include "base/logging.h"
#include "base/textcodec.h"
#include "store/messagestore.h"
#include "store/searchcatchup.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

// A client home in a fresh folder with an empty encrypted database and the log, for
// widget tests that read and change messages, with the record builders those tests
// fill it from. One at a time per test process.
class StoreHome {
public:
    StoreHome() {
        qputenv("ZELN_HOME", dir_.path().toLocal8Bit());
        AppConfig::instance().load(); // makes the folder the current directory
        logClose();
        logInit(textcodec::toNarrow(dir_.filePath(QStringLiteral("zeln_msg.log"))).c_str(),
                LOG_TIME | LOG_FILE_BASENAME, false);
        MessageStore().CreateTables();
    }
    ~StoreHome() {
        logClose();
        QDir::setCurrent(QDir::tempPath());
    }
    StoreHome(const StoreHome&) = delete;
    StoreHome& operator=(const StoreHome&) = delete;

    QString path(const QString& name) const { return dir_.filePath(name); }

    // Valid until 2030, so that no window hides it as expired.
    static MessagePtr message(const char* id, const char* trustId, const char* pubDate,
                              const QString& title, const QString& pubContent,
                              const QString& privContent, Int status = kStatusUnread) {
        auto m = std::make_shared<Message>();
        m->sMessageId = id;
        m->sTrustId = trustId;
        m->sTitle = textcodec::toNarrow(title);
        m->sPubContent = textcodec::toNarrow(pubContent);
        m->sPrivateContent = textcodec::toNarrow(privContent);
        m->PublishTime.parse(pubDate);
        m->ExpireTime.parse("2030-01-01 00:00:00");
        m->Status = status;
        return m;
    }

    static void addCert(const QString& cn, const char* trustId, const char* lastUse) {
        auto c = std::make_shared<Cert>();
        c->sCn = textcodec::toNarrow(cn);
        c->sTrustId = trustId;
        c->LastUseTime.parse(lastUse);
        MessageStore().InsertCert(c);
    }

    static CertPtr cert(const char* trustId) {
        CertPtr found;
        MessageStore().GetCertByTrustId(trustId, found);
        return found;
    }

    // Makes what is stored searchable, as the catch-up the client starts after each
    // change does; inserts leave that to it.
    static void indexForSearch() {
        SearchCatchUp catchUp(MessageStore::kFileName, MessageStore::configuredKey());
        catchUp.start();
        catchUp.wait();
    }

    // Stores the message and gives it its row id; a search finds it after
    // indexForSearch().
    static MessagePtr insert(MessagePtr message) {
        MessageStore().InsertMessages({message});
        std::int64_t mid = 0;
        MessageStore().MessageExists(message->sMessageId, &mid);
        message->uMID = static_cast<uInt>(mid);
        return message;
    }

    // Stored and then deleted through the store, as the user's delete leaves it.
    static void insertDeleted(MessagePtr message) {
        MessageStore().DeleteMessages({insert(std::move(message))->uMID});
    }

    // The stored message with that service id, as the windows read it; null when
    // there is none.
    static MessagePtr load(const string_t& messageId) {
        MessageList all;
        MessageStore().ListAllMessages(all);
        for (const auto& m : all)
            if (m->sMessageId == messageId)
                return m;
        return nullptr;
    }

    // The stored status of the message with that service id; -1 when there is none.
    static Int statusOf(const string_t& messageId) {
        const MessagePtr m = load(messageId);
        return m ? m->Status : -1;
    }

private:
    QTemporaryDir dir_;
};
