// Loaded with LD_PRELOAD, makes every rename onto the path in DAKRO_FAIL_RENAME_ONTO fail with EIO,
// so that tests can fail one step of a save that writes several files.
#include <dlfcn.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern "C" int rename(const char* from, const char* to) {
    const char* refused = std::getenv("DAKRO_FAIL_RENAME_ONTO");
    if (refused != nullptr && std::strcmp(refused, to) == 0) {
        errno = EIO;
        return -1;
    }
    using Rename = int (*)(const char*, const char*);
    static const auto next = reinterpret_cast<Rename>(::dlsym(RTLD_NEXT, "rename"));
    return next(from, to);
}
