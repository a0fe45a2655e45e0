#pragma once

// The transfer program's one request: read from its input, done here, told on
// its output (see transferwire). Returns the program's exit code.
namespace serving {

int serve();

}  // namespace serving
