#pragma once

#include <QObject>
#include <QString>

class BaseView;
class QWidget;

// Creates the views and deletes each one after it closed. Holds no list of views:
// whether a view of a name is open is asked of the name lock (BaseView::isViewOpen).
class ViewManager : public QObject {
    Q_OBJECT

public:
    // The process-wide manager, created on first use on the GUI thread.
    static ViewManager* instance();

    // A hidden view around content, without parent; the caller sizes, titles and
    // shows it.
    BaseView* createView(QWidget* content, const QString& viewName);

public Q_SLOTS:
    void slotViewClosed();

private:
    ViewManager() = default;
};
