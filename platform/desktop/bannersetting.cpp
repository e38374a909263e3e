#include "platform/desktop/bannersetting.h"

#include "base/logging.h"

#include <dlfcn.h>
#include <gio/gio.h>
#include <optional>

namespace {

constexpr const char* kSchema = "org.gnome.desktop.notifications";
constexpr const char* kKey = "show-banners";
constexpr const char* kLibrary = "libgio-2.0.so.0";

// Every GLib function this file calls. GIO is looked up at run time, so that a start
// that never asks maps none of it nor what it pulls in (GObject, libmount, libblkid,
// libselinux, libffi); GLib's headers give the types, nothing of it is linked.
#define ZELN_GIO_FUNCTIONS(X)                                                                      \
    X(g_settings_schema_source_get_default)                                                        \
    X(g_settings_schema_source_lookup)                                                             \
    X(g_settings_schema_has_key)                                                                   \
    X(g_settings_schema_get_key)                                                                   \
    X(g_settings_schema_key_get_value_type)                                                        \
    X(g_settings_schema_key_unref)                                                                 \
    X(g_settings_schema_unref)                                                                     \
    X(g_variant_type_equal)                                                                        \
    X(g_settings_new)                                                                              \
    X(g_settings_get_boolean)                                                                      \
    X(g_signal_connect_data)                                                                       \
    X(g_signal_handler_disconnect)                                                                 \
    X(g_object_unref)

struct Gio {
#define ZELN_GIO_MEMBER(name) decltype(&::name) name = nullptr;
    ZELN_GIO_FUNCTIONS(ZELN_GIO_MEMBER)
#undef ZELN_GIO_MEMBER
};

template <typename Function>
bool resolve(void* library, const char* name, Function& function) {
    function = reinterpret_cast<Function>(::dlsym(library, name));
    if (!function)
        LOG_ERR_LINE("GIO not available (%s has no %s): GNOME's banner setting is not read\n",
                     kLibrary, name);
    return function != nullptr;
}

// The GObject and GLib functions are found through GIO's handle, which reaches the
// libraries it depends on. Stops at the first one missing.
bool resolveAll(void* library, Gio& gio) {
#define ZELN_GIO_RESOLVE(name) &&resolve(library, #name, gio.name)
    return true ZELN_GIO_FUNCTIONS(ZELN_GIO_RESOLVE);
#undef ZELN_GIO_RESOLVE
}

// By soname alone, found where the dynamic linker finds the libraries it links. Never
// closed: GObject's types cannot be unregistered once GIO has made them, and a settings
// object may outlive any owner we could give the handle.
std::optional<Gio> load() {
    void* library = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        LOG_ERR_LINE("GIO not available (%s): GNOME's banner setting is not read\n", ::dlerror());
        return std::nullopt;
    }
    Gio gio;
    if (!resolveAll(library, gio))
        return std::nullopt;
    return gio;
}

// Loaded at the first question, once for the process: most starts never ask.
const Gio* gio() {
    static const std::optional<Gio> loaded = load();
    return loaded ? &*loaded : nullptr;
}

// g_settings_new() ends the process on a schema it cannot find, and reading a key of
// another type does too: both are looked at first.
bool settingPresent(const Gio& gio) {
    GSettingsSchemaSource* source = gio.g_settings_schema_source_get_default();
    if (!source)
        return false;
    GSettingsSchema* schema = gio.g_settings_schema_source_lookup(source, kSchema, TRUE);
    if (!schema)
        return false;
    bool present = false;
    if (gio.g_settings_schema_has_key(schema, kKey)) {
        GSettingsSchemaKey* key = gio.g_settings_schema_get_key(schema, kKey);
        present = gio.g_variant_type_equal(gio.g_settings_schema_key_get_value_type(key),
                                           G_VARIANT_TYPE_BOOLEAN);
        gio.g_settings_schema_key_unref(key);
    }
    gio.g_settings_schema_unref(schema);
    return present;
}

} // namespace

BannerSetting::BannerSetting(QObject* parent) : QObject(parent) {
    const Gio* gio = ::gio();
    if (!gio || !settingPresent(*gio))
        return;
    settings_ = gio->g_settings_new(kSchema);
    const QByteArray signal = QByteArray("changed::") + kKey;
    handler_ = gio->g_signal_connect_data(settings_, signal.constData(),
                                          G_CALLBACK(&BannerSetting::onChanged), this, nullptr,
                                          GConnectFlags(0));
    // GSettings tells only of keys read since the handler was connected.
    bannersOff_ = !gio->g_settings_get_boolean(settings_, kKey);
}

BannerSetting::~BannerSetting() {
    if (!settings_)
        return;
    gio()->g_signal_handler_disconnect(settings_, handler_);
    gio()->g_object_unref(settings_);
}

void BannerSetting::onChanged(GSettings*, const char*, void* self) {
    static_cast<BannerSetting*>(self)->reread();
}

void BannerSetting::reread() {
    const bool off = !gio()->g_settings_get_boolean(settings_, kKey);
    if (off == bannersOff_)
        return;
    bannersOff_ = off;
    Q_EMIT sigBannersOffChanged(off);
}
