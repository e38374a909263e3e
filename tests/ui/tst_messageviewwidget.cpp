/*
 * Drives MessageViewWidget through the message store and a recording application to check layout,
 * fonts, link opening, and when the private pane, the insert-key hint and the read report appear.
 * Before each test, init builds a fresh StoreHome and RecordingApp and stores three fixture
 * messages; cleanup destroys the view before the app and the store. setKey writes a device state
 * and key into the recording app, which the view consults in showMessage and
 * slotDeviceTaskStatusUpdate. paneMode, hint and feedbacksOfRead reduce the widget's children and
 * the recorded feedbacks to values the data tables compare.
 */
#include "device/currentdevice.h"
#include "tests/ui/recordingapp.h"
#include "tests/ui/storehome.h"
#include "ui/messageviewwidget.h"

#include <QDesktopServices>
#include <QFontDatabase>
#include <QFontInfo>
#include <QLabel>
#include <QMovie>
#include <QSignalSpy>
#include <QTest>
#include <QTextBrowser>
#include <QUrl>

using namespace Qt::StringLiterals;

namespace {

// Stored messages: a public one, one for the known certificate 张三 (trust id T1)
// and one for a trust id no certificate of the database has.
void storeFixtures() {
    // Each fixture uses its own id as the fourth field; the public one passes an empty private
    // part.
    auto make = [](const char* id, const char* trustId, const QString& pub, const QString& priv) {
        StoreHome::insert(StoreHome::message(id, trustId, "2024-05-01 08:00:00",
                                             QString::fromLatin1(id), pub, priv));
    };
    make("PUB", "0", QStringLiteral("系统维护通知"), QString());
    make("ADDR", "T1", QStringLiteral("证书即将到期"), QStringLiteral("更新授权码 7391"));
    make("UNKNOWN", "T9", QStringLiteral("另一证书"), QStringLiteral("机密"));
    // Only T1 gets a certificate, so UNKNOWN's trust id T9 has none and its hint falls back to the
    // trust id.
    StoreHome::addCert(QStringLiteral("张三"), "T1", "2024-05-01 08:00:00");
}

// A device whose certificate carries only the given trust id, which is enough for the view to
// compare against a message.
DevicePtr keyWithTrustId(const char* trustId) {
    auto device = std::make_shared<Device>();
    device->pCert = std::make_shared<Cert>();
    device->pCert->sTrustId = trustId;
    return device;
}

// Lines of the hint: wrong certificate, insert a certificate, and the certificate-name line for
// T1.
const QString kWrong = QStringLiteral("您插入的证书不正确");
const QString kInsert = QStringLiteral("要查看私有内容请插入证书");
const QString kCn = QStringLiteral("[CN名称：张三]");

// Receives what QDesktopServices would open.
class UrlRecorder : public QObject {
    Q_OBJECT
public:
    // URLs in the order the handler received them.
    QList<QUrl> opened;
public Q_SLOTS:
    // Found by name, because setUrlHandler is given the method name open.
    void open(const QUrl& url) { opened << url; }
};

} // namespace

class TestMessageViewWidget : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<StoreHome> home_;
    std::unique_ptr<RecordingApp> app_;
    std::unique_ptr<MessageViewWidget> view_;

    template <typename T>
    T* child(const char* name) const {
        return view_->findChild<T*>(QLatin1String(name));
    }

    void open(const char* messageId) {
        view_ = std::make_unique<MessageViewWidget>(StoreHome::load(messageId));
        view_->show();
        QVERIFY(QTest::qWaitForWindowExposed(view_.get()));
    }

    // A null trustId means no key: the recorded device becomes null, while the state is set all
    // the same.
    void setKey(int state, const char* trustId) {
        app_->deviceState = state;
        app_->device = trustId ? keyWithTrustId(trustId) : nullptr;
    }

    // The hint as shown, or empty when hidden; the animation goes with it.
    QString hint() const {
        auto* tips = child<QLabel>("lbTips");
        const bool animation = child<QLabel>("lbPlugKeyAni")->isVisible();
        if (animation != tips->isVisible())
            return QStringLiteral("animation and text disagree");
        return tips->isVisible() ? tips->text() : QString();
    }

    // 1 means the public pane is 550 wide with the private pane and its label hidden; 2 means both
    // are 275 wide with the label shown; 0 means any other layout.
    int paneMode() const {
        auto* pub = child<QTextBrowser>("tbMessage");
        auto* priv = child<QTextBrowser>("tbMessage_2");
        if (pub->width() == 550 && priv->isHidden() && child<QLabel>("label_2")->isHidden())
            return 1;
        if (pub->width() == 275 && priv->isVisible() && child<QLabel>("label_2")->isVisible())
            return 2;
        return 0;
    }

    QString privateText() const { return child<QTextBrowser>("tbMessage_2")->toPlainText(); }

    // Counts feedbacks with status 3, the status the read reports carry in these tests.
    int feedbacksOfRead() const {
        int n = 0;
        for (const auto& f : app_->feedbacks)
            n += f.status == 3 ? 1 : 0;
        return n;
    }

