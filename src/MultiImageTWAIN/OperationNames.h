// The shared vocabulary of operations and events: the name of every operation identifier,
// the names of the events sent to the page, and which operations are image or file work.
// One definition of each, in OperationNames.cpp.
#pragma once

#include "TWAINBase/TwainIdentifiers.h"

namespace Plugin {

constexpr int EventCount = 29;
constexpr int EventNameSize = 64;

// Indexed by identifier value; 115, 256 and 264 are empty texts, never null.
extern const char* const IdentifierString[IdentifierCount];

// Indexed by event number; each cell is NUL-terminated and zero-filled.
extern const char EVENT_NAME[EventCount][EventNameSize];

// The name of an identifier, or "" for a value outside 0-508 (a number read from a record
// or a log request is not trusted to index the table).
const char* GetIdentifierName(int identifier);

// The event whose name equals `name` without regard to case, searched in index order;
// -1 when `name` is null or no event has that name.
int FindEventIndex(const char* name);

} // namespace Plugin

// True when the identifier is one of the image and file operations, which the worker runs
// in its image operation handler and the service answers on its non-scan path.
bool IsImageOpration(Plugin::EnumIdentifier identifier);

// True for the six saves of buffer images to files (BMP, PNG, TIFF, JPEG, PDF, GIF): the worker
// runs them on placeholders and asks the service side for each image it reads.
bool IsBufferSaveOperation(int identifier);
