#include "base/textcodec.h"
#include "base/xexception.h"
#include "platform/named_mutex.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <cstdio>
#include <iostream>
#include <string>
#include <type_traits>

// Byte strings of the program are in more than one encoding; a name given as bytes
// would be taken in whichever one the caller meant, and could name another lock.
static_assert(!std::is_constructible_v<NamedMutex, std::string>);
static_assert(!std::is_constructible_v<NamedMutex, const char*>);

// Run as a child with "--hold NAME": takes the name, says so and waits to be killed.
static int holdAndWait(const QString& name) {
    NamedMutex held(name);
    std::printf("%s\n", held.existedBefore() ? "busy" : "held");
    std::fflush(stdout);
    std::string line;
    std::getline(std::cin, line); // returns when the parent closes our input or kills us
    return 0;
}

class TestNamedMutex : public QObject {
    Q_OBJECT

private:
    QTemporaryDir runtime_;

    QProcess* startHolder(const QString& name) {
        auto* child = new QProcess(this);
        child->start(QCoreApplication::applicationFilePath(), {QStringLiteral("--hold"), name});
        if (!child->waitForStarted() || !child->waitForReadyRead(10000))
            return nullptr;
        if (child->readLine().trimmed() != "held")
            return nullptr;
        return child;
    }

private Q_SLOTS:
    void initTestCase() { qputenv("XDG_RUNTIME_DIR", runtime_.path().toLocal8Bit()); }

    void secondObjectInProcessSeesTheFirst_data() {
        QTest::addColumn<QString>("name");
        QTest::newRow("plain") << QStringLiteral("ZELNMessage");
        QTest::newRow("chinese") << QStringLiteral(u"ZELN数字证书客户端");
        QTest::newRow("slashes cannot escape the folder") << QStringLiteral("../../etc/x");
    }

    void secondObjectInProcessSeesTheFirst() {
        QFETCH(QString, name);
        QVERIFY(!isNamedMutexPresent(name));
        {
            NamedMutex first(name);
            QVERIFY(!first.existedBefore());
            // The same name as the program's narrow text holds it.
            NamedMutex second(textcodec::fromNarrow(textcodec::toNarrow(name)));
            QVERIFY(second.existedBefore());
            QVERIFY(isNamedMutexPresent(name));
        }
        // Nothing is held once the holders are gone, and the probe keeps nothing.
        QVERIFY(!isNamedMutexPresent(name));
        NamedMutex again(name);
        QVERIFY(!again.existedBefore());
        for (const QString& entry :
             QDir(runtime_.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot))
            QVERIFY2(entry.startsWith(QStringLiteral("zeln-mutex-")), qPrintable(entry));
    }

    void heldByAnotherProcessUntilItDies() {
        const QString name = QStringLiteral(u"视图-msg_view");
        QProcess* child = startHolder(name);
        QVERIFY(child);
        QVERIFY(isNamedMutexPresent(name));
        {
            NamedMutex mine(name);
            QVERIFY(mine.existedBefore());
        }
        child->kill(); // no clean-up in the child: the kernel must drop the lock
        QVERIFY(child->waitForFinished());
        QVERIFY(!isNamedMutexPresent(name));
    }

    void releaseGivesTheNameUp() {
        const QString name = QStringLiteral("early");
        NamedMutex held(name);
        QVERIFY(isNamedMutexPresent(name));
        held.release();
        QVERIFY(!isNamedMutexPresent(name));
    }

    void lockFileThatCannotBeOpenedThrows() {
        // A folder where the lock file belongs: opening fails even for root.
        QVERIFY(QDir(runtime_.path()).mkdir(QStringLiteral(u"zeln-mutex-视图-blocked.lock")));
        try {
            NamedMutex m(QStringLiteral(u"视图-blocked"));
            QFAIL("no exception");
        } catch (const XException& e) {
            QCOMPARE(e.module(), std::string("win_api"));
            // The exception's text is narrow text like every other.
            const std::string expected = textcodec::toNarrow(
                QStringLiteral(u"[win_api][]==> CreateMutex 视图-blocked Code:21\n"));
            QVERIFY2(e.text().find(expected) != std::string::npos,
                     textcodec::narrowToUtf8(e.text()).c_str());
        }
    }
};

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--hold")
        return holdAndWait(QString::fromLocal8Bit(argv[2]));
    QCoreApplication app(argc, argv);
    TestNamedMutex test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_named_mutex.moc"
