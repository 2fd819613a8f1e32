// The absolute paths differ from one checkout to the next; they are compiled into this file
// alone, so that a fresh checkout finds every other object in the compiler cache.
#include "test_paths.hpp"

namespace vantorel::test {

const char* source_dir() { return VANTOREL_SOURCE_DIR; }
const char* samples_dir() { return VANTOREL_SOURCE_DIR "/samples"; }
const char* program_path() { return VANTOREL_PROGRAM; }

} // namespace vantorel::test
