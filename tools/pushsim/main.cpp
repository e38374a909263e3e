// zeln_pushsim: a stand-in for the message push service roroDuvovoVerizov, for the
// tests, the demo run and the benchmarks. See --help.

#include "tools/pushsim/pushsimulator.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <csignal>
#include <cstdio>

namespace {

// Fills options from the command line. It returns false only for numbers that do not parse or are
// out of range; --help and unknown options are handled by parser.process.
bool parseOptions(const QCoreApplication& app, SimulatorOptions& options) {
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Simulates the message push service: answers queryMessage from a JSON file or "
        "folder of messages per trust id and records every request as a JSON line."));
    parser.addHelpOption();
    const QCommandLineOption port({QStringLiteral("p"), QStringLiteral("port")},
                                  QStringLiteral("Port to listen on; 0 picks a free one."),
                                  QStringLiteral("port"), QStringLiteral("8080"));
    const QCommandLineOption listen(QStringLiteral("listen"),
                                    QStringLiteral("Address to listen on (default 127.0.0.1)."),
                                    QStringLiteral("address"), QStringLiteral("127.0.0.1"));
    // With no default, an absent --messages leaves messagesPath empty, so no file is read and each
    // query is answered with no messages.
    const QCommandLineOption messages({QStringLiteral("m"), QStringLiteral("messages")},
                                      QStringLiteral("JSON file, or folder of *.json files, of "
                                                     "messages per trust id (\"0\": public)."),
                                      QStringLiteral("path"));
    // "-" and an empty value both send the record to standard output; any other name is opened for
    // appending.
    const QCommandLineOption record({QStringLiteral("r"), QStringLiteral("record")},
                                    QStringLiteral("Append the requests to this file; "
                                                   "- for standard output (default)."),
                                    QStringLiteral("file"), QStringLiteral("-"));
    const QCommandLineOption https(QStringLiteral("https"),
                                   QStringLiteral("Serve https with this PEM file holding "
                                                  "the private key and certificate chain."),
                                   QStringLiteral("pem"));
    // Whether the option was given is kept apart from its text, so --fault "" still turns faults
    // on, with no fault string.
    const QCommandLineOption fault(QStringLiteral("fault"),
                                   QStringLiteral("Answer every call with a SOAP fault with "
                                                  "this fault string (empty: none)."),
                                   QStringLiteral("text"));
    const QCommandLineOption soap12(QStringLiteral("soap12"),
                                    QStringLiteral("Answer in a SOAP 1.2 envelope."));
    const QCommandLineOption delay(QStringLiteral("delay"),
                                   QStringLiteral("Wait this long before answering."),
                                   QStringLiteral("ms"), QStringLiteral("0"));
    const QCommandLineOption silent(QStringLiteral("silent"),
                                    QStringLiteral("Read the request but never answer."));
    const QCommandLineOption htmlPage(QStringLiteral("html-page"),
                                      QStringLiteral("Answer with an HTML page and this HTTP "
                                                     "status instead of the answer."),
                                      QStringLiteral("status"));
    const QCommandLineOption truncate(QStringLiteral("truncate"),
                                      QStringLiteral("Cut the HTTP answer off halfway through "
                                                     "its body."));
    const QCommandLineOption malformed(QStringLiteral("malformed"),
                                       QStringLiteral("Spoil the answer's XML in the middle."));
    const QCommandLineOption truncateDocument(
        QStringLiteral("truncate-document"),
        QStringLiteral("Cut the answer document inside the envelope in half."));
    const QCommandLineOption refuse(
        QStringLiteral("refuse"),
        QStringLiteral("Answer setStatus and setUserAction with a result that refuses the "
                       "report, carrying this text."),
        QStringLiteral("text"));
    // -1, or any negative count, breaks every call; 0 breaks none; N breaks the first N that pass
    // the --faulty-operation filter.
    const QCommandLineOption faultyCalls(
        QStringLiteral("faulty-calls"),
        QStringLiteral("Apply the answer options (all but --soap12) to the first N calls "
                       "only; later calls are answered as asked."),
        QStringLiteral("N"), QStringLiteral("-1"));
    // Empty by default, which lets calls of every operation count as faulty.
    const QCommandLineOption faultyOperation(
        QStringLiteral("faulty-operation"),
        QStringLiteral("Apply the answer options to calls of this operation only."),
        QStringLiteral("name"));
    parser.addOptions({port, listen, messages, record, https, fault, soap12, delay, silent,
                       htmlPage, truncate, malformed, truncateDocument, refuse, faultyCalls,
                       faultyOperation});
    // Prints help and ends the process for --help, and ends it with an error for unknown options
    // or missing values.
    parser.process(app);

    bool portOk = false;
    bool delayOk = false;
    // Starts true because --html-page is parsed only when given; otherwise htmlStatus keeps the
    // value SimulatorOptions starts with.
    bool statusOk = true;
    bool callsOk = false;
    options.port = parser.value(port).toInt(&portOk);
    options.delayMs = parser.value(delay).toInt(&delayOk);
    if (parser.isSet(htmlPage))
        options.htmlStatus = parser.value(htmlPage).toInt(&statusOk);
    options.faultyCalls = parser.value(faultyCalls).toInt(&callsOk);
    // E.g. --port 70000, --delay -5 or --html-page 1000 are all refused here, before anything is
    // opened or bound.
    if (!portOk || options.port < 0 || options.port > 65535 || !delayOk || options.delayMs < 0 ||
        !statusOk || options.htmlStatus < 0 || options.htmlStatus > 999 || !callsOk) {
        std::fprintf(stderr, "zeln_pushsim: bad --port, --delay, --html-page or --faulty-calls\n");
        return false;
    }
    options.listenAddress = parser.value(listen);
    options.messagesPath = parser.value(messages);
    options.recordPath = parser.value(record);
    options.tlsPemFile = parser.value(https);
    // As with fault, refuse is taken from whether the option was given and refusal from its text,
    // which may be empty.
    options.fault = parser.isSet(fault);
    options.faultString = parser.value(fault);
    options.soap12 = parser.isSet(soap12);
    options.silent = parser.isSet(silent);
    options.truncate = parser.isSet(truncate);
    options.malformed = parser.isSet(malformed);
    options.truncateDocument = parser.isSet(truncateDocument);
    options.refuse = parser.isSet(refuse);
    options.refusal = parser.value(refuse);
    options.faultyOperation = parser.value(faultyOperation);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("zeln_pushsim"));
    // A client that hangs up while we write must not end the simulator.
    std::signal(SIGPIPE, SIG_IGN);

    SimulatorOptions options;
    // Exit code 2 for bad options, against 1 for a start-up failure below.
    if (!parseOptions(app, options))
        return 2;
    PushSimulator simulator(options);
    QString error;
    if (!simulator.start(error)) {
        std::fprintf(stderr, "zeln_pushsim: %s\n", error.toLocal8Bit().constData());
        return 1;
    }
    // Printed only after start, so the URL carries the port really bound even when --port was 0.
    std::printf("Listening on %s\n", simulator.url().toLocal8Bit().constData());
    // Flushed at once because serveForever never returns, and a reader of a piped stdout would
    // otherwise wait for the buffer.
    std::fflush(stdout);
    simulator.serveForever();
    return 0;
}
