/*
 * Hands the command line to the polling driver, which never returns.
 */
#include "kwharvest.hpp"

int main(int argc, char **argv)
{
    kwharvest_main(argc, argv);
}
