#pragma once

#include <QMessageBox>
#include <QString>
#include <functional>

class QWidget;

// The questions and notices of the management windows go through here, so that a
// test can answer a box without spinning a nested event loop of its own.
namespace modalbox {

// Answers a fully set-up box and returns the button pressed.
using Runner = std::function<int(QMessageBox&)>;

// Shows the box modally (QMessageBox::exec) unless a runner is installed.
int run(QMessageBox& box);
// Installs a runner; an empty one restores exec(). Returns the one it replaces.
Runner setRunner(Runner runner);

// "确认删除" with OK and No, No as default; true only when OK was pressed.
bool confirmDeletion(QWidget* parent, const QString& text);
// "提示" with an OK button.
void notice(QWidget* parent, const QString& text);

} // namespace modalbox
