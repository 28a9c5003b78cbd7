#pragma once
// The debug heap's log call: category "HEAP"; `level` is Status or Error.

#include "Platform/QVCommon/libLog/Log.h"

#define HEAP_LOG(level, function, ...) QV_LOG(LL_##level, "HEAP", (function), __VA_ARGS__)
