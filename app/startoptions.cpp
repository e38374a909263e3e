/*
 * Handles the informational and invalid options of the command line before anything else starts.
 * runInfoOption answers --version, --help or -h in argv[1] by printing to standard output.
 * rejectUnknownOption scans every argument for a dash-led one that holds none of the start words.
 * The help text is the usage block with the channel command range filled in, followed by a table
 * of file paths resolved through the platform and store modules at the moment it is printed.
 */
#include "app/startoptions.h"

#include "platform/commandchannel.h"
#include "platform/paths.h"
#include "store/messagestore.h"

#include <QStringList>
#include <cstdio>
#include <cstring>

namespace {

// helpText fills the %1 and %2 of the --post line with the first and last channel command numbers;
// the text ends on the Files heading so that the rows of fileRows follow right under it.
constexpr auto kUsage = R"(Usage: zeln_msg [WORD [runend_exit]]
       zeln_msg --post N [lParam]
       zeln_msg --help | --version

Receives the messages a certificate authority pushes to the holders of its
certificates, keeps them in an encrypted database and announces them. It runs in the
tray; a second start while it runs ends at once.

Start words (the first argument counts as the first of them it contains):
  (none)                show the popup when unread messages wait, then read the key
  show_main_view        open the messages
  req_pub_msg           fetch the public messages
  req_all_msg           fetch the messages of all known certificates
  req_latest_user_msg   read the plugged-in key and fetch its holder's messages
  runend_exit           as the second word after req_*: end after the fetch,
                        exit code 0 when it brought nothing new, 3 when it
                        failed; something new keeps the client running

Exit codes: 1 when a client runs already (the start word is handed to it),
4 for an option other than these, 5 when no display can be opened (neither
WAYLAND_DISPLAY nor DISPLAY set, or no Qt platform could start: on Wayland without
XWayland the package qt6-wayland is needed), -1 or -2 after a failure the log
explains.

Displays: on a Wayland session with XWayland the client uses X11, where the popup
rises in the bottom-right corner and stays on top; then Wayland, then X11 is tried
(QT_QPA_PLATFORM chooses by hand). notify_style=auto announces through the desktop
notification on Wayland; with notify_style=popup on Wayland the compositor places
the popup, not in the corner (the log says so once).

Commands to the running client:
  --post N [lParam]     hand command N (%1-%2) to the running client; exit code
                        0 taken, 2 not a command, 3 not delivered
                        1225 open the messages, 1228 read the key again,
                        1226/1227 the certificate client started / stopped,
                        1229/1230/1231 fetch public / all / the key's messages,
                        1232 with lParam 0 quit, 1 fetch now, 3 open, 4 close windows

Owed to the service: receipts of stored messages, reads, ignores and the answers
to the popup. They wait in the database until the service has answered them, and
are sent at start-up, after each answered fetch, after waking and when the network
returns, after each new report, and after a failed send on the fetch retry
schedule; so they survive a crash or an end while the service is down.

Files (ZELN_HOME=FOLDER puts the settings, database and log into FOLDER):
)";

// Every word an argument may carry; "runend_exit" as the second.
constexpr const char* kWords[] = {"show_main_view", "req_pub_msg", "req_all_msg",
                                  "req_latest_user_msg", "runend_exit"};

// Matching is by substring, so a dash-led argument that contains a word anywhere, such as
// --req_pub_msg, counts as known; an empty argument stops at its terminator and is never taken for
// an option.
bool isUnknownOption(const char* argument) {
    if (argument[0] != '-')
        return false;
    for (const char* word : kWords) {
        if (std::strstr(argument, word))
            return false;
    }
    return true;
}

// An empty path becomes, for example, "none (ZELN_HOME is set)", so no row of the table is left
// without a value.
QString orNone(const QString& path, const char* why) {
    return path.isEmpty() ? QStringLiteral("none (%1)").arg(QLatin1String(why)) : path;
}

QString fileRows() {
    const QString noAdmin = orNone(platform::systemConfigFile(), "ZELN_HOME is set");
    const QString socket = orNone(CommandChannel::socketPath(), "no private runtime folder");
    const QList<std::pair<const char*, QString>> rows = {
        {"settings", platform::userConfigFile()},
        {"administrator settings", noAdmin},
        {"database",
         platform::dataDir() + QLatin1Char('/') + QLatin1String(MessageStore::kFileName)},
        {"log", platform::logDir() + QStringLiteral("/zeln_msg.log")},
        {"command socket", socket},
    };
    QString text;
    // Each label is padded to 24 characters after a two-space indent, so for "log" the path starts
    // at column 27; leftJustified pads and never truncates, and the longest label, "administrator
    // settings", fits within the padding.
    for (const auto& [what, path] : rows)
        text += QStringLiteral("  ") + QString::fromLatin1(what).leftJustified(24) + path +
                QLatin1Char('\n');
    return text;
}

void print(const QString& text) {
    // Converted to the locale's encoding and flushed at once, so the text is written out before
    // the process ends with the returned code.
    std::fputs(text.toLocal8Bit().constData(), stdout);
    std::fflush(stdout);
}

} // namespace

QString versionText() {
    // ZELN_VERSION is joined to the literal at compile time, so nothing is formatted at run time.
    return QStringLiteral("zeln_msg " ZELN_VERSION);
}

QString helpText() {
    return QString::fromUtf8(kUsage).arg(kFirstChannelCommand).arg(kLastChannelCommand) +
           fileRows();
}

// Only argv[1] is examined; a --help or --version in a later position is not answered here.
std::optional<int> runInfoOption(int argc, const char* const* argv) {
    if (argc < 2)
        return std::nullopt;
    const char* option = argv[1];
    if (std::strcmp(option, "--version") == 0) {
        print(versionText() + QLatin1Char('\n'));
        return 0;
    }
    if (std::strcmp(option, "--help") == 0 || std::strcmp(option, "-h") == 0) {
        print(helpText());
        return 0;
    }
    return std::nullopt;
}

std::optional<int> rejectUnknownOption(int argc, const char* const* argv) {
    // argv[0], the program name, is skipped; the scan stops at the first unknown argument, which
    // is the only one reported.
    for (int i = 1; i < argc; ++i) {
        if (isUnknownOption(argv[i])) {
            std::fprintf(stderr, "zeln_msg: unknown option %s (zeln_msg --help lists them)\n",
                         argv[i]);
            return kExitUnknownOption;
        }
    }
    return std::nullopt;
}
