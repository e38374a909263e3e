/*
 * Exercises the SQLite wrapper on files in a temporary directory: stepping prepared statements and
 * reading columns by type, binding parameters, and the XException that failed SQL and failed opens
 * raise, with its module and text.
 */
#include "base/xexception.h"
#include "store/sqlitewrapper.h"

#include <QTemporaryDir>
#include <QTest>

class TestSQLiteWrapper : public QObject {
    Q_OBJECT

private:
    QTemporaryDir dir_;
    QByteArray path(const char* name) const {
        return dir_.filePath(QLatin1String(name)).toLocal8Bit();
    }

private Q_SLOTS:
    void columnsAndStepping() {
        SQLiteWrapper db("k", 1);
        QVERIFY(db.Open(path("a.db")));
        QVERIFY(db.Open("/nonexistent/ignored.db")); // already open: the name is ignored
        // Exec runs several statements in one string.
        db.Exec("CREATE TABLE t (n INTEGER, s TEXT); INSERT INTO t VALUES (42, 'x'), (NULL, NULL)");

        auto stmt = db.Prepare("SELECT n, s FROM t ORDER BY rowid");
        QVERIFY(stmt);
        QVERIFY(stmt->NextRow());
        // The column is read only as text; an integer yields an empty string.
        QCOMPARE(stmt->ColumnText(0), std::string()); // an integer is not text
        QCOMPARE(stmt->ColumnText(1), std::string("x"));
        QCOMPARE(stmt->ColumnInt64(0), 42);
        QVERIFY(stmt->NextRow());
        QCOMPARE(stmt->ColumnText(1), std::string()); // NULL
        QVERIFY(!stmt->NextRow());
        // At the end the statement was reset: it runs anew.
        QVERIFY(stmt->NextRow());
        QCOMPARE(stmt->ColumnInt(0), 42);
    }

    void boundValuesStayValues() {
        SQLiteWrapper db(nullptr, 0);
        db.Open(path("b.db"));
        db.Exec("CREATE TABLE t (s TEXT)");
        // Spliced into SQL text, this would end the statement early; bound as a parameter, it is
        // stored and matched unchanged.
        const std::string hostile = "x'); DROP TABLE t; --";
        db.Exec("INSERT INTO t VALUES (?)", {hostile});
        auto stmt = db.Prepare("SELECT s FROM t WHERE s = ?", {hostile});
        QVERIFY(stmt && stmt->NextRow());
        QCOMPARE(stmt->ColumnText(0), hostile);
    }

    void failures() {
        SQLiteWrapper db(nullptr, 0);
        db.Open(path("c.db"));
        // Prepare returns null on a syntax error, on text with no statement, and on an unknown
        // table.
        QVERIFY(!db.Prepare("SELEC nonsense"));
        QVERIFY(!db.Prepare("-- only a comment"));
        QVERIFY(!db.Prepare("SELECT * FROM missing"));

        db.Begin();
        try {
            // A second Begin inside an open transaction fails and raises an XException from module
            // "sqlite".
            db.Begin();
            QFAIL("no exception");
        } catch (const XException& e) {
            QCOMPARE(e.module(), std::string("sqlite"));
            QVERIFY2(
                e.text().find(
                    "==> sqlite3_exec: cannot start a transaction within a transaction Code:1\n") !=
                    std::string::npos,
                e.text().c_str());
        }
        // After the failure the first transaction is still open and must be rolled back before a
        // new Begin.
        db.Rollback();
        QVERIFY(db.Begin()); // the connection is still usable

        SQLiteWrapper bad(nullptr, 0);
        try {
            // Opening a file in a missing folder throws rather than returning false.
            bad.Open("/nonexistent/folder/x.db");
            QFAIL("no exception");
        } catch (const XException& e) {
            QVERIFY(e.text().find("[sqlite][]==> sqlite3_open Code:14\n") != std::string::npos);
        }
    }
};

QTEST_GUILESS_MAIN(TestSQLiteWrapper)
#include "tst_sqlitewrapper.moc"
