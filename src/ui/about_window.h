#pragma once

#include <QString>
#include <QWidget>

// A small fixed window: the application's icon, "QuilloAI", its version, a
// one-line description and the author line.
class AboutWindow : public QWidget {
    Q_OBJECT

public:
    static constexpr int kWidth = 360;
    static constexpr int kHeight = 280;

    // `version`: the build's version; "1.0" when empty.
    explicit AboutWindow(const QString& version, QWidget* parent = nullptr);

    QString versionText() const { return versionText_; }

private:
    QString versionText_;
};
