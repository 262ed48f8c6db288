/*
 * Waits on the calling thread, keeping Qt's events running when that is the application object's
 * own thread.
 */
#include "platform/run_loop.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <QTimer>
#include <chrono>
#include <thread>

void runCurrentLoopFor(double seconds) {
    QCoreApplication* app = QCoreApplication::instance();
    if (app && QThread::currentThread() == app->thread()) {
        QEventLoop loop;
        // Fractions of a millisecond are cut off: 0.0125 seconds gives 12.
        QTimer::singleShot(int(seconds * 1000), &loop, &QEventLoop::quit);
        loop.exec();
        return;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}
