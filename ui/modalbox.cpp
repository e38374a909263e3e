#include "ui/modalbox.h"

namespace modalbox {

namespace {
// GUI thread only, like the boxes themselves.
StandIn& installed() {
    static StandIn standIn;
    return standIn;
}
} // namespace

StandIn setStandIn(StandIn standIn) {
    StandIn previous = std::move(installed());
    installed() = std::move(standIn);
    return previous;
}

void open(QMessageBox* box, Answered answered) {
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    // The window as receiver: its deletion ends the connection, so a box deleted with
    // it can never call into what is left of it.
    QObject* receiver = box->parentWidget() ? static_cast<QObject*>(box->parentWidget()) : box;
    QObject::connect(box, &QMessageBox::finished, receiver,
                     [answered = std::move(answered)](int button) {
                         if (answered)
                             answered(button);
                     });
    if (const StandIn& standIn = installed()) {
        standIn(*box);
        return;
    }
    box->open();
}

void confirmDeletion(QWidget* parent, const QString& text, std::function<void()> confirmed) {
    auto* box = new QMessageBox(QMessageBox::Question, QStringLiteral("确认删除"), text,
                                QMessageBox::Ok | QMessageBox::No, parent);
    box->setDefaultButton(QMessageBox::No);
    open(box, [confirmed = std::move(confirmed)](int button) {
        if (button == QMessageBox::Ok && confirmed)
            confirmed();
    });
}

void notice(QWidget* parent, const QString& text) {
    open(new QMessageBox(QMessageBox::Information, QStringLiteral("提示"), text, QMessageBox::Ok,
                         parent),
         nullptr);
}

} // namespace modalbox
