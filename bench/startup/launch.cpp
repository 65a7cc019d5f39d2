// bench_startup_launch PROGRAM [ARG...]: writes
//   launch-monotonic-ns <CLOCK_MONOTONIC nanoseconds>
// to stderr and then becomes PROGRAM (execvp), so that the stamp is taken as
// late as possible before the program starts, and the same way for every
// program measured.
#include <cstdio>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_startup_launch PROGRAM [ARG...]\n");
        return 2;
    }
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    std::fprintf(stderr, "launch-monotonic-ns %lld\n", static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
    std::fflush(stderr);
    execvp(argv[1], argv + 1);
    std::perror("bench_startup_launch: exec");
    return 127;
}
