#include "app/xexception.h"
#include "platform/named_mutex.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <cstdio>
#include <iostream>
#include <string>

// Run as a child with "--hold NAME": takes the name, says so and waits to be killed.
static int holdAndWait(const char* name) {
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
        const std::string utf8 = name.toStdString();
        QVERIFY(!isNamedMutexPresent(utf8));
        {
            NamedMutex first(utf8);
            QVERIFY(!first.existedBefore());
            NamedMutex second(utf8);
            QVERIFY(second.existedBefore());
            QVERIFY(isNamedMutexPresent(utf8));
        }
        // Nothing is held once the holders are gone, and the probe keeps nothing.
        QVERIFY(!isNamedMutexPresent(utf8));
        NamedMutex again(utf8);
        QVERIFY(!again.existedBefore());
        for (const QString& entry :
             QDir(runtime_.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot))
            QVERIFY2(entry.startsWith(QStringLiteral("zeln-mutex-")), qPrintable(entry));
    }

    void heldByAnotherProcessUntilItDies() {
        const QString name = QStringLiteral(u"视图-msg_view");
        QProcess* child = startHolder(name);
        QVERIFY(child);
        QVERIFY(isNamedMutexPresent(name.toStdString()));
        {
            NamedMutex mine(name.toStdString());
            QVERIFY(mine.existedBefore());
        }
        child->kill(); // no clean-up in the child: the kernel must drop the lock
        QVERIFY(child->waitForFinished());
        QVERIFY(!isNamedMutexPresent(name.toStdString()));
    }

    void releaseGivesTheNameUp() {
        NamedMutex held("early");
        QVERIFY(isNamedMutexPresent("early"));
        held.release();
        QVERIFY(!isNamedMutexPresent("early"));
    }

    void lockFileThatCannotBeOpenedThrows() {
        // A folder where the lock file belongs: opening fails even for root.
        QVERIFY(QDir(runtime_.path()).mkdir(QStringLiteral("zeln-mutex-blocked.lock")));
        try {
            NamedMutex m("blocked");
            QFAIL("no exception");
        } catch (const XException& e) {
            QCOMPARE(e.module(), std::string("win_api"));
            QVERIFY2(e.text().find("[win_api][]==> CreateMutex blocked Code:21\n") !=
                         std::string::npos,
                     e.text().c_str());
        }
    }
};

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--hold")
        return holdAndWait(argv[2]);
    QCoreApplication app(argc, argv);
    TestNamedMutex test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_named_mutex.moc"
