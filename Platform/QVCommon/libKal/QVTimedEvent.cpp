/*
 * Ties a callback event to a timer, so that expiry posts the event, and cancelling or binding acts
 * on both halves.
 */
#include "Platform/QVCommon/libKal/QVTimedEvent.h"

QVTimedEvent::QVTimedEvent(void* argument, Callback callback, const char* extra, int32_t interval)
    : QVCallbackEvent(argument, callback, extra, kQueued), QVTimer(interval) {
    SetName(extra);
}

QVTimedEvent::~QVTimedEvent() { QVTimer::StopTimer(); }

void QVTimedEvent::Set(void* argument, Callback callback, const char* extra, int32_t interval) {
    QVCallbackEvent::Set(argument, callback, extra);
    SetInterval(interval);
}

int32_t QVTimedEvent::Cancel() {
    const int32_t result = QVTimer::StopTimer();
    // Runs even when StopTimer returned 1, so a queued event is cancelled although the timer's set
    // is gone.
    QVEvent::Cancel(false);
    return result;
}

void QVTimedEvent::Bind() {
    QVEvent::Rebind();
    QVTimer::Bind();
}

void QVTimedEvent::OnExpire() { QVEvent::Post(); }
