// Where tests and benchmarks find the project's files and the program.
#pragma once

namespace vantorel::test {

// The source tree's root, its samples folder, and the built `vantorel` program.
const char* source_dir();
const char* samples_dir();
const char* program_path();

} // namespace vantorel::test
