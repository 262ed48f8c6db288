/*
 * Watches the signal source's descriptor from the Qt event loop and emits the number taken at each
 * wake-up; a negative descriptor leaves it idle, zero emits nothing.
 */
#include "app/termination_signals.h"

#include <QSocketNotifier>

#include "platform/stop_signals.h"

TerminationSignals::TerminationSignals(StopSignals& source, QObject* parent)
    : QObject(parent), source_(source) {
    if (source_.fd() < 0) return;
    notifier_ = new QSocketNotifier(source_.fd(), QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &TerminationSignals::drain);
}

void TerminationSignals::drain() {
    if (const int signalNumber = source_.take()) emit received(signalNumber);
}
