#include "platform/desktop/bannersetting.h"

#include <gio/gio.h>

namespace {

constexpr const char* kSchema = "org.gnome.desktop.notifications";
constexpr const char* kKey = "show-banners";

// g_settings_new() ends the process on a schema it cannot find, and reading a key of
// another type does too: both are looked at first.
bool settingPresent() {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (!source)
        return false;
    GSettingsSchema* schema = g_settings_schema_source_lookup(source, kSchema, TRUE);
    if (!schema)
        return false;
    bool present = false;
    if (g_settings_schema_has_key(schema, kKey)) {
        GSettingsSchemaKey* key = g_settings_schema_get_key(schema, kKey);
        present =
            g_variant_type_equal(g_settings_schema_key_get_value_type(key), G_VARIANT_TYPE_BOOLEAN);
        g_settings_schema_key_unref(key);
    }
    g_settings_schema_unref(schema);
    return present;
}

} // namespace

BannerSetting::BannerSetting(QObject* parent) : QObject(parent) {
    if (!settingPresent())
        return;
    settings_ = g_settings_new(kSchema);
    const QByteArray signal = QByteArray("changed::") + kKey;
    handler_ = g_signal_connect(settings_, signal.constData(),
                                G_CALLBACK(&BannerSetting::onChanged), this);
    // GSettings tells only of keys read since the handler was connected.
    bannersOff_ = !g_settings_get_boolean(settings_, kKey);
}

BannerSetting::~BannerSetting() {
    if (!settings_)
        return;
    g_signal_handler_disconnect(settings_, handler_);
    g_object_unref(settings_);
}

void BannerSetting::onChanged(GSettings*, const char*, void* self) {
    static_cast<BannerSetting*>(self)->reread();
}

void BannerSetting::reread() {
    const bool off = !g_settings_get_boolean(settings_, kKey);
    if (off == bannersOff_)
        return;
    bannersOff_ = off;
    Q_EMIT sigBannersOffChanged(off);
}
