// Saves a text through AtomicFile, for the tests that save as another user:
//
//     dakro_save_file <path> <text>
//
// Exit status 0 when the text is in place, 1 when the file does not open, 2 when the commit fails.
#include <cstdio>
#include <string>

#include "core/files/atomic_file.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: dakro_save_file <path> <text>\n", stderr);
        return 64;
    }
    dakro::AtomicFile file(argv[1]);
    if (!file.is_open()) return 1;
    file.stream() << argv[2];
    return file.commit() ? 0 : 2;
}
