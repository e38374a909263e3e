#include "ui/viewmanager.h"

#include "ui/baseview.h"

ViewManager* ViewManager::instance() {
    // Never deleted: views may close while the process winds down, after static
    // objects would already be gone.
    static ViewManager* const manager = new ViewManager;
    return manager;
}

BaseView* ViewManager::createView(QWidget* content, const QString& viewName) {
    auto* view = new BaseView(content, viewName);
    connect(view, &BaseView::sigClose, this, &ViewManager::slotViewClosed);
    return view;
}

void ViewManager::slotViewClosed() {
    if (QObject* view = sender())
        view->deleteLater();
}
