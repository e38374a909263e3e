/*
 * Tests ZELNMessageApp::parseCommandLine against a table of argument lists and the StartOptions
 * each one must give. parse_data lists only the words after the program name. parse puts the
 * program name in front, builds a null-terminated argv from the byte arrays and compares all three
 * fields. The rows pin down the rules: the first argument is searched for a word, case-sensitively
 * and also inside a longer word. runend_exit counts only as the second of exactly two arguments,
 * and only after a command that requests messages.
 */
#include "app/zelnmessageapp.h"

#include <QTest>

class TestCommandLine : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void parse_data() {
        QTest::addColumn<QByteArrayList>("args"); // after the program name
        QTest::addColumn<bool>("hasStartCommand");
        QTest::addColumn<int>("startCommand");
        QTest::addColumn<bool>("exitWhenIdle");

        // With no arguments there is no start command at all, unlike an unknown word, which still
        // sets hasStartCommand with command 0.
        QTest::newRow("none") << QByteArrayList{} << false << 0 << false;
        QTest::newRow("show_main_view") << QByteArrayList{"show_main_view"} << true << 1 << false;
        QTest::newRow("req_pub_msg") << QByteArrayList{"req_pub_msg"} << true << 2 << false;
        QTest::newRow("req_all_msg") << QByteArrayList{"req_all_msg"} << true << 3 << false;
        QTest::newRow("req_latest_user_msg")
            << QByteArrayList{"req_latest_user_msg"} << true << 4 << false;
        QTest::newRow("unknown word") << QByteArrayList{"hello"} << true << 0 << false;
        QTest::newRow("inside a longer word")
            << QByteArrayList{"xxreq_pub_msgyy"} << true << 2 << false;
        // One argument holding both words gives 1, so show_main_view wins over the request words
        // whatever their order in the text.
        QTest::newRow("both words: show_main_view first in the test")
            << QByteArrayList{"req_pub_msg+show_main_view"} << true << 1 << false;
        QTest::newRow("case matters") << QByteArrayList{"REQ_ALL_MSG"} << true << 0 << false;
        QTest::newRow("req_pub_msg runend_exit")
            << QByteArrayList{"req_pub_msg", "runend_exit"} << true << 2 << true;
        QTest::newRow("req_all_msg runend_exit")
            << QByteArrayList{"req_all_msg", "runend_exit"} << true << 3 << true;
        QTest::newRow("req_latest_user_msg runend_exit")
            << QByteArrayList{"req_latest_user_msg", "runend_exit"} << true << 4 << true;
        QTest::newRow("runend_exit inside a longer word")
            << QByteArrayList{"req_all_msg", "--runend_exit--"} << true << 3 << true;
        // runend_exit is ignored after commands 1 and 0, so exitWhenIdle goes with commands 2 to 4
        // only.
        QTest::newRow("show_main_view runend_exit")
            << QByteArrayList{"show_main_view", "runend_exit"} << true << 1 << false;
        QTest::newRow("unknown word runend_exit")
            << QByteArrayList{"hello", "runend_exit"} << true << 0 << false;
        QTest::newRow("runend_exit as the first word")
            << QByteArrayList{"runend_exit", "req_all_msg"} << true << 0 << false;
        // A third argument turns runend_exit off in either position, so the count must be exactly
        // two words after the program name.
        QTest::newRow("third argument, runend_exit second")
            << QByteArrayList{"req_all_msg", "runend_exit", "x"} << true << 3 << false;
        QTest::newRow("third argument, runend_exit third")
            << QByteArrayList{"req_all_msg", "x", "runend_exit"} << true << 3 << false;
        QTest::newRow("second word other")
            << QByteArrayList{"req_all_msg", "stay"} << true << 3 << false;
    }

    void parse() {
        QFETCH(QByteArrayList, args);
        QFETCH(bool, hasStartCommand);
        QFETCH(int, startCommand);
        QFETCH(bool, exitWhenIdle);
        // The real argv[0] is the program name, so argc below counts it: two words give an argc of
        // 3.
        args.prepend("zeln_msg");
        std::vector<const char*> argv;
        for (const QByteArray& a : args)
            argv.push_back(a.constData());
        // Ends argv with a null pointer, as argv[argc] is in a real main; the pointers stay valid
        // because args is not changed while argv is used.
        argv.push_back(nullptr);

        const StartOptions options =
            ZELNMessageApp::parseCommandLine(static_cast<int>(args.size()), argv.data());
        QCOMPARE(options.hasStartCommand, hasStartCommand);
        QCOMPARE(options.startCommand, startCommand);
        QCOMPARE(options.exitWhenIdle, exitWhenIdle);
    }
};

QTEST_GUILESS_MAIN(TestCommandLine)
#include "tst_commandline.moc"
