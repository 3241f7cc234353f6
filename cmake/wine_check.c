/* The trivial program with which the Wine wrapper (wine-emulator.sh) checks
   that Wine can run a program of this build's architecture in its prefix. */
#include <stdio.h>

int main(void)
{
    puts("quillex-wine-check");
    return 0;
}
