/*
 * Checks that the client's readers of key-host replies refuse any body that does not match the
 * call, and that a refused reply writes nothing into the caller's arguments. Each data row pairs a
 * call name with a reply body built through keyhost::Writer (header stripped) and the return code
 * expected. replies() fills every output argument with a marker byte, sends the body to the reader
 * the call name picks, compares the code, then checks either that the markers survived or that the
 * accepted values arrived. messageLength checks the header limit at exactly kMaxBody.
 */
#include "device/hostedmodule.h"
#include "keyhost/keyprotocol.h"

#include <QTest>
#include <cstring>
#include <p11-kit/pkcs11.h>
#include <string>

using keyhost::Writer;

namespace {

// The readers are given the body alone, so the Writer's kHeaderSize header bytes are cut off here.
std::string bodyOf(const Writer& writer) {
    return writer.message().substr(keyhost::kHeaderSize);
}

// Every reply body starts with the return code; calls chained onto the result append the call's
// own fields after it.
Writer reply(CK_RV rv) {
    Writer out;
    out.number(rv);
    return out;
}

// What the caller holds before the reply is read; a refused reply leaves it so.
constexpr unsigned char kUntouched = 0xAA;

} // namespace

// Registering std::string lets it serve as a QTest data column, so rows can carry raw bodies that
// contain any byte.
Q_DECLARE_METATYPE(std::string)

// The key host's replies are read as untrusted input: one that does not fit the call
// it answers is refused and writes nothing into the caller's arguments.
class TstHostedReply : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void replies_data() {
        QTest::addColumn<QString>("call");
        QTest::addColumn<std::string>("body");
        QTest::addColumn<qulonglong>("expected");

