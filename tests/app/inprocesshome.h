#pragma once

// What a test program that runs the client inside itself (ZELNMessageApp, not the
// zeln_msg child of clientharness.h) sets up before the application object: a home and
// a runtime folder of its own, so it never meets another client, the offscreen
// platform, and the settings. Made in main before the application, so it outlives it.
#include "store/records.h"

#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <optional>
#include <string>

class InProcessHome {
public:
    // A key module that is not there: no key is ever read.
    static constexpr char kNoKeyModule[] = "/nonexistent/module.so";

    // A temporary home.
    InProcessHome();
    // The home ZELN_HOME names already (a token fixture's).
    struct KeepHome {};
    explicit InProcessHome(KeepHome);

    QString filePath(const QString& name) const;
    // The settings file: the service on a port nobody listens on and no fetch due
    // within a test, the key module given, then the lines given. False when it could
    // not be written.
    bool writeSettings(const QString& keyModule, const QStringList& lines = {}) const;

    // GNOME's notification schema as far as the client reads it, compiled into dir
    // (for GSETTINGS_SCHEMA_DIR). False when glib-compile-schemas fails.
    static bool compileBannerSchema(const QString& dir);
    // An unread public message stored in the client's file, with the row id it got.
    static MessagePtr storeUnreadMessage(const std::string& databasePath, const char* id);

private:
    std::optional<QTemporaryDir> ownHome_;
    QString home_;
    QTemporaryDir runtime_;
};
