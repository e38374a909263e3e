// What a screen reader finds in each window: walking the accessibility tree as one
// does, every control the keyboard reaches has a name to announce.
#include "tests/ui/windowfixture.h"
#include "ui/baseview.h"

#include <QAccessible>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

using namespace windowfixture;

bool isContainerOfItems(QAccessible::Role role) {
    return role == QAccessible::Table || role == QAccessible::List || role == QAccessible::Tree;
}

// Focusable, visible controls without a name, as "role object"; the rows of lists
// and tables are the data they show, so the walk names the list, not its rows.
void findUnnamed(QAccessibleInterface* node, QStringList& unnamed, int& controls) {
    for (int i = 0; i < node->childCount(); ++i) {
        QAccessibleInterface* child = node->child(i);
        if (!child || child->state().invisible)
            continue;
        if (child->state().focusable) {
            ++controls;
            if (child->text(QAccessible::Name).trimmed().isEmpty())
                unnamed << u"%1 %2"_s.arg(int(child->role()))
                               .arg(child->object() ? child->object()->objectName() : QString());
        }
        if (!isContainerOfItems(child->role()))
            findUnnamed(child, unnamed, controls);
    }
}

} // namespace

class TestAccessibleNames : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void everyControlIsNamed_data() {
        QTest::addColumn<int>("content");
        QTest::addColumn<int>("atLeast");
        QTest::newRow("popup") << int(Popup) << 6;
        QTest::newRow("message view") << int(MessageView) << 2;
        QTest::newRow("message browser") << int(Browser) << 7;
        QTest::newRow("message overview") << int(Overview) << 7;
        QTest::newRow("certificate messages") << int(CertMessages) << 8;
        QTest::newRow("certificate manager") << int(CertManager) << 7;
    }

    void everyControlIsNamed() {
        QFETCH(int, content);
        QFETCH(int, atLeast);
        MgrStore store;
        StoreApp app;
        BaseView view(makeContent(Content(content)), QString());
        view.setDialogSize(870, 620);
        view.setTitle(u"ZELN"_s);
        view.showView();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QStringList unnamed;
        int controls = 0;
        findUnnamed(QAccessible::queryAccessibleInterface(&view), unnamed, controls);
        QVERIFY2(unnamed.isEmpty(), qPrintable(unnamed.join(u", "_s)));
        // The walk reached the controls: the close button and the content's own.
        QVERIFY2(controls >= atLeast, QByteArray::number(controls).constData());
    }
};

QTEST_MAIN(TestAccessibleNames)
#include "tst_accessiblenames.moc"
