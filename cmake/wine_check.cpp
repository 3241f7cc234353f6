// The trivial program with which the Wine wrapper (wine-emulator.sh) checks
// that Wine can run a program of this build's architecture in its prefix.
#include <cstdio>

int main()
{
    std::puts("quillex-wine-check");
    return 0;
}
