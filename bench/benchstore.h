#pragma once

#include "app/appconfig.h"
#include "app/logging.h"
#include "app/textcodec.h"
#include "store/messagestore.h"

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>
#include <memory>
#include <string>

// What the benchmarks build their databases from.
namespace benchstore {

// Messages of the size the service sends; one in ten public, the rest spread over fifty
// trust ids. Publication seconds vary so that ordering by time has work to do.
inline MessageList makeMessages(int count, int firstId) {
    MessageList list;
    list.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        auto m = std::make_shared<Message>();
        m->sMessageId = "MSG-" + std::to_string(firstId + i);
        m->sTrustId = i % 10 == 0 ? "0" : "TRUST-" + std::to_string(i % 50);
        m->sTitle = "Certificate renewal notice " + std::to_string(i);
        m->sPubContent = std::string(200, 'p');
        m->sPrivateContent = std::string(100, 's');
        m->PublishTime.parse("2014-11-23 08:05:09");
        m->PublishTime.second = i % 60;
        m->ExpireTime.parse("2030-01-01 00:00:00");
        list.push_back(m);
    }
    return list;
}

// ZELN_HOME in a fresh folder, which becomes the current directory, with an empty
// database. The INI text, when given, is written before the configuration is read, so
// that it takes effect.
class BenchHome {
public:
    enum Log { NoLog, WithLog };

    explicit BenchHome(Log log = NoLog, const QByteArray& iniText = {}) {
        qputenv("ZELN_HOME", dir_.path().toLocal8Bit());
        if (!iniText.isEmpty()) {
            QFile ini(dir_.filePath(QStringLiteral("zeln_msg.ini")));
            if (ini.open(QIODevice::WriteOnly))
                ini.write(iniText);
        }
        AppConfig::instance().load();
        if (log == WithLog)
            logInit(textcodec::toNarrow(dir_.filePath(QStringLiteral("zeln_msg.log"))).c_str(),
                    LOG_TIME, false);
        MessageStore().CreateTables();
    }
    BenchHome(const BenchHome&) = delete;
    BenchHome& operator=(const BenchHome&) = delete;

private:
    QTemporaryDir dir_;
};

} // namespace benchstore
