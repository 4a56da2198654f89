#pragma once
// TNetworkChanges: tells, on the loop of the thread that made it, when the system announces a
// change of its links, addresses or routes. What failed for want of a network (a name lookup)
// is worth trying again then.
#include <QObject>
#include <functional>

class QSocketNotifier;

class TNetworkChanges : public QObject {
public:
    // `changed` is called once per turn of the loop that found announcements.
    explicit TNetworkChanges(std::function<void()> changed);
    ~TNetworkChanges() override;
    TNetworkChanges(const TNetworkChanges&) = delete;
    TNetworkChanges& operator=(const TNetworkChanges&) = delete;

    // False when the system cannot be listened to (then only timers try again).
    bool Listening() const { return fd_ >= 0; }

private:
    int fd_ = -1;
    QSocketNotifier* notifier_ = nullptr;
    std::function<void()> changed_;
};