        const auto row = [](const char* name, const char* call, const Writer& w, CK_RV rv) {
            QTest::newRow(name) << QString::fromLatin1(call) << bodyOf(w) << qulonglong(rv);
        };
        row("empty", "status", Writer(), CKR_DEVICE_ERROR);
        // A field left over after the return code is refused, so a reader must consume the whole
        // body, not just a prefix of it.
        row("left-over field", "status", reply(CKR_OK).number(1), CKR_DEVICE_ERROR);
        row("a failure passes", "status", reply(CKR_SESSION_CLOSED), CKR_SESSION_CLOSED);
        // replies() gives slotList room for 2 ids (count = 2), so a count of 3 is refused even
        // though three ids follow.
        row("slots beyond the room", "slots", reply(CKR_OK).number(3).number(1).number(2).number(3),
            CKR_DEVICE_ERROR);
        // The count promises 2 ids but the body ends after one, so the reader runs out of input.
        row("slot count without its ids", "slots", reply(CKR_OK).number(2).number(1),
            CKR_DEVICE_ERROR);
        row("slots in the room", "slots", reply(CKR_OK).number(2).number(7).number(9), CKR_OK);
        row("token info of another size", "token", reply(CKR_OK).bytes("short"), CKR_DEVICE_ERROR);
        // Read as a string length, 2^40 reaches far past the end of this short body.
        row("string past the end", "token", reply(CKR_OK).number(1ull << 40), CKR_DEVICE_ERROR);
        // replies() calls objects with a maximum of 1, so two handles are too many.
        row("objects beyond the maximum", "objects", reply(CKR_OK).number(2).number(5).number(6),
            CKR_DEVICE_ERROR);
        // An 8-byte value cannot fit the 4-byte buffer that replies() passes in.
        row("value longer than the buffer", "value",
            reply(CKR_OK).number(1).number(8).number(1).bytes("12345678"), CKR_DEVICE_ERROR);
        row("value unlike its length", "value",
            reply(CKR_OK).number(1).number(4).number(1).bytes("123"), CKR_DEVICE_ERROR);
        row("fewer attributes than asked", "value", reply(CKR_OK).number(0), CKR_DEVICE_ERROR);
        row("value that fits", "value", reply(CKR_OK).number(1).number(3).number(1).bytes("abc"),
            CKR_OK);
        // With pValue null only a length is wanted, so 2100 is accepted although it exceeds the
        // 4-byte buffer; the next row is refused because it carries value bytes that were not
        // asked for.
        row("length only", "length query", reply(CKR_OK).number(1).number(2100).number(0), CKR_OK);
        row("value not asked for", "length query",
            reply(CKR_OK).number(1).number(3).number(1).bytes("abc"), CKR_DEVICE_ERROR);
    }
    void replies() {
        QFETCH(QString, call);
        QFETCH(std::string, body);
        QFETCH(qulonglong, expected);
        // Every output starts filled with kUntouched so that any byte written by a refused reply
        // shows up in the checks below.
        CK_ULONG ids[2];
        std::memset(ids, kUntouched, sizeof ids);
        // count is both the room in ids going in and the number written coming out; 2 gives the
        // "slots" rows their limit.
        CK_ULONG count = 2;
        CK_TOKEN_INFO info;
        std::memset(&info, kUntouched, sizeof info);
        char value[4];
        std::memset(value, kUntouched, sizeof value);
        CK_ATTRIBUTE attribute{CKA_VALUE, value, sizeof value};
        // A null pValue turns the attribute read into a length query.
        if (call == QLatin1String("length query"))
            attribute.pValue = nullptr;

        CK_RV rv = CKR_OK;
        if (call == QLatin1String("status"))
            rv = hostedreply::status(body);
        else if (call == QLatin1String("slots"))
            rv = hostedreply::slotList(body, ids, &count);
        else if (call == QLatin1String("token"))
            rv = hostedreply::tokenInfo(body, &info);
        else if (call == QLatin1String("objects"))
            rv = hostedreply::objects(body, ids, 1, &count);
        else
            rv = hostedreply::attributeValues(body, &attribute, 1);
        QCOMPARE(qulonglong(rv), expected);

        // On failure each argument must still hold its starting state: the marker bytes, count 2
        // and ulValueLen equal to the buffer size 4.
        if (rv != CKR_OK) {
            // Built with memset rather than as a literal so it matches a CK_ULONG filled with 0xAA
            // bytes whatever its width.
            CK_ULONG untouched;
            std::memset(&untouched, kUntouched, sizeof untouched);
            QCOMPARE(ids[0], untouched);
            QCOMPARE(count, CK_ULONG(2));
            QCOMPARE(info.flags, untouched);
            QCOMPARE(attribute.ulValueLen, CK_ULONG(sizeof value));
            QCOMPARE(value[0], char(kUntouched));
        } else if (call == QLatin1String("slots")) {
            QCOMPARE(count, CK_ULONG(2));
            QCOMPARE(ids[1], CK_ULONG(9));
        } else if (call == QLatin1String("value")) {
            QCOMPARE(attribute.ulValueLen, CK_ULONG(3));
            QCOMPARE(QByteArray(value, 3), QByteArray("abc"));
        } else if (call == QLatin1String("length query")) {
            QCOMPARE(attribute.ulValueLen, CK_ULONG(2100));
        }
    }

    // A header may not announce more than either side is willing to take in.
    void messageLength() {
        // The length goes into the first four bytes of the header in host byte order; one past
        // kMaxBody is rejected and kMaxBody itself is accepted.
        char header[keyhost::kHeaderSize];
        std::uint32_t length = keyhost::kMaxBody + 1;
        std::memcpy(header, &length, sizeof length);
        QVERIFY(!keyhost::bodyLength(header, length));
        length = keyhost::kMaxBody;
        std::memcpy(header, &length, sizeof length);
        QVERIFY(keyhost::bodyLength(header, length));
    }
};

// Runs the tests without a GUI application object.
QTEST_GUILESS_MAIN(TstHostedReply)
#include "tst_hostedreply.moc"
