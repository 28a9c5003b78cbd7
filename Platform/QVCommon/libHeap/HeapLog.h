#pragma once
// The debug heap's log call: category "HEAP"; `level` is Status or Error.

#include "Platform/QVCommon/libKal/KalLog.h"

#define HEAP_LOG(level, function, ...) QV_KAL_LOG(kKalLog##level, "HEAP", (function), __VA_ARGS__)
