#pragma once

// The transfer program's one request: read from its input, done here, told on
// its output (see transferwire). Returns the program's exit code.
namespace serving {

int serve();
// The program's end after serve(): output flushed, and no wait for the
// thread that reads the updater's input, which may be waiting in a read.
// Broken pipes fail a write rather than the program, so that it is the end
// of its input that tells it its updater is gone.
[[noreturn]] void serveAndEnd();

}  // namespace serving
