// Linked into the coverage build's program and window module only (scripts/coverage.sh).
// Each of them carries its own copy of gcov's runtime; this writes the copy's counts now.
extern "C" void __gcov_dump();

extern "C" __attribute__((visibility("default"))) void velk_coverage_dump() { __gcov_dump(); }
