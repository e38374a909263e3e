#include "ui/modalbox.h"

namespace modalbox {

namespace {
// GUI thread only, like the boxes themselves.
Runner& installed() {
    static Runner runner;
    return runner;
}
} // namespace

int run(QMessageBox& box) {
    if (const Runner& runner = installed())
        return runner(box);
    return box.exec();
}

Runner setRunner(Runner runner) {
    Runner previous = std::move(installed());
    installed() = std::move(runner);
    return previous;
}

bool confirmDeletion(QWidget* parent, const QString& text) {
    QMessageBox box(QMessageBox::Question, QStringLiteral("确认删除"), text,
                    QMessageBox::Ok | QMessageBox::No, parent);
    box.setDefaultButton(QMessageBox::No);
    return run(box) == QMessageBox::Ok;
}

void notice(QWidget* parent, const QString& text) {
    QMessageBox box(QMessageBox::Information, QStringLiteral("提示"), text, QMessageBox::Ok,
                    parent);
    run(box);
}

} // namespace modalbox
