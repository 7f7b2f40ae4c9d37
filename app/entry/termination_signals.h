// SIGTERM and SIGINT as events of the GUI thread's loop, so that they take the application's one
// quit path instead of ending the process where it stands. The signals are blocked in the calling
// thread by block(), which main calls before any thread starts (threads inherit the mask), and read
// from a signalfd; one that arrives before the loop runs waits there.
#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <memory>

#include "platform/unique_fd.h"

namespace velunor {

class TerminationSignals final : public QObject {
    Q_OBJECT
public:
    // Blocks SIGTERM and SIGINT in the calling thread and in every thread it starts afterwards.
    static void block();

    // Reads the blocked signals from a signalfd on this thread's loop.
    explicit TerminationSignals(QObject* parent = nullptr);
    // False when the signalfd could not be made; the signals then keep their default action.
    bool isValid() const { return notifier_ != nullptr; }

signals:
    void received(int signal);

private:
    void readPending();

    platform::UniqueFd fd_;
    std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace velunor
