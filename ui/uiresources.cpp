#include "ui/uiresources.h"

#include <QtGlobal>

// Q_INIT_RESOURCE declares the registration functions, so it has to stand outside
// any namespace.
void initUiResources() {
    static const bool registered = [] {
        Q_INIT_RESOURCE(res);
        Q_INIT_RESOURCE(qt_translation);
        return true;
    }();
    Q_UNUSED(registered);
}
