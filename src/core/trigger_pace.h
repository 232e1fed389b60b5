#pragma once

#include <QObject>
#include <QString>

#include <deque>
#include <functional>
#include <optional>

// Lets the triggers handed over the socket ("--run N", "--menu") through at
// the pace a person presses keys. One waits at most: a trigger that arrives
// while another waits to be run replaces it, so lines that come together run
// once. More than kPerSecond within a second is no person: the rest of such
// a burst is dropped (dropped lines count too, so a flood stays dropped until
// it pauses for a second), with one log line per burst.
class TriggerPace : public QObject {
    Q_OBJECT

public:
    static constexpr int kPerSecond = 5;
    // Seconds from any fixed origin.
    using Clock = std::function<double()>;

    explicit TriggerPace(Clock now = {}, QObject* parent = nullptr);

    void offer(const QString& trigger);

signals:
    // From the event loop, after the trigger was offered.
    void triggerReady(const QString& trigger);

private:
    void deliver();

    Clock now_;
    // The times of the last kPerSecond + 1 offers, dropped ones too.
    std::deque<double> offers_;
    std::optional<QString> waiting_;
    bool dropping_ = false;
};
