#pragma once

#include <QString>
#include <mutex>
#include <string>

// The process-wide configuration: the INI file's section "main", the working
// (database) folder and the log folder. Written during start-up on the GUI thread,
// read afterwards from any thread.
class AppConfig {
public:
    static AppConfig& instance();

    // Resolves the folders (creating them when missing), makes the working folder
    // the current directory and reads the INI file. Every step that fails leaves its
    // field as it was. Returns 0.
    int load();
    // Writes client_id to the user's INI file, keeping everything else in it.
    void save();

    // Folder of the database, with a trailing separator.
    const std::string& getAppWorkingDir() const { return workingDir_; }
    // Folder of the log file, without a trailing separator.
    const std::string& getLogFolder() const { return logFolder_; }
    const std::string& getServerEndpoint() const { return endpoint_; }
    const std::string& getClientId() const { return clientId_; }
    bool getDebug() const { return debug_; }
    const std::string& getRequstTime() const { return requestTime_; }
    void setClientId(const std::string& id) { clientId_ = id; }

    // Settings of this client beyond the original four; read, never written.
    // Pass phrase of the database codec, as hex digits (db_key).
    const std::string& getDbKeyHex() const { return dbKeyHex_; }
    // PKCS#11 module that reaches the crypto keys (pkcs11_module).
    const std::string& getPkcs11Module() const { return pkcs11Module_; }
    // Extra trusted CA certificate file for https endpoints (ca_file); empty: none.
    const std::string& getCaFile() const { return caFile_; }
    // The administrator's proxy (proxy): a proxy URL for every call, "direct" for
    // none; empty: the environment's, else the desktop's.
    const std::string& getProxy() const { return proxy_; }
    // The most seconds one call to the message service may take, all reads and
    // writes together (call_deadline); a value that is not a positive number reads
    // as the default.
    int getCallDeadline() const { return callDeadline_; }
    // How unread messages are announced (notify_style): auto, popup or desktop.
    enum NotifyStyle { NotifyAuto, NotifyPopup, NotifyDesktop };
    NotifyStyle getNotifyStyle() const { return notifyStyle_; }
    // The notify_style text when it names no style (read as auto); empty otherwise.
    const std::string& getUnknownNotifyStyle() const { return unknownNotifyStyle_; }
    // Whether the client takes its desktop-wide hot keys (hot_keys; only "false"
    // turns them off).
    bool getHotKeys() const { return hotKeys_; }
    // Days an expired message is kept before it is removed from the file
    // (expired_retention_days); 0, the default, keeps every message for ever. Anything
    // but a positive number reads as 0, so that nothing is deleted unless asked.
    int getExpiredRetentionDays() const { return expiredRetentionDays_; }
    // First wait before a failed fetch is tried again, in milliseconds
    // (retry_base_ms, left out of the documented settings: tests shorten it).
    int getRetryBaseMs() const { return retryBaseMs_; }
    // The bounds after which a report the service keeps refusing is set aside
    // (refused_aside_tries, refused_aside_s; left out of the documented settings like
    // retry_base_ms); 0: the outbox's own.
    int getRefusedAsideTries() const { return refusedAsideTries_; }
    int getRefusedAsideSeconds() const { return refusedAsideSeconds_; }

    // Path of the user's INI file.
    QString iniPath() const;

    // The defaults of the table of settings.
    static constexpr const char* kDefaultEndpoint =
        "http://127.0.0.1:8080/mps/services/roroDuvovoVerizov";
    static constexpr const char* kDefaultRequestTime = "30";
    static constexpr const char* kDefaultDbKeyHex =
        "51f018184e52abc546c3a030f4dcfc4024a2e089fc30c82cc8abc368cbee";
    static constexpr const char* kDefaultPkcs11Module = "p11-kit-proxy.so";
    static constexpr int kDefaultCallDeadline = 60;
    static constexpr int kDefaultRetryBaseMs = 30000;
    // GetPrivateProfileString kept at most this many characters of a value.
    static constexpr int kMaxValueLength = 254;

private:
    AppConfig() = default;
    void readNotifyStyle(const std::string& text);

    std::string workingDir_;
    std::string logFolder_;
    std::string endpoint_;
    std::string clientId_;
    bool debug_ = false;
    std::string requestTime_ = "1200";
    std::string dbKeyHex_ = kDefaultDbKeyHex;
    std::string pkcs11Module_ = kDefaultPkcs11Module;
    std::string caFile_;
    std::string proxy_;
    int callDeadline_ = kDefaultCallDeadline;
    NotifyStyle notifyStyle_ = NotifyAuto;
    std::string unknownNotifyStyle_;
    bool hotKeys_ = true;
    int retryBaseMs_ = kDefaultRetryBaseMs;
    int refusedAsideTries_ = 0;
    int refusedAsideSeconds_ = 0;
    int expiredRetentionDays_ = 0;
};

// Builds the log file's path in the log folder (the only data-file source the client
// uses). Leaves out unchanged when the log folder is unknown.
void appDataFile(std::string& out, const char* fileName);

// A new client id: the upper-case hex SHA-1 of the machine identity texts, or a GUID
// text when none can be read.
std::string makeClientId();
// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX", upper case.
std::string makeGuidText();
// Two upper-case hex digits per byte.
std::string toHexText(const unsigned char* bytes, size_t count);
