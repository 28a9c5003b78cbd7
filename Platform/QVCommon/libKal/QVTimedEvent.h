#pragma once
// QVTimedEvent: a callback event posted by its own timer.
//
// When the timer expires, the event is posted to the event list of the
// thread that first started it, and the callback runs from that list in the
// same loop pass (timers are ticked before events are processed). Starting
// binds both parts to the calling thread. Cancel stops the timer and takes
// a queued event off its list, so the callback does not run. Use it on one
// thread: the one that starts it.

#include <cstdint>

#include "Platform/QVCommon/libKal/QVEvent.h"
#include "Platform/QVCommon/libKal/QVTimer.h"

class QVTimedEvent : public QVCallbackEvent, public QVTimer {
public:
    // `extra` also names the timer for diagnostics; `interval` (ms), when
    // not 0, makes the timer periodic.
    QVTimedEvent(void* argument, Callback callback, const char* extra = nullptr, int32_t interval = 0);
    ~QVTimedEvent() override;

    // Replaces the callback, its argument, the extra value and the interval.
    void Set(void* argument, Callback callback, const char* extra, int32_t interval);
    // Stops the timer and takes the event off its list (keeping the
    // binding); returns the timer's result.
    int32_t Cancel();
    // Binds the event part to the calling thread's event list, then the
    // timer part to its timer set.
    void Bind() override;
    // Posts the event part.
    void OnExpire() override;
};
