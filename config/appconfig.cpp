/*
 * Loads the client's settings into one process-wide AppConfig. load() creates the data and log
 * folders, makes the data folder the current directory, then reads each key through IniReader,
 * which prefers the user's INI file over the system one and falls back to a default. save() writes
 * back only client_id. The free helpers build paths in the log folder, uppercase hex text, and a
 * client id hashed from machine identity text, or a random GUID when none can be read.
 */
#include "config/appconfig.h"

#include "base/logging.h"
#include "base/textcodec.h"
#include "config/inifile.h"
#include "platform/paths.h"
#include "platform/sysinfo/system_info.h"

#include <QCryptographicHash>
#include <QFileInfo>
#include <QUuid>
#include <optional>

namespace {

constexpr auto kSection = "main";

std::mutex gInstanceLock;

std::optional<IniFile> openIni(const QString& path) {
    if (path.isEmpty())
        return std::nullopt;
    return IniFile(path);
}

class IniReader {
public:
    IniReader()
        : user_(openIni(platform::userConfigFile())),
          system_(openIni(platform::systemConfigFile())) {}

    // The user's value, else the administrator's, else the default; cut to the
    // length the client always kept.
    std::string read(const char* key, const char* defaultValue) const {
        const QString section = QLatin1String(kSection);
        const QString name = QLatin1String(key);
        // Lookup order, for example: the user file lacks the key but the system file has it, so
        // the system value wins; if neither has it, the default is used; the result is cut to
        // kMaxValueLength QString characters before narrowing.
        std::optional<QString> text = user_ ? user_->value(section, name) : std::nullopt;
        if (!text && system_)
            text = system_->value(section, name);
        return textcodec::toNarrow(
            text.value_or(QString::fromUtf8(defaultValue)).left(AppConfig::kMaxValueLength));
    }

private:
    std::optional<IniFile> user_;
    std::optional<IniFile> system_;
};

// A positive whole number of seconds, else the default.
int readSeconds(const std::string& text, int defaultValue) {
    bool ok = false;
    const int value = QString::fromStdString(text).trimmed().toInt(&ok);
    // Surrounding spaces are trimmed, so " 30 " gives 30, while "0", "-5", "abc" or an empty
    // string give the default.
    return ok && value > 0 ? value : defaultValue;
}

std::string withTrailingSlash(const QString& dir) {
    return textcodec::toNarrow(dir.endsWith(QLatin1Char('/')) ? dir : dir + QLatin1Char('/'));
}

} // namespace

AppConfig& AppConfig::instance() {
    static AppConfig* config = nullptr;
    // The lock serialises the first construction, so concurrent callers all receive the same
    // instance.
    std::lock_guard guard(gInstanceLock);
    if (!config)
        config = new AppConfig(); // lives until the process exits
    return *config;
}

QString AppConfig::iniPath() const {
    return platform::userConfigFile();
}

int AppConfig::load() {
    // If the data folder cannot be made, workingDir_ keeps its previous value and the current
    // directory is still set from it.
    if (const QString data = platform::dataDir(); platform::ensureDir(data))
        workingDir_ = withTrailingSlash(data);
    // The database is opened by its relative name from here on.
    platform::setCurrentDir(textcodec::fromNarrow(workingDir_));
    // Without its folder every log line would be lost without a word.
    if (const QString logs = platform::logDir(); platform::ensureDir(logs))
        logFolder_ = textcodec::toNarrow(logs);

    const IniReader ini;
    // Only the exact text "true" enables debug, while hot_keys stays on unless the text is exactly
    // "false".
    debug_ = ini.read("debug", "false") == "true";
    endpoint_ = ini.read("endpoint", kDefaultEndpoint);
    clientId_ = ini.read("client_id", "");
    requestTime_ = ini.read("request_time", kDefaultRequestTime);
    dbKeyHex_ = ini.read("db_key", kDefaultDbKeyHex);
    pkcs11Module_ = ini.read("pkcs11_module", kDefaultPkcs11Module);
    caFile_ = ini.read("ca_file", "");
    proxy_ = ini.read("proxy", "");
    callDeadline_ = readSeconds(ini.read("call_deadline", ""), kDefaultCallDeadline);
    readNotifyStyle(ini.read("notify_style", "auto"));
    hotKeys_ = ini.read("hot_keys", "true") != "false";
    retryBaseMs_ = readSeconds(ini.read("retry_base_ms", ""), kDefaultRetryBaseMs);
    // These three keys and expired_retention_days default to 0, so an unset or non-positive value
    // yields 0.
    refusedAsideTries_ = readSeconds(ini.read("refused_aside_tries", ""), 0);
    refusedAsideSeconds_ = readSeconds(ini.read("refused_aside_s", ""), 0);
    expiredRetentionDays_ = readSeconds(ini.read("expired_retention_days", ""), 0);
    return 0;
}

void AppConfig::readNotifyStyle(const std::string& text) {
    // Cleared first so that a reload with a valid style drops a name reported earlier.
    unknownNotifyStyle_.clear();
    if (text == "popup") {
        notifyStyle_ = NotifyPopup;
    } else if (text == "desktop") {
        notifyStyle_ = NotifyDesktop;
    } else {
        notifyStyle_ = NotifyAuto;
        // A non-empty name other than "auto" still selects NotifyAuto, but is kept so it can be
        // reported.
        if (!text.empty() && text != "auto")
            unknownNotifyStyle_ = text;
    }
}

void AppConfig::save() {
    const QString path = iniPath();
    platform::ensureDir(QFileInfo(path).absolutePath());
    IniFile ini(path);
    // Only the key the client makes itself: the other values may have come from the
    // administrator's file, and a copy here would hide every later central change.
    ini.setValue(QLatin1String(kSection), QStringLiteral("client_id"),
                 textcodec::fromNarrow(clientId_));
    const bool saved = ini.save();
    // Logs 0 when the file was written and 1 when it was not.
    logRaw("%s = %u\n", "IniFile::save()", saved ? 0u : 1u);
}

void appDataFile(std::string& out, const char* fileName) {
    const std::string& folder = AppConfig::instance().getLogFolder();
    // With no log folder, out is left untouched; with a null fileName, out is the folder plus a
    // slash.
    if (folder.empty())
        return;
    out = folder + "/";
    if (fileName)
        out += fileName;
}

std::string toHexText(const unsigned char* bytes, size_t count) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(count * 2);
    for (size_t i = 0; i < count; ++i) {
        // High nibble first, so the byte 0x3A becomes "3A".
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 0x0f];
    }
    return text;
}

std::string makeGuidText() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString();
}

std::string makeClientId() {
    QByteArray accumulated;
    bool anyRead = false;
    // Identity texts for selectors 2 and 3 are concatenated, and a read is included only when its
    // call returns 0.
    for (int selector : {2, 3}) {
        QByteArray text;
        if (platform::machineIdentityText(selector, text) == 0) {
            accumulated += text;
            anyRead = true;
        }
    }
    if (!anyRead)
        return makeGuidText();
    // A SHA-1 digest has 20 bytes, so the id is 40 uppercase hex digits.
    const QByteArray digest = QCryptographicHash::hash(accumulated, QCryptographicHash::Sha1);
    return toHexText(reinterpret_cast<const unsigned char*>(digest.constData()),
                     static_cast<size_t>(digest.size()));
}
