// Linked into the coverage build's program only (scripts/coverage.sh), which wraps _exit
// with this. The program ends with _exit so that it never waits for its connections,
// and _exit skips the at-exit handlers that would write gcov's counts: this writes them
// first, the program's own and those of every loaded module that carries
// module_counts.cpp (the logic's library and the window module).
#include <dlfcn.h>
#include <link.h>

#include <cstddef>

extern "C" void velk_coverage_dump();
extern "C" [[noreturn]] void __real__exit(int status);

namespace {

int DumpModule(dl_phdr_info* info, std::size_t, void*) {
    if (!info->dlpi_name || !*info->dlpi_name) return 0;
    void* handle = ::dlopen(info->dlpi_name, RTLD_LAZY | RTLD_NOLOAD);
    if (!handle) return 0;
    auto dump = reinterpret_cast<void (*)()>(::dlsym(handle, "velk_coverage_dump"));
    if (dump && dump != &velk_coverage_dump) dump();
    ::dlclose(handle);
    return 0;
}

}  // namespace

extern "C" [[noreturn]] void __wrap__exit(int status) {
    velk_coverage_dump();
    ::dl_iterate_phdr(DumpModule, nullptr);
    __real__exit(status);
}
