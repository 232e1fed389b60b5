#include "transform/keystrokes.h"

#include "core/log.h"

#include <QString>
#include <QTextBoundaryFinder>

#include <algorithm>
#include <cmath>

namespace {
constexpr int kPollMs = 10;
}

bool waitForPasteboardChange(platform::DesktopServices& desktop, std::int64_t baseline,
                             int timeoutMs) {
    log("Ожидание изменения буфера обмена");
    const double deadline = desktop.now() + timeoutMs / 1000.0;
    for (;;) {
        const double now = desktop.now();
        if (now >= deadline) {
            break;
        }
        if (desktop.changeCount() != baseline) {
            return true;
        }
        const int remainingMs = static_cast<int>(std::ceil((deadline - now) * 1000.0));
        desktop.sleepUntilClipboardEvent(std::min(kPollMs, remainingMs));
    }
    log("Ожидание изменения буфера обмена: таймаут");
    return false;
}

bool copySelection(platform::DesktopServices& desktop, int timeoutMs) {
    const std::int64_t baseline = desktop.changeCount();
    log("Эмуляция копирования");
    desktop.postKey(platform::KeyCode::C, platform::KeyFlag::Command);
    return waitForPasteboardChange(desktop, baseline, timeoutMs);
}

namespace {

// The positions where user-perceived characters start, and the end.
std::vector<qsizetype> graphemeBoundaries(const QString& text) {
    std::vector<qsizetype> boundaries;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    for (qsizetype at = finder.toNextBoundary(); at != -1; at = finder.toNextBoundary()) {
        boundaries.push_back(at);
    }
    return boundaries;
}

}  // namespace

long characterCount(const std::string& text) {
    if (text.empty()) {
        return 0;
    }
    return static_cast<long>(graphemeBoundaries(QString::fromStdString(text)).size());
}

std::string textPreview(const std::string& text) {
    QString oneLine = QString::fromStdString(text);
    oneLine.replace(QChar('\n'), QChar(' '));
    constexpr std::size_t kLimit = 20;
    const std::vector<qsizetype> boundaries = graphemeBoundaries(oneLine);
    if (boundaries.size() <= kLimit) {
        return oneLine.toStdString();
    }
    return oneLine.left(boundaries[kLimit - 1]).toStdString() + "…";
}
