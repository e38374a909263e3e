#pragma once

#include <QObject>

typedef struct _GSettings GSettings;

// GNOME's do not disturb: its notification settings with banners switched off
// (org.gnome.desktop.notifications show-banners), read and watched through GSettings.
// Where the desktop has no such setting, or GIO cannot be loaded, it never holds
// anything back. GIO is loaded when the first one is made and stays. GSettings tells
// of changes through GLib's main loop, which is Qt's event loop on Linux (unless
// QT_NO_GLIB is set).
class BannerSetting : public QObject {
    Q_OBJECT

public:
    explicit BannerSetting(QObject* parent = nullptr);
    ~BannerSetting() override;

    // The setting exists on this machine and is watched.
    bool isWatching() const { return settings_ != nullptr; }
    bool bannersOff() const { return bannersOff_; }

Q_SIGNALS:
    void sigBannersOffChanged(bool off);

private:
    static void onChanged(GSettings* settings, const char* key, void* self);
    void reread();

    GSettings* settings_ = nullptr;
    unsigned long handler_ = 0;
    bool bannersOff_ = false;
};
