#include "transform/text_measures.h"

#include <QString>
#include <QTextBoundaryFinder>

long characterCount(const std::string& text) {
    if (text.empty()) {
        return 0;
    }
    const QString string = QString::fromStdString(text);
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, string);
    long count = 0;
    while (finder.toNextBoundary() != -1) {
        ++count;
    }
    return count;
}

std::string textPreview(const std::string& text) {
    constexpr int kLimit = 20;
    // Twenty user-perceived characters fit in far fewer bytes than this
    // unless they carry long runs of combining marks; only that much is
    // decoded, however long the answer.
    constexpr std::size_t kEnoughBytes = 4096;
    const bool cut = text.size() > kEnoughBytes;
    QString head =
        QString::fromUtf8(text.data(), static_cast<qsizetype>(cut ? kEnoughBytes : text.size()));
    head.replace(QChar('\n'), QChar(' '));
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, head);
    qsizetype end = 0;
    int characters = 0;
    for (qsizetype at = finder.toNextBoundary(); at != -1; at = finder.toNextBoundary()) {
        if (characters == kLimit) {
            return head.left(end).toStdString() + "…";
        }
        end = at;
        ++characters;
    }
    // The whole head fits; a cut one still had more behind it.
    return cut ? head.left(end).toStdString() + "…" : head.toStdString();
}
