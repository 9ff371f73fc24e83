// Size limits every layer agrees on.
#ifndef TAVRIN_CORE_LIMITS_H_
#define TAVRIN_CORE_LIMITS_H_

#include <cstddef>

namespace tavrin {

// Longest value, in UTF-8 bytes, that put stores inline; longer ones go to
// the blob store. Also the relay's frame cap.
inline constexpr size_t kMaxPayloadBytes = 15240;
// Longest room name, in bytes, that a relay accepts in a hello (at least
// one). Room names appear in log lines, the relay's admin listing and URLs;
// nothing needs them longer.
inline constexpr size_t kMaxRoomBytes = 256;

}  // namespace tavrin

#endif  // TAVRIN_CORE_LIMITS_H_
