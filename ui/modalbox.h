#pragma once

#include <QMessageBox>
#include <QString>
#include <functional>

class QWidget;

// The questions and notices of the windows. None blocks: a box opens, the call
// returns, and the answer arrives later through a handler. A nested event loop would
// let a command close the window under the box, deleting both from inside the loop.
namespace modalbox {

// Gets every box once it is set up, in place of showing it; may answer it at once or
// later (QDialog::done). For tests, which answer without a window system.
using StandIn = std::function<void(QMessageBox&)>;
// Installs a stand-in; an empty one shows the boxes again. Returns the one replaced.
StandIn setStandIn(StandIn standIn);

// The button the box was answered with, a QMessageBox::StandardButton.
using Answered = std::function<void(int)>;

// Opens box, a new one owned by a window, modal to that window, and deletes it once
// answered. answered runs once on the answer, and never once the window is gone:
// closing the window takes the box with it, unanswered.
void open(QMessageBox* box, Answered answered);

// "确认删除" with OK and No, No as default; confirmed runs only when OK was pressed.
void confirmDeletion(QWidget* parent, const QString& text, std::function<void()> confirmed);
// "提示" with an OK button.
void notice(QWidget* parent, const QString& text);

} // namespace modalbox
