// Starts a program the way a test needs it inside a sandbox:
//   quibor_test_exec [--close FD]... [--argv0 TEXT] [--nonblock-stdout]
//                    [--stdout-full] [--ignore-sighup] -- PROGRAM ARGS...
// Argument 0 may be any bytes; descriptors are closed right before the exec.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

int main(int argc, char** argv) {
    std::vector<int> close_fds;
    const char* argv0 = nullptr;
    bool nonblock = false, full = false, ignore_hup = false;
    int i = 1;
    for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        if (!std::strcmp(argv[i], "--close") && i + 1 < argc) {
            close_fds.push_back(std::atoi(argv[++i]));
        } else if (!std::strcmp(argv[i], "--argv0") && i + 1 < argc) {
            argv0 = argv[++i];
        } else if (!std::strcmp(argv[i], "--nonblock-stdout")) {
            nonblock = true;
        } else if (!std::strcmp(argv[i], "--stdout-full")) {
            full = true;
        } else if (!std::strcmp(argv[i], "--ignore-sighup")) {
            ignore_hup = true;
        } else {
            std::fprintf(stderr, "quibor_test_exec: unknown option %s\n", argv[i]);
            return 125;
        }
    }
    if (i + 1 >= argc) {
        std::fprintf(stderr, "quibor_test_exec: no program\n");
        return 125;
    }
    char** program = argv + i + 1;
    if (full) {
        const int fd = ::open("/dev/full", O_WRONLY);
        if (fd < 0 || ::dup2(fd, 1) < 0) {
            std::perror("quibor_test_exec: /dev/full");
            return 125;
        }
        ::close(fd);
    }
    if (nonblock) {
        ::fcntl(1, F_SETFL, ::fcntl(1, F_GETFL) | O_NONBLOCK);
    }
    if (ignore_hup) {
        ::signal(SIGHUP, SIG_IGN);
    }
    const char* path = program[0];
    if (argv0) program[0] = const_cast<char*>(argv0);
    for (int fd : close_fds) ::close(fd);
    ::execv(path, program);
    std::perror("quibor_test_exec: exec");
    return 126;
}
