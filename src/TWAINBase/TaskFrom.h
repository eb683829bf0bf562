// Where an image handed to OnBitmapAcquired comes from; an event-19 task record carries the
// same value, so both the engine and the worker protocol name it from here.
#pragma once

#include <cstdint>

enum EnumTaskFrom : int32_t {
    TaskFromDefault = 0,
    TaskFromWebcamGrab = 1,
    // The worker protocol's names for the same two values.
    TASK_FROM_OTHER = TaskFromDefault,
    TASK_FROM_WEBCAM = TaskFromWebcamGrab,
};
