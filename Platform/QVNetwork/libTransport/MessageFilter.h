#pragma once
// MessageFilter: a transformation of the bytes a stream framer sends or
// receives (the record cipher of an encrypted session). A framer passes
// every byte through its filters: on sending the frame prefix once, then
// each payload block; on receiving every byte read, before any framing.
//
// Process may put its output in the filter's own storage, valid until the
// filter's next call. ProcessInPlace transforms bytes where they are or
// replaces pointer and length with its own storage; it must not write past
// the length it was given. A filter may throw: the framer then reports a
// write or fill error. Filters are reference counted and used on the
// framer's thread only.

#include <cstdint>

#include "Platform/QVCommon/libKal/CountedRef.h"

class MessageFilter : public RefCounted {
public:
    virtual void Process(const uint8_t* data, uint32_t length, const uint8_t** output,
                         uint32_t* outputLength) = 0;
    virtual void ProcessInPlace(uint8_t** data, uint32_t* length) = 0;
};
