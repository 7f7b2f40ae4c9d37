/*
 * Turns SIGTERM and SIGINT into a Qt signal: block() masks both in the calling thread, and the
 * object reads them from a non-blocking signalfd watched by a QSocketNotifier, emitting received
 * for each one read.
 */
#include "app/entry/termination_signals.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace velunor {

namespace {
sigset_t terminationSet() {
    sigset_t set;
    ::sigemptyset(&set);
    ::sigaddset(&set, SIGTERM);
    ::sigaddset(&set, SIGINT);
    return set;
}
}  // namespace

void TerminationSignals::block() {
    const sigset_t set = terminationSet();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

TerminationSignals::TerminationSignals(QObject* parent) : QObject(parent) {
    const sigset_t set = terminationSet();
    fd_.reset(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!fd_.valid()) {
        // Without the signalfd, blocked signals would never be heard: give them their default back.
        ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        return;
    }
    notifier_ = std::make_unique<QSocketNotifier>(fd_.get(), QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, &TerminationSignals::readPending);
}

void TerminationSignals::readPending() {
    signalfd_siginfo info;
    // Reads whole records until read fails, as the non-blocking descriptor does once nothing is
    // left, so every pending signal is emitted in one activation.
    while (::read(fd_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info))
        emit received(static_cast<int>(info.ssi_signo));
}

}  // namespace velunor