private Q_SLOTS:
    // Registers TaskStatus with the meta-type system before any test runs.
    void initTestCase() { qRegisterMetaType<TaskStatus>(); }

    void init() {
        home_ = std::make_unique<StoreHome>();
        app_ = std::make_unique<RecordingApp>();
        storeFixtures();
    }

    // The view is destroyed before the app and store it was built against, in the reverse order of
    // init.
    void cleanup() {
        view_.reset();
        app_.reset();
        home_.reset();
    }

    // Checks the fixed geometry of the form, the labels, the bold hint, the valid animation and
    // the public text.
    void form() {
        open("PUB");
        QCOMPARE(view_->size(), QSize(551, 274));
        QCOMPARE(child<QLabel>("label")->text(), QStringLiteral("公开内容："));
        QCOMPARE(child<QLabel>("label_2")->text(), QStringLiteral("私有内容(插入证书查看)："));
        QCOMPARE(child<QTextBrowser>("tbMessage_2")->geometry(), QRect(275, 21, 275, 250));
        QCOMPARE(child<QLabel>("lbTips")->geometry(), QRect(100, 130, 361, 61));
        QVERIFY(child<QLabel>("lbTips")->font().bold());
        QVERIFY(view_->findChild<QMovie*>()->isValid());
        QCOMPARE(child<QTextBrowser>("tbMessage")->toPlainText(), QStringLiteral("系统维护通知"));
    }

    // The panes and the hint resolve to the CJK sans face, never to what fontconfig
    // substitutes for a face the machine lacks.
    void textUsesTheSansFace_data() {
        QTest::addColumn<QString>("name");
        for (const char* name : {"lbTips", "tbMessage", "tbMessage_2"})
            QTest::newRow(name) << QString::fromLatin1(name);
    }

    void textUsesTheSansFace() {
        QFETCH(QString, name);
        // Skipped where the face is missing, since QFontInfo would then report a substitute.
        if (!QFontDatabase::hasFamily(QStringLiteral("Noto Sans CJK SC")))
            QSKIP("fonts-noto-cjk is not installed");
        open("PUB");
        const QWidget* text = view_->findChild<QWidget*>(name);
        // QFontInfo reports the face that was actually resolved, not the one requested.
        QCOMPARE(QFontInfo(text->font()).family(), QStringLiteral("Noto Sans CJK SC"));
    }

    // Columns: message id, device state, key trust id (empty for none), expected pane mode, hint,
    // private text, read flag and number of read feedbacks.
    void firstShowing_data() {
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<int>("state");
        QTest::addColumn<QByteArray>("keyTrustId");
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("hint");
        QTest::addColumn<QString>("privateText");
        QTest::addColumn<bool>("read");
        QTest::addColumn<int>("feedbacks");

        const QString secret = QStringLiteral("更新授权码 7391");
        QTest::newRow("public: wide, read, not reported")
            << QByteArray("PUB") << 2 << QByteArray() << 1 << QString() << QString() << true << 0;
        QTest::newRow("public with some key in") << QByteArray("PUB") << 3 << QByteArray("T1") << 1
                                                 << QString() << QString() << true << 0;
        // Without a key, the hint is kWrong, then a newline, then kCn.
        QTest::newRow("addressed, no key")
            << QByteArray("ADDR") << 2 << QByteArray() << 1 << kWrong + QLatin1Char('\n') + kCn
            << QString() << false << 0;
        // States 3 and 1 with the matching T1 key open the private pane and report the reading
        // once; state 5 with T2 and state 4 with T1 do not.
        QTest::newRow("addressed, matching new key")
            << QByteArray("ADDR") << 3 << QByteArray("T1") << 2 << QString() << secret << true << 1;
        QTest::newRow("addressed, matching key still in")
            << QByteArray("ADDR") << 1 << QByteArray("T1") << 2 << QString() << secret << true << 1;
        QTest::newRow("addressed, other key")
            << QByteArray("ADDR") << 5 << QByteArray("T2") << 1 << kWrong + QLatin1Char('\n') + kCn
            << QString() << false << 0;
        QTest::newRow("addressed, matching key pulled out")
            << QByteArray("ADDR") << 4 << QByteArray("T1") << 1 << kWrong + QLatin1Char('\n') + kCn
            << QString() << false << 0;
        // With no certificate for T9, the second hint line gives the trust id instead of kCn.
        QTest::newRow("certificate unknown to the database")
            << QByteArray("UNKNOWN") << 2 << QByteArray() << 1
            << kWrong + QStringLiteral("\n[信任服务号：T9]") << QString() << false << 0;
    }

    void firstShowing() {
        QFETCH(QByteArray, message);
        QFETCH(int, state);
        QFETCH(QByteArray, keyTrustId);
        QFETCH(int, mode);
        QFETCH(QString, hint);
        QFETCH(QString, privateText);
        QFETCH(bool, read);
        QFETCH(int, feedbacks);
        setKey(state, keyTrustId.isEmpty() ? nullptr : keyTrustId.constData());
        // Built empty and shown before showMessage, so the spy counts only what showMessage emits.
        view_ = std::make_unique<MessageViewWidget>(nullptr);
        QSignalSpy readSpy(view_.get(), &MessageViewWidget::sigMsgRead);
        view_->show();
        view_->showMessage(StoreHome::load(message.toStdString()));

        QCOMPARE(paneMode(), mode);
        QCOMPARE(this->hint(), hint);
        QCOMPARE(this->privateText(), privateText);
        // The stored record follows the reading too, not only the view.
        QCOMPARE(StoreHome::statusOf(message.toStdString()), read ? kStatusRead : kStatusUnread);
        QCOMPARE(readSpy.count(), read ? 1 : 0);
        QCOMPARE(app_->feedbacks.size(), feedbacks);
        QCOMPARE(feedbacksOfRead(), feedbacks);
        // The single report carries the shown message's id.
        if (feedbacks)
            QCOMPARE(app_->feedbacks.at(0).message->sMessageId, message.toStdString());
    }

    // Type 0 with status 0 applies the row's key; TaskRunning or another type leaves the view as
    // it first showed.
    void deviceUpdates_data() {
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("state");
        QTest::addColumn<QByteArray>("keyTrustId");
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("hint");
        QTest::addColumn<bool>("read");

        const QString wrong = kWrong + QLatin1Char('\n') + kCn;
        QTest::newRow("matching key arrives")
            << 0 << 0 << 3 << QByteArray("T1") << 2 << QString() << true;
        QTest::newRow("other key arrives")
            << 0 << 0 << 5 << QByteArray("T2") << 1 << wrong << false;
        // States 2 and 4 give the insert-key hint, even with a T2 key recorded in state 4.
        QTest::newRow("no key") << 0 << 0 << 2 << QByteArray() << 1
                                << kInsert + QLatin1Char('\n') + kCn << false;
        QTest::newRow("key gone") << 0 << 0 << 4 << QByteArray("T2") << 1
                                  << kInsert + QLatin1Char('\n') + kCn << false;
        QTest::newRow("device task still running")
            << 0 << int(TaskRunning) << 3 << QByteArray("T1") << 1 << wrong << false;
        QTest::newRow("another task") << 1 << 0 << 3 << QByteArray("T1") << 1 << wrong << false;
    }

    // The view first showed the addressed message with no key known.
    void deviceUpdates() {
        QFETCH(int, type);
        QFETCH(int, status);
        QFETCH(int, state);
        QFETCH(QByteArray, keyTrustId);
        QFETCH(int, mode);
        QFETCH(QString, hint);
        QFETCH(bool, read);
        open("ADDR");
        // Attached after the first showing, so it counts only what the update causes.
        QSignalSpy readSpy(view_.get(), &MessageViewWidget::sigMsgRead);
        setKey(state, keyTrustId.isEmpty() ? nullptr : keyTrustId.constData());
        view_->slotDeviceTaskStatusUpdate(type, TaskStatus(status));

        QCOMPARE(paneMode(), mode);
        QCOMPARE(this->hint(), hint);
        QCOMPARE(StoreHome::statusOf("ADDR"), read ? kStatusRead : kStatusUnread);
        QCOMPARE(readSpy.count(), read ? 1 : 0);
        QCOMPARE(feedbacksOfRead(), read ? 1 : 0);
    }

    // Plugging the key in, pulling it and plugging it in again reports the reading
    // once, and the private content is gone while the key is out.
    void keyInOutIn() {
        open("ADDR");
        setKey(3, "T1");
        view_->slotDeviceTaskStatusUpdate(0, TaskIdle);
        QCOMPARE(privateText(), QStringLiteral("更新授权码 7391"));
        // State 4 with the same key empties the private pane and brings back the insert-key hint.
        setKey(4, "T1");
        view_->slotDeviceTaskStatusUpdate(0, TaskIdle);
        QCOMPARE(paneMode(), 1);
        QVERIFY(privateText().isEmpty());
        QCOMPARE(hint(), kInsert + QLatin1Char('\n') + kCn);
        setKey(3, "T1");
        view_->slotDeviceTaskStatusUpdate(0, TaskIdle);
        QCOMPARE(paneMode(), 2);
        QCOMPARE(hint(), QString());
        // Three updates and two openings of the pane give a single feedback.
        QCOMPARE(app_->feedbacks.size(), 1);
    }

    // The record says read once the reading is reported, so showing it again, here
    // or in another view holding the same record, reports nothing more.
    void readingIsReportedOnceAcrossShowings_data() {
        QTest::addColumn<bool>("anotherView");
        QTest::newRow("same view") << false;
        QTest::newRow("another view") << true;
    }

    // Both views share one MessagePtr, so the read status set on it is what every later showing
    // sees.
    void readingIsReportedOnceAcrossShowings() {
        QFETCH(bool, anotherView);
        setKey(3, "T1");
        const MessagePtr message = StoreHome::load("ADDR");
        view_ = std::make_unique<MessageViewWidget>(message);
        if (anotherView) {
            // A second view built on the same record, destroyed at the end of this block.
            MessageViewWidget other(message);
        } else {
            view_->showMessage(message);
        }
        view_->slotDeviceTaskStatusUpdate(0, TaskIdle);
        QCOMPARE(feedbacksOfRead(), 1);
        // The in-memory record itself carries the read status.
        QCOMPARE(message->Status, kStatusRead);
    }

    // A public message needs no key: device updates leave it as it is.
    void publicMessageIgnoresTheKey() {
        // No key in state 2, which would bring the hint for an addressed message, changes nothing
        // here.
        open("PUB");
        setKey(2, nullptr);
        view_->slotDeviceTaskStatusUpdate(0, TaskIdle);
        QCOMPARE(paneMode(), 1);
        QCOMPARE(hint(), QString());
        QVERIFY(app_->feedbacks.isEmpty());
    }

    // clearView hides the hint and empties the public pane.
    void clearView() {
        open("ADDR");
        view_->clearView();
        QCOMPARE(hint(), QString());
        QVERIFY(child<QTextBrowser>("tbMessage")->toPlainText().isEmpty());
    }

    // Only http and https are expected to open; file, mailto, javascript and a relative name are
    // not.
    void links_data() {
        QTest::addColumn<QString>("href");
        QTest::addColumn<bool>("opened");
        QTest::newRow("http") << u"http://example.com/a?b=1"_s << true;
        QTest::newRow("https") << u"https://example.com/"_s << true;
        QTest::newRow("file") << u"file:///etc/passwd"_s << false;
        QTest::newRow("mailto") << u"mailto:someone@example.com"_s << false;
        QTest::newRow("javascript") << u"javascript:alert(1)"_s << false;
        QTest::newRow("relative") << u"update.exe"_s << false;
    }

    // A click on a link in the message opens http and https links in the desktop's
    // browser once, and nothing else anywhere.
    void links() {
        QFETCH(QString, href);
        QFETCH(bool, opened);
        UrlRecorder recorder;
        // Handlers for these five schemes send whatever QDesktopServices would open to the
        // recorder instead.
        const QStringList schemes{u"http"_s, u"https"_s, u"file"_s, u"mailto"_s, u"javascript"_s};
        for (const QString& scheme : schemes)
            QDesktopServices::setUrlHandler(scheme, &recorder, "open");
        // Removes the handlers when the test leaves, on failure too, so later tests are not left
        // routing URLs to a dead recorder.
        auto unset = qScopeGuard([&] {
            for (const QString& scheme : schemes)
                QDesktopServices::unsetUrlHandler(scheme);
        });

        auto m = StoreHome::load("PUB");
        // The public content of the loaded record is replaced before the view is built from it.
        m->sPubContent =
            textcodec::toNarrow(QStringLiteral("<a href=\"%1\">链接链接链接</a>").arg(href));
        view_ = std::make_unique<MessageViewWidget>(m);
        view_->show();
        QVERIFY(QTest::qWaitForWindowExposed(view_.get()));
        auto* browser = child<QTextBrowser>("tbMessage");
        QTextCursor cursor(browser->document());
        // Position 2 lies inside the six-character link text, so the centre of its cursor
        // rectangle is a point on the link.
        cursor.setPosition(2);
        const QPoint onLink = browser->cursorRect(cursor).center();
        QTest::mouseClick(browser->viewport(), Qt::LeftButton, {}, onLink);

        QCOMPARE(recorder.opened.size(), opened ? 1 : 0);
        if (opened)
            QCOMPARE(recorder.opened.at(0), QUrl(href));
        // The message stays where it is.
        QCOMPARE(browser->toPlainText(), QStringLiteral("链接链接链接"));
    }
};

QTEST_MAIN(TestMessageViewWidget)
#include "tst_messageviewwidget.moc"
