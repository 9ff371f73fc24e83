// Where the "tavrin: ..." lines go: the diagnostics that no call returns
// (a sync connection dropped or refused, a frame over the relay cap, a log
// file that will not persist). By default straight to standard error; a
// host program (the Python module) can take them instead.
#ifndef TAVRIN_NET_DIAG_H_
#define TAVRIN_NET_DIAG_H_

#include <string>

namespace tavrin::net {

// Called on any thread, runtime threads included, possibly with a state
// lock held: a sink must not block or call back into the replica.
using LineSink = void (*)(const std::string& line);

// Hands one line to the sink, or writes it to standard error when none is
// set.
void emit_line(const std::string& line);
// nullptr restores standard error.
void set_line_sink(LineSink sink);

}  // namespace tavrin::net

#endif  // TAVRIN_NET_DIAG_H_
