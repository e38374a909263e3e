// Message content at its most hostile: each kind of content a hostile sender has tried,
// at the content bound, from the text to a laid-out pane (sanitised, imported and laid
// out at the pane's width) and to the one-line preview of a popup or notification.
// The goal for each is under 100 ms on the GUI thread.
#include "tests/ui/hostilecontent.h"
#include "ui/messagetextview.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

namespace {

void showAndLayOut(benchmark::State& state, const QString& content) {
    MessageTextView view;
    view.resize(275, 250);
    for (auto _ : state) {
        view.showContent(content);
        benchmark::DoNotOptimize(view.document()->documentLayout()->documentSize());
    }
}

void preview(benchmark::State& state, const QString& content) {
    for (auto _ : state)
        benchmark::DoNotOptimize(MessageTextView::plainPreview(content, 120));
}

void registerContentBenchmarks(const QString& localPicture) {
    for (const hostilecontent::Case& hostile : hostilecontent::cases(localPicture)) {
        const std::string name = hostile.name;
        benchmark::RegisterBenchmark(("BM_HostileContentShown/" + name).c_str(), showAndLayOut,
                                     hostile.content)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("BM_HostileContentPreview/" + name).c_str(), preview,
                                     hostile.content)
            ->Unit(benchmark::kMillisecond);
    }
}

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QTemporaryDir dir;
    registerContentBenchmarks(dir.filePath(QStringLiteral("secret.png")));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
